// A runtime repaired because the agent service asked for it, through the real app with the real
// installer and the embedded development bundle: the uses of the runtime that this application
// recorded are closed by its orderly exits, and the copy of the damaged directory the repair kept
// goes once nothing uses it.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "runtime_setup_e2e.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;

// A file of the bundle that no launch needs, so that only the agent service notices it is gone.
constexpr std::string_view kDamaged = "native-artifact-media/ssl/cacert.pem";

class RuntimeRepairE2E : public AgentServiceTest {
 protected:
  void start_app() {
    child_.emplace(std::vector<std::string>{},
                   box_.env(true, {"DEV_SIDECAR_MODE=repair-if-missing:" + std::string(kDamaged)}));
    if (auto connected = Bridge::connect(box_.socket(), *child_))
      bridge_.emplace(std::move(*connected));
    ASSERT_TRUE(bridge_.has_value()) << child_->stderr_text();
  }
  void stop_app() {
    bridge_.reset();
    stop_cleanly(*child_);
    child_.reset();
  }
  // Runtime setup is ready and the agent service runs healthy on it. On the way a repair may
  // pass through "repair_required".
  void wait_ready() {
    const json status = wait_setup_status(*bridge_, is_ready, [](const json& s) {
      return s["status"] == "failed" || s["status"] == "unsupported";
    });
    ASSERT_TRUE(is_ready(status)) << status.dump();
    const json health = bridge_->call("get_sidecar_health");
    ASSERT_EQ(health["result"]["status"], "healthy") << health.dump();
  }

  std::filesystem::path store() const { return runtime_store(box_); }
  // The version directory the development bundle installs.
  std::optional<std::filesystem::path> version_dir() const {
    for (const auto& entry : std::filesystem::directory_iterator(store() / "versions"))
      if (entry.is_directory() && !entry.path().filename().string().starts_with("."))
        return entry.path();
    return std::nullopt;
  }
  // The use receipts of the store, by file name.
  std::vector<std::pair<std::string, json>> uses() const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& entry : std::filesystem::directory_iterator(store())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("runtime-use-") && name.ends_with(".json"))
        out.emplace_back(name, json::parse(test_support::read_file(entry.path())));
    }
    return out;
  }

  Sandbox box_;
  std::optional<Child> child_;
  std::optional<Bridge> bridge_;
};

TEST_F(RuntimeRepairE2E, OrderlyExitsAfterARepairTheServiceAskedForCloseEveryUseAndFreeTheBackup) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  stop_app();
  const auto version = version_dir();
  ASSERT_TRUE(version);
  const std::string key = version->filename().string();
  std::filesystem::remove(*version / kDamaged);

  // The agent service finds the file gone and exits asking for a repair, which stages a fresh
  // copy and keeps the damaged directory in the repair journal.
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  EXPECT_TRUE(std::filesystem::exists(*version / kDamaged));
  std::vector<std::filesystem::path> slots;
  for (const auto& entry : std::filesystem::directory_iterator(store() / "repair-journal" / key))
    slots.push_back(entry.path());
  ASSERT_EQ(slots.size(), 1u) << "one repair, through the journal";
  EXPECT_TRUE(std::filesystem::exists(slots[0] / "complete.json"));
  stop_app();

  // Once nothing uses the damaged copy it goes: at the exit after the repair, or with the
  // housekeeping after the next start's health proof.
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(wait_ready());
  EXPECT_TRUE(test_support::eventually([&] {
    return !std::filesystem::exists(slots[0] / "runtime");
  })) << "the damaged copy was kept";
  stop_app();

  const auto recorded = uses();
  EXPECT_FALSE(recorded.empty());
  for (const auto& [name, receipt] : recorded)
    EXPECT_EQ(receipt["owner"], "settled") << name << " " << receipt.dump();
}

}  // namespace
}  // namespace caldermoss::app_harness
