/*
 * Checks the setup status as it is sent out and the rules that fill it: the exact JSON text, the
 * names of the kinds, the effect of a failure code and the bounds of progress. The wire form is
 * compared as whole strings, so member order and null members count too.
 */
#include "runtime/contracts/status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace caldermoss::runtime::contracts {
namespace {

TEST(RuntimeSetupStatus, WritesAllTenMembersInOrder) {
  // A default record writes its unset versions and error code as null instead of leaving them out.
  EXPECT_EQ(*json::write(to_json(RuntimeSetupStatus{})),
            R"({"status":"not_initialized","progress":0.0,"requiredDiskBytes":0,)"
            R"("availableDiskBytes":0,"activeBundleVersion":null,"candidateBundleVersion":null,)"
            R"("errorCode":null,"canCancel":false,"canRetry":false,"canRepair":false})");

  RuntimeSetupStatus s;
  s.status = RuntimeSetupStatusKind::repair_required;
  s.progress = 0.5;
  // The largest 64-bit unsigned value must come out digit for digit, which a detour through a
  // double would not preserve.
  s.required_disk_bytes = 18446744073709551615ull;
  s.active_bundle_version = "1.4.2 \"x\"";
  s.error_code = "RUNTIME_ACTIVE_INTEGRITY_FAILED";
  s.can_repair = true;
  EXPECT_EQ(
      *json::write(to_json(s)),
      R"({"status":"repair_required","progress":0.5,"requiredDiskBytes":18446744073709551615,)"
      R"("availableDiskBytes":0,"activeBundleVersion":"1.4.2 \"x\"",)"
      R"("candidateBundleVersion":null,"errorCode":"RUNTIME_ACTIVE_INTEGRITY_FAILED",)"
      R"("canCancel":false,"canRetry":false,"canRepair":true})");

  // JSON has no NaN, so the member becomes null.
  s.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(to_json(s).at("progress").is_null());
}

TEST(RuntimeSetupStatus, KindNamesAreTheWireNames) {
  const std::pair<RuntimeSetupStatusKind, std::string_view> names[] = {
      {RuntimeSetupStatusKind::not_initialized, "not_initialized"},
      {RuntimeSetupStatusKind::extracting, "extracting"},
      {RuntimeSetupStatusKind::verifying, "verifying"},
      {RuntimeSetupStatusKind::finalizing, "finalizing"},
      {RuntimeSetupStatusKind::ready, "ready"},
      {RuntimeSetupStatusKind::repair_required, "repair_required"},
      {RuntimeSetupStatusKind::failed, "failed"},
      {RuntimeSetupStatusKind::unsupported, "unsupported"},
  };
  // Each name is checked in both directions, so writing and reading cannot drift apart.
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(named_enum::to_string(kind), name);
    EXPECT_EQ(named_enum::from_string<RuntimeSetupStatusKind>(name), kind);
  }
}

TEST(RuntimeSetupStatus, FailureCodesChooseStatusAndActions) {
  struct Case {
    std::string_view code;
    RuntimeSetupStatusKind status;
    bool retry;
    bool repair;
  };
  // The last entry is the cancelled code with one extra character. It falls to the general failed
  // case, which shows that codes are matched whole and not by prefix.
  const Case cases[] = {
      {"RUNTIME_SETUP_CANCELLED", RuntimeSetupStatusKind::not_initialized, true, false},
      {"RUNTIME_TARGET_MISMATCH", RuntimeSetupStatusKind::unsupported, false, false},
      {"RUNTIME_TARGET_UNSUPPORTED", RuntimeSetupStatusKind::unsupported, false, false},
      {"RUNTIME_ACTIVE_INTEGRITY_FAILED", RuntimeSetupStatusKind::repair_required, false, true},
      {"RUNTIME_ACTIVATION_RECOVERY_REQUIRED", RuntimeSetupStatusKind::repair_required, false,
       true},
      {"RUNTIME_IO_FAILED", RuntimeSetupStatusKind::failed, true, false},
      {"RUNTIME_SETUP_CANCELLED_", RuntimeSetupStatusKind::failed, true, false},
  };
  for (const auto& c : cases) {
    RuntimeSetupStatus s;
    s.status = RuntimeSetupStatusKind::extracting;
    // Cancel and repair start out allowed so that the failure has to clear them: after
    // RUNTIME_IO_FAILED only retry may remain true.
    s.can_cancel = true;
    s.can_repair = true;
    apply_failure(s, c.code);
    EXPECT_EQ(s.status, c.status) << c.code;
    EXPECT_EQ(s.error_code, std::string(c.code));
    EXPECT_FALSE(s.can_cancel) << c.code;
    EXPECT_EQ(s.can_retry, c.retry) << c.code;
    EXPECT_EQ(s.can_repair, c.repair) << c.code;
  }
}

TEST(RuntimeSetupStatus, ProgressIsKeptWithinZeroAndOne) {
  EXPECT_EQ(clamp_progress(-0.5), 0.0);
  EXPECT_EQ(clamp_progress(1.5), 1.0);
  EXPECT_EQ(clamp_progress(0.25), 0.25);
  // NaN fails every ordered comparison, so checks against the two bounds alone could let it
  // through; it has to end as 0.
  EXPECT_EQ(clamp_progress(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

}  // namespace
}  // namespace caldermoss::runtime::contracts
