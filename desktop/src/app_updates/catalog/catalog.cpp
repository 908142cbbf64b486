/*
 * Turns release bindings and catalog floors into JSON and back, and supplies the digest and clock
 * helpers used beside them. Each to_json here has a reader that expects the same member names. The
 * readers hand the first failure straight up, so a caller gets a complete value or an error, never
 * a half-filled one.
 */
#include "app_updates/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::catalog {

// In `digest::` the lookup passes over functions, so the call below reaches the digest namespace
// although this function has the same name.
std::string digest(std::string_view bytes) {
  // SHA-256 over memory only fails when OpenSSL cannot allocate; no digest then matches.
  auto hex = digest::sha256_hex(bytes);
  return hex ? std::move(*hex) : std::string();
}

std::expected<std::uint64_t, UpdateError> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // The sign is tested before the fraction is cut off: half a second before the epoch would
  // truncate to 0 and pass, but is refused here. 1.9 seconds after it gives 1.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(UpdateError::expired);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::uint64_t, UpdateError> unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

// Generations 7 and 8 of a catalog that publish one build give bindings that match here but differ
// under operator==. A member added to ReleaseBinding joins operator== by itself; here it has to be
// added by hand.
bool ReleaseBinding::same_package(const ReleaseBinding& a, const ReleaseBinding& b) {
  return a.environment == b.environment && a.channel == b.channel &&
         a.app_version == b.app_version && a.source_commit == b.source_commit &&
         a.app_target == b.app_target && a.updater_sha256 == b.updater_sha256 &&
         a.runtime == b.runtime;
}

json::Value to_json(const ReleaseBinding& b) {
  json::Value out = json::Value::object();
  out["environment"] = catalog_contracts::to_string(b.environment);
  out["channel"] = b.channel;
  out["generation"] = b.generation;
  out["catalogSha256"] = b.catalog_sha256;
  out["appVersion"] = b.app_version;
  out["sourceCommit"] = b.source_commit;
  out["appTarget"] = catalog_contracts::to_string(b.app_target);
  out["updaterSha256"] = b.updater_sha256;
  out["runtime"] = runtime_setup::requirements::to_json(b.runtime);
  return out;
}

// Changes together with to_json above: a member written there but not taken here makes finish()
// fail, and one required here but not written there fails as missing.
std::expected<ReleaseBinding, json::ReadError> read_binding(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  ReleaseBinding out;
  CALDERMOSS_TRY(environment, r.string("environment"));
  const auto parsed_environment = catalog_contracts::environment_from_string(environment);
  if (!parsed_environment)
    return std::unexpected(json::ReadError::invalid("environment", "not an environment"));
  out.environment = *parsed_environment;
  CALDERMOSS_TRY_ASSIGN(out.channel, r.string("channel"));
  CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
  CALDERMOSS_TRY_ASSIGN(out.catalog_sha256, r.string("catalogSha256"));
  CALDERMOSS_TRY_ASSIGN(out.app_version, r.string("appVersion"));
  CALDERMOSS_TRY_ASSIGN(out.source_commit, r.string("sourceCommit"));
  CALDERMOSS_TRY(target, r.string("appTarget"));
  const auto parsed_target = catalog_contracts::target_from_string(target);
  if (!parsed_target)
    return std::unexpected(json::ReadError::invalid("appTarget", "not an application target"));
  out.app_target = *parsed_target;
  CALDERMOSS_TRY_ASSIGN(out.updater_sha256, r.string("updaterSha256"));
  CALDERMOSS_TRY(runtime, r.value("runtime"));
  CALDERMOSS_TRY_ASSIGN(out.runtime, runtime_setup::requirements::read_required_runtime(*runtime));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value to_json(const CatalogFloor& floor) {
  json::Value out = json::Value::object();
  out["generation"] = floor.generation;
  out["envelopeSha256"] = floor.envelope_sha256;
  return out;
}

std::expected<CatalogFloor, json::ReadError> read_floor(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  CatalogFloor out;
  CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
  CALDERMOSS_TRY_ASSIGN(out.envelope_sha256, r.string("envelopeSha256"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::app_updates::catalog
