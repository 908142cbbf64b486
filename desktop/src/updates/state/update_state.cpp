/*
 * Sums up the sizes of a release, checks a snapshot against the page's rules and writes both as
 * JSON. from_release turns byte counts into a ReleaseSummary; UpdateSnapshot::valid applies
 * summary_valid to that summary, along with the rules that tie the phase to the other fields.
 * to_json writes what it is given without checking it, so valid has to be asked first.
 */
#include "updates/state/update_state.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::updates::update_state {

namespace {

// A double holds each whole number up to this 2^53 - 1 exactly, so counts within it survive a JSON
// reader that works in doubles.
constexpr std::uint64_t kMaxExact = catalog_contracts::kMaxCount;

template <class T, class F>
json::Value optional_json(const std::optional<T>& value, F&& convert) {
  // Both branches are json::Value, so a missing value becomes null and its key still appears.
  return value ? json::Value(convert(*value)) : json::Value(nullptr);
}

bool summary_valid(const ReleaseSummary& r) {
  std::uint64_t sum = 0;
  // The overflow test comes first, since a wrapped sum could match total_bytes. With 100 app bytes
  // and 40 to download the total must be 140. An empty runtime_reused is not equal to true, so
  // only a reused runtime has to have nothing to download.
  return !__builtin_add_overflow(r.app_bytes, r.tools_download_bytes, &sum) &&
         sum == r.total_bytes && r.app_bytes >= 1 && r.tools_installed_bytes >= 1 &&
         r.total_bytes >= 1 && r.total_bytes <= kMaxExact && r.tools_installed_bytes <= kMaxExact &&
         (r.runtime_reused != true || r.tools_download_bytes == 0);
}

}  // namespace

std::expected<ReleaseSummary, UpdateError> ReleaseSummary::from_release(
    const catalog::ReleaseBinding& binding, std::uint64_t updater_bytes,
    std::uint64_t runtime_manifest_bytes, RuntimeReuse reuse) {
  ReleaseSummary out;
  out.id = binding.catalog_sha256;
  out.version = binding.app_version;
  out.app_bytes = updater_bytes;
  out.tools_installed_bytes = binding.runtime.installed_bytes;
  if (reuse == RuntimeReuse::reused) {
    out.tools_download_bytes = 0;
    out.total_bytes = updater_bytes;
  } else {
    // Undecided counts as not reused, the larger estimate: an updater of 100, a compressed runtime
    // of 50 and a manifest of 2 give a download of 52 and a total of 152, where reuse gives 0 and
    // 100.
    if (__builtin_add_overflow(binding.runtime.compressed_bytes, runtime_manifest_bytes,
                               &out.tools_download_bytes) ||
        __builtin_add_overflow(out.app_bytes, out.tools_download_bytes, &out.total_bytes))
      return std::unexpected(UpdateError::artifact_invalid);
  }
  if (out.total_bytes > kMaxExact)
    return std::unexpected(UpdateError::artifact_invalid);
  // Stays empty while undecided, which reaches the page as null.
  if (reuse != RuntimeReuse::undecided)
    out.runtime_reused = reuse == RuntimeReuse::reused;
  return out;
}

std::expected<ReleaseSummary, UpdateError> ReleaseSummary::from_release(
    const catalog::VerifiedRelease& release, RuntimeReuse reuse) {
  return from_release(release.binding(), release.artifact(catalog::ArtifactKind::updater).size,
                      release.artifact(catalog::ArtifactKind::runtime_manifest).size, reuse);
}

bool UpdateSnapshot::valid() const {
  const bool needs_release = phase == UpdatePhase::available || phase == UpdatePhase::ready ||
                             phase == UpdatePhase::preparing || phase == UpdatePhase::installing;
  // The available phase is not listed: it needs a release but no operation.
  const bool needs_operation = phase == UpdatePhase::ready || phase == UpdatePhase::preparing ||
                               phase == UpdatePhase::installing;
  if ((needs_release && !release) || (needs_operation && !operation_id))
    return false;
  // bytes may equal total, which is a finished transfer, but a total of 0 is refused.
  if (progress &&
      (progress->total < 1 || progress->bytes > progress->total || progress->total > kMaxExact))
    return false;
  if (release && !summary_valid(*release))
    return false;
  if (state_revision > kMaxExact || (last_checked_at && *last_checked_at > kMaxExact))
    return false;
  if (discovery && discovery->installer_bytes && *discovery->installer_bytes > kMaxExact)
    return false;
  return true;
}

json::Value to_json(const UpdateProgress& p) {
  json::Value out = json::Value::object();
  out["bytes"] = p.bytes;
  out["total"] = p.total;
  return out;
}

json::Value to_json(const ReleaseSummary& r) {
  json::Value out = json::Value::object();
  out["id"] = r.id;
  out["version"] = r.version;
  out["appBytes"] = r.app_bytes;
  out["toolsDownloadBytes"] = r.tools_download_bytes;
  out["toolsInstalledBytes"] = r.tools_installed_bytes;
  out["totalBytes"] = r.total_bytes;
  out["runtimeReused"] = optional_json(r.runtime_reused, [](bool b) { return b; });
  return out;
}

json::Value to_json(const UpdateSnapshot& s) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["stateRevision"] = s.state_revision;
  out["currentVersion"] = s.current_version;
  out["discovery"] = optional_json(
      s.discovery, [](const discovery_check::Summary& d) { return discovery_check::to_json(d); });
  out["phase"] = named_enum::to_string(s.phase);
  out["lastCheckedAt"] = optional_json(s.last_checked_at, [](std::uint64_t t) { return t; });
  out["operationId"] = optional_json(s.operation_id, [](const std::string& id) { return id; });
  out["cancelRequested"] = s.cancel_requested;
  out["release"] = optional_json(s.release, [](const ReleaseSummary& r) { return to_json(r); });
  out["progress"] = optional_json(s.progress, [](const UpdateProgress& p) { return to_json(p); });
  out["failureCode"] =
      optional_json(s.failure_code, [](UpdateError e) { return std::string(error::code(e)); });
  return out;
}

}  // namespace caldermoss::updates::update_state
