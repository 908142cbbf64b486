/*
 * Holds the small rules of the transaction interface: how its errors read in runtime setup, which
 * version keys a retirement answer keeps, and the answers given when there is no transaction. The
 * NoTransaction methods ignore their arguments and succeed, so setup can run the same calls with
 * or without an update.
 */
#include "runtime/update/transaction/update_transaction.hpp"

#include "text/ascii.hpp"

namespace caldermoss::runtime::update_transaction {

// Not the inverse of the mapping in the update error code: cancelled comes back as
// setup_cancelled, but disk_insufficient falls to the default and becomes update_state_invalid.
error::RuntimeSetupError runtime_code(UpdateError error) {
  namespace codes = error::codes;
  switch (error) {
    case UpdateError::unavailable:
      return codes::update_store_busy;
    case UpdateError::cancelled:
      return codes::setup_cancelled;
    case UpdateError::deadline_exceeded:
      return codes::verification_timed_out;
    case UpdateError::storage_failed:
      return codes::update_storage_unavailable;
    default:
      return codes::update_state_invalid;
  }
}

bool RuntimeRetirement::protects(std::string_view key) const {
  switch (kind) {
    case Kind::wait:
      return true;
    case Kind::free:
    case Kind::settled:
      return false;
    case Kind::protect:
      // With active key "1.4.0-B7", the key "1.4.0-b7" is kept too; a missing previous key
      // protects nothing further.
      return text::ascii_iequals(key, active_key) ||
             (previous_key && text::ascii_iequals(key, *previous_key));
  }
  // Reached only by a kind outside the enum; answering true keeps the version rather than letting
  // it be removed.
  return true;
}

// The default for transactions that keep no predecessor files: none means no failure to report.
std::optional<std::string> UpdateTransaction::retire_predecessor(
    const std::filesystem::path&, const update_runtime::RuntimeActivation&) {
  return std::nullopt;
}

std::expected<std::optional<StartupCandidate>, UpdateError>
NoTransaction::startup_runtime_candidate(const std::filesystem::path&,
                                         const requirements::AppRuntimeRequirement&,
                                         update_runtime::SetupMode) {
  // An empty optional inside a success: no candidate, as opposed to a failed read.
  return std::nullopt;
}

std::expected<std::optional<RetainedArtifacts>, UpdateError>
NoTransaction::retained_runtime_artifacts(const std::filesystem::path&,
                                          const requirements::AppRuntimeRequirement&,
                                          std::stop_token) {
  return std::nullopt;
}

std::expected<void, UpdateError> NoTransaction::record_runtime_activation(
    const std::filesystem::path&, const update_runtime::RuntimeActivation&) {
  return {};
}

// Without a transaction nothing holds a version back and there is nothing to record.
std::expected<RuntimeRetirement, UpdateError> NoTransaction::runtime_retirement(
    const std::filesystem::path&, const update_runtime::RuntimeActivation&) {
  return RuntimeRetirement::free();
}

std::expected<void, UpdateError> NoTransaction::record_runtime_healthy(
    const std::filesystem::path&, const update_runtime::RuntimeActivation&, bool) {
  return {};
}

}  // namespace caldermoss::runtime::update_transaction
