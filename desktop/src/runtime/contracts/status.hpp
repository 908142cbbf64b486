#pragma once

// The one observable record of runtime setup: phase, progress, disk figures, the versions
// involved, the last failure's code and which user actions make sense now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::runtime::contracts {

enum class RuntimeSetupStatusKind : std::uint8_t {
  not_initialized,
  extracting,
  verifying,
  finalizing,
  ready,
  repair_required,
  failed,
  unsupported,
};

inline constexpr auto kRuntimeSetupStatusKindNames =
    named_enum::name_table<RuntimeSetupStatusKind::unsupported>(
        {"not_initialized", "extracting", "verifying", "finalizing", "ready", "repair_required",
         "failed", "unsupported"});
constexpr const auto& enum_names(RuntimeSetupStatusKind) {
  return kRuntimeSetupStatusKindNames;
}

struct RuntimeSetupStatus {
  RuntimeSetupStatusKind status = RuntimeSetupStatusKind::not_initialized;
  double progress = 0.0;
  std::uint64_t required_disk_bytes = 0;
  std::uint64_t available_disk_bytes = 0;
  std::optional<std::string> active_bundle_version;
  std::optional<std::string> candidate_bundle_version;
  std::optional<std::string> error_code;
  bool can_cancel = false;
  bool can_retry = false;
  bool can_repair = false;
  friend bool operator==(const RuntimeSetupStatus&, const RuntimeSetupStatus&) = default;
};

// All ten members in order, absent texts as null, a non-finite progress as null. The event and
// command replies write it compactly, "setup-state.json" through the indented state-file write.
json::Value to_json(const RuntimeSetupStatus& status);

// Progress as the writers keep it: within 0..1 (a NaN becomes 0).
double clamp_progress(double value);

// How a run that ended with `code` leaves the record: status, errorCode, the three flags.
void apply_failure(RuntimeSetupStatus& status, std::string_view code);

}  // namespace caldermoss::runtime::contracts
