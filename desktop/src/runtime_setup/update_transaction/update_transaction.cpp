/*
 * Answers each call with success and no content, so callers of the abstract interface follow their
 * usual path without testing for a transaction. An empty optional means nothing is on offer, which
 * is distinct from an UpdateError; the parameters are unnamed because no answer depends on them.
 */
#include "runtime_setup/update_transaction/update_transaction.hpp"

namespace caldermoss::runtime_setup::update_transaction {

std::expected<std::optional<StartupCandidate>, UpdateError>
NoTransaction::startup_runtime_candidate(const std::filesystem::path&,
                                         const requirements::AppRuntimeRequirement&,
                                         manager::SetupMode) {
  return std::nullopt;
}

std::expected<std::optional<RetainedArtifacts>, UpdateError>
NoTransaction::retained_runtime_artifacts(const std::filesystem::path&,
                                          const requirements::AppRuntimeRequirement&,
                                          const std::atomic<bool>&) {
  return std::nullopt;
}

std::expected<void, UpdateError> NoTransaction::record_runtime_activation(
    const std::filesystem::path&, const update_runtime::RuntimeActivation&) {
  return {};
}

}  // namespace caldermoss::runtime_setup::update_transaction
