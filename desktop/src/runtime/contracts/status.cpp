/*
 * Writes the setup status as JSON and keeps its fields consistent. clamp_progress bounds a
 * progress value, and apply_failure turns an error code into a status and the actions to offer.
 */
#include "runtime/contracts/status.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace caldermoss::runtime::contracts {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const RuntimeSetupStatus& s) {
  json::Value out = json::Value::object();
  out["status"] = std::string(named_enum::to_string(s.status));
  // JSON has no number for NaN or infinity, so null is written explicitly.
  out["progress"] = std::isfinite(s.progress) ? json::Value(s.progress) : json::Value(nullptr);
  out["requiredDiskBytes"] = s.required_disk_bytes;
  out["availableDiskBytes"] = s.available_disk_bytes;
  out["activeBundleVersion"] = optional_text(s.active_bundle_version);
  out["candidateBundleVersion"] = optional_text(s.candidate_bundle_version);
  out["errorCode"] = optional_text(s.error_code);
  out["canCancel"] = s.can_cancel;
  out["canRetry"] = s.can_retry;
  out["canRepair"] = s.can_repair;
  return out;
}

double clamp_progress(double value) {
  // NaN compares false with both bounds and would otherwise pass through the line below unchanged.
  if (std::isnan(value))
    return 0.0;
  return value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
}

// Sets the common outcome first, failed with retry only, and lets the special codes override it.
// RUNTIME_TARGET_MISMATCH ends as unsupported with all three flags false, while
// RUNTIME_ACTIVE_INTEGRITY_FAILED offers repair alone. Progress, disk figures and versions are
// left as they were.
void apply_failure(RuntimeSetupStatus& s, std::string_view code) {
  s.error_code = std::string(code);
  s.can_cancel = false;
  s.can_retry = true;
  s.can_repair = false;
  if (code == "RUNTIME_SETUP_CANCELLED") {
    s.status = RuntimeSetupStatusKind::not_initialized;
  } else if (code == "RUNTIME_TARGET_MISMATCH" || code == "RUNTIME_TARGET_UNSUPPORTED") {
    s.status = RuntimeSetupStatusKind::unsupported;
    s.can_retry = false;
  } else if (code == "RUNTIME_ACTIVE_INTEGRITY_FAILED" ||
             code == "RUNTIME_ACTIVATION_RECOVERY_REQUIRED") {
    s.status = RuntimeSetupStatusKind::repair_required;
    s.can_retry = false;
    s.can_repair = true;
  } else {
    s.status = RuntimeSetupStatusKind::failed;
  }
}

}  // namespace caldermoss::runtime::contracts
