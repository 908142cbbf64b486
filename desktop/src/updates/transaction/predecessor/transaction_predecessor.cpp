/*
 * Validates the release that a transaction replaces against the transaction holding it, and maps
 * that record to and from JSON. The holder's id and binding come in as arguments, so one
 * predecessor can pass for one holder and fail for another. read_predecessor() does not call
 * validate(): a record that reads well may still break the relations between its fields.
 */
#include "updates/transaction/predecessor/transaction_predecessor.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"
#include "updates/installation/staging/paths/staging_paths.hpp"

namespace caldermoss::updates::transaction_predecessor {
namespace {

using runtime::requirements::kMaxExactInteger;

std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::transaction_invalid);
}

bool sha256_text(std::string_view text) {
  // Digests are compared as plain strings in validate(), so each needs a single accepted spelling.
  return text.size() == 64 && digest::is_lower_hex(text);
}

}  // namespace

std::string catalog_url(std::string_view origin, std::uint64_t generation) {
  // The origin is joined as given and should not end in a slash: origin O with generation 7 gives
  // O/catalogs/7/catalog.json.
  return fmt::format("{}/catalogs/{}/catalog.json", origin, generation);
}

// The runtime is a separate argument so that validate() can put the repair locator's runtime
// through the same rules as the binding's own one.
AppRuntimeRequirement binding_requirement(const ReleaseBinding& binding,
                                          const RequiredRuntime& runtime) {
  AppRuntimeRequirement out;
  out.kind = std::string(runtime::requirements::kRequirementKind);
  out.schema_version = 1;
  out.app_version = binding.app_version;
  out.source_commit = binding.source_commit;
  out.app_target = std::string(catalog_contracts::to_string(binding.app_target));
  out.runtime = runtime;
  return out;
}

std::expected<void, UpdateError> Predecessor::validate(std::string_view holder_id,
                                                       const ReleaseBinding& holder,
                                                       const EnvironmentOrigins& origins) const {
  if (!binding_requirement(binding, binding.runtime).validate())
    return invalid();
  if (repair_only) {
    // The locator points at some other transaction's stage, so naming the predecessor itself is
    // refused.
    if (!staging_paths::valid_transaction_id(repair_only->id) || repair_only->id == id ||
        !binding_requirement(binding, repair_only->runtime).validate())
      return invalid();
  }
  if (!staging_paths::valid_transaction_id(id) || id == holder_id)
    return invalid();
  if (!sha256_text(binding.catalog_sha256) || !sha256_text(binding.updater_sha256))
    return invalid();
  if (binding.environment == holder.environment) {
    if (binding.app_target != holder.app_target)
      return invalid();
  } else {
    // A staging build may be followed by the production release of the same target, on this
    // build's own target only.
    const bool promotion = binding.environment == Environment::staging &&
                           holder.environment == Environment::production &&
                           binding.app_target == catalog_contracts::kRunningTarget &&
                           holder.app_target == catalog_contracts::kRunningTarget;
    if (!promotion)
      return invalid();
  }
  if (binding.channel != "stable")
    return invalid();
  if (binding.generation < 1 || binding.generation > kMaxExactInteger)
    return invalid();
  // The reference repeats the generation and digest of the binding, and both copies must agree.
  // The URL is rebuilt and compared whole instead of being parsed, so a different host, path or
  // suffix fails.
  if (reference.schema_version != 1 || reference.generation != binding.generation ||
      !sha256_text(reference.sha256) || reference.sha256 != binding.catalog_sha256 ||
      reference.url != catalog_url(origins.of(binding.environment), binding.generation))
    return invalid();
  CALDERMOSS_TRY(replaced, catalog_validation::version(binding.app_version));
  CALDERMOSS_TRY(replacing, catalog_validation::version(holder.app_version));
  // The order is strict. A predecessor at 1.4.0 passes under a holder at 1.5.0, but fails under
  // another 1.4.0.
  if (!(replaced < replacing))
    return invalid();
  return {};
}

namespace {

namespace record = json::record;
using Runtime = record::Calls<runtime::requirements::read_required_runtime>;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kLocator =
    record::fields<RepairLocator>(kShape, record::required<record::Text>("id", &RepairLocator::id),
                                  record::required<Runtime>("runtime", &RepairLocator::runtime));

// One table drives both writing and reading, so a member added here changes the two together.
// kLocator has to be defined first because it is a template argument here.
constexpr auto kPredecessor = record::fields<Predecessor>(
    kShape, record::required<record::Text>("id", &Predecessor::id),
    record::required<record::Calls<catalog::read_binding>>("binding", &Predecessor::binding),
    record::required<record::Calls<catalog_contracts::read_catalog_reference>>(
        "reference", &Predecessor::reference),
    record::optional<record::Of<kLocator>>("repairOnly", &Predecessor::repair_only));

}  // namespace

json::Value to_json(const Predecessor& predecessor) {
  return record::write(kPredecessor, predecessor);
}

std::expected<Predecessor, json::ReadError> read_predecessor(const json::Value& value,
                                                             std::string_view path) {
  return record::Of<kPredecessor>::read(value, path);
}

}  // namespace caldermoss::updates::transaction_predecessor
