/*
 * Checks and serialises the record of the release that an update replaces, along with its catalog
 * reference and an optional repair locator. read_predecessor() rebuilds only the shape from JSON,
 * so validate() has to run on the result before its content is relied on. validate() needs the id
 * and binding of the transaction holding the record, because several rules relate the two releases
 * to each other. The URL and requirement builders are also used by the transaction record, so both
 * records are measured against the same forms.
 */
#include "app_updates/transaction_predecessor/transaction_predecessor.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app_updates/catalog_validation/catalog_validation.hpp"
#include "app_updates/staging_paths/staging_paths.hpp"
#include "digest/digest.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::transaction_predecessor {
namespace {

using runtime_setup::requirements::kMaxExactInteger;

std::unexpected<UpdateError> invalid() {
  return std::unexpected(UpdateError::transaction_invalid);
}

bool sha256_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

}  // namespace

// Generation 7 gives the origin followed by "/catalogs/7/catalog.json". Validation compares the
// whole string with a stored URL, so a change to this format makes stored records invalid.
std::string catalog_url(std::string_view origin, std::uint64_t generation) {
  return fmt::format("{}/catalogs/{}/catalog.json", origin, generation);
}

// The runtime is a separate argument so that the same release can be paired with a runtime other
// than binding.runtime, as is done for the repair locator.
AppRuntimeRequirement binding_requirement(const ReleaseBinding& binding,
                                          const RequiredRuntime& runtime) {
  AppRuntimeRequirement out;
  out.kind = std::string(runtime_setup::requirements::kRequirementKind);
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
  // The binding has no complete check here; its version, commit, target and runtime are put into a
  // requirement, whose own validate() judges them.
  if (!binding_requirement(binding, binding.runtime).validate())
    return invalid();
  // The locator holds just an id and a runtime, so the other requirement fields are borrowed from
  // the binding. Its id must differ from the predecessor's own.
  if (repair_only) {
    if (!staging_paths::valid_transaction_id(repair_only->id) || repair_only->id == id ||
        !binding_requirement(binding, repair_only->runtime).validate())
      return invalid();
  }
  // A transaction cannot be its own predecessor.
  if (!staging_paths::valid_transaction_id(id) || id == holder_id)
    return invalid();
  if (!sha256_text(binding.catalog_sha256) || !sha256_text(binding.updater_sha256))
    return invalid();
  // Within one environment any target is accepted as long as both sides share it. Across
  // environments the single direction allowed is staging to production.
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
  // Generation and catalog hash are stored in both the binding and the reference and must agree.
  // The URL is recomputed from the origin of the predecessor's environment, not the holder's,
  // which matters after a promotion from staging.
  if (reference.schema_version != 1 || reference.generation != binding.generation ||
      !sha256_text(reference.sha256) || reference.sha256 != binding.catalog_sha256 ||
      reference.url != catalog_url(origins.of(binding.environment), binding.generation))
    return invalid();
  // Both versions are parsed before they are compared, and a parsing error is returned as it is.
  // The order is strict: a holder with an equal or lower version is refused, so reinstalling the
  // same version cannot name it as predecessor.
  CALDERMOSS_TRY(replaced, catalog_validation::version(binding.app_version));
  CALDERMOSS_TRY(replacing, catalog_validation::version(holder.app_version));
  if (!(replaced < replacing))
    return invalid();
  return {};
}

json::Value to_json(const Predecessor& p) {
  json::Value out = json::Value::object();
  out["id"] = p.id;
  out["binding"] = catalog::to_json(p.binding);
  out["reference"] = catalog_contracts::to_json(p.reference);
  // Without a locator the key is left out instead of being written as null, which matches the
  // optional lookup in read_predecessor().
  if (p.repair_only) {
    json::Value locator = json::Value::object();
    locator["id"] = p.repair_only->id;
    locator["runtime"] = runtime_setup::requirements::to_json(p.repair_only->runtime);
    out["repairOnly"] = std::move(locator);
  }
  return out;
}

std::expected<Predecessor, json::ReadError> read_predecessor(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  Predecessor out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY(binding, r.value("binding"));
  CALDERMOSS_TRY_ASSIGN(out.binding, catalog::read_binding(*binding));
  CALDERMOSS_TRY(reference, r.value("reference"));
  CALDERMOSS_TRY_ASSIGN(out.reference, catalog_contracts::read_catalog_reference(*reference));
  CALDERMOSS_TRY(locator, r.optional_object("repairOnly"));
  if (locator) {
    RepairLocator l;
    CALDERMOSS_TRY_ASSIGN(l.id, locator->string("id"));
    CALDERMOSS_TRY(runtime, locator->value("runtime"));
    CALDERMOSS_TRY_ASSIGN(l.runtime, runtime_setup::requirements::read_required_runtime(*runtime));
    CALDERMOSS_CHECK(locator->finish());
    out.repair_only = std::move(l);
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::app_updates::transaction_predecessor
