/*
 * Sets up a store and all the arguments that retirement takes, so that they agree with each other
 * until a test changes one. SetUp activates the versions in order, then derives the keys and the
 * activation that must match the resulting receipt. Tests alter the public members, call retire or
 * take a permit, and read the effect from the directories and from receipt_previous. Each proof
 * refers back to the fixture's clock and confirmation counter, so it must not outlive the fixture.
 */
#pragma once

// A real runtime store with three activated versions, and an update transaction that answers as a
// test tells it: what retirement and the housekeeping around it run on.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "repair_fixture/repair_fixture.hpp"
#include "runtime/repair_journal/replacement/replacement.hpp"
#include "runtime/retirement/versions/versions.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "stepping_clock/stepping_clock.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::error {
// gtest finds this through the namespace of its argument, so it has to stay in that of the error
// type. Failed comparisons then print the code.
inline void PrintTo(const RuntimeSetupError& error, std::ostream* out) {
  *out << error.code();
}
}  // namespace caldermoss::runtime::error

namespace caldermoss::runtime::retirement::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using runtime_ownership::ActiveOwner;
using runtime_ownership::RuntimeUseReceipt;
using update_transaction::RuntimeRetirement;
using update_transaction::UpdateError;

// The startup queries answer that there is nothing and activations are accepted. The retirement,
// health and predecessor calls return what the test stored in the public fields, and those answers
// stay in force until changed.
class ScriptedTransaction final : public update_transaction::UpdateTransaction {
 public:
  std::expected<std::optional<update_transaction::StartupCandidate>, UpdateError>
  startup_runtime_candidate(const fs::path&, const requirements::AppRuntimeRequirement&,
                            update_runtime::SetupMode) override {
    return std::nullopt;
  }
  std::expected<std::optional<update_transaction::RetainedArtifacts>, UpdateError>
  retained_runtime_artifacts(const fs::path&, const requirements::AppRuntimeRequirement&,
                             std::stop_token) override {
    return std::nullopt;
  }
  std::expected<void, UpdateError> record_runtime_activation(const fs::path&,
                                                             const RuntimeActivation&) override {
    return {};
  }

  // The default lets retirement go ahead, so a test sets this only to hold it back.
  std::expected<RuntimeRetirement, UpdateError> answer = RuntimeRetirement::free();
  // Default construction means success.
  std::expected<void, UpdateError> healthy_answer;
  // Gets one entry for each call, so comparing the whole vector checks the number of calls as well
  // as the flags.
  std::vector<bool> healthy;

  std::expected<RuntimeRetirement, UpdateError> runtime_retirement(
      const fs::path&, const RuntimeActivation&) override {
    return answer;
  }
  std::expected<void, UpdateError> record_runtime_healthy(const fs::path&, const RuntimeActivation&,
                                                          bool retired) override {
    healthy.push_back(retired);
    return healthy_answer;
  }

  std::optional<std::string> predecessor_answer;
  int predecessor_retirements = 0;
  std::optional<std::string> retire_predecessor(const fs::path&,
                                                const RuntimeActivation&) override {
    ++predecessor_retirements;
    return predecessor_answer;
  }
};

// A store whose active version 1.4.2 replaced 1.4.1, which replaced 1.4.0.
class VersionRetirement : public ::testing::Test {
 public:
  void SetUp() override {
    if (!repair_fixture::creation_times_reported())
      GTEST_SKIP() << "directories here report no creation time";
    ASSERT_TRUE(store.ensure());
    // The order matters: each activation makes its version active and the one before it previous,
    // so the receipt ends with 1.4.2 and 1.4.1.
    for (const char* version : {"1.4.0", "1.4.1", "1.4.2"})
      activate(runtime_tree_fixture::launch_manifest(version));
    current = runtime_tree_fixture::launch_manifest("1.4.2");
    // The requirement counts the bytes of every file.
    current.archive.installed_bytes = 0;
    for (const auto& component : current.components)
      for (const auto& file : component.files)
        current.archive.installed_bytes += file.bytes;
    // Keys have the form that activate uses for its staging directories, version, hyphen, build
    // id. The two older keys borrow the build id of 1.4.2, so launch_manifest must give all three
    // versions the same one.
    key = current.bundle_version + "-" + current.build.id;
    previous = "1.4.1-" + current.build.id;
    oldest = "1.4.0-" + current.build.id;
    const auto& m = current;
    // The digest of 64 'd' characters must equal the one reader() returns; a different one is
    // refused as requirement_mismatch.
    activation.requirement = {
        "caldermoss_required_runtime",
        1,
        "1.5.0",
        std::string(40, 'a'),
        "linux-x86_64",
        {"linux-x64", m.bundle_version, m.build.id, std::string(64, 'd'), m.archive.sha256,
         m.archive.compressed_bytes, m.archive.installed_bytes}};
    activation.active_key = key;
    activation.previous_key = previous;
  }

  // Reads the receipt anew each time, because the store is given the state it is about to replace.
  // Calling this for the version already active acts as a repair and leaves a backup.
  void activate(const contracts::RuntimeBundleManifest& manifest) {
    const fs::path staged =
        store.staging_root() / (manifest.bundle_version + "-" + manifest.build.id);
    fs::create_directories(staged / "bin");
    test_support::write_file(staged / "bin" / "tool", "tool\n");
    test_support::write_file(staged / std::string(store::kManifestFileName), "{}");
    auto active = store.read_active_receipt();
    ASSERT_TRUE(active);
    ASSERT_TRUE(store.activate(manifest, staged, staged / std::string(store::kManifestFileName),
                               *active, *journal));
  }

  fs::path version(const std::string& name) const { return store.versions_root() / name; }
  // The directory must exist: its identity is read from disk at the time of the call, so take it
  // before a test removes the version.
  DirectoryIdentity identity(const std::string& name) const {
    return *repair_journal::mac_identity(version(name));
  }

  // Holds its own copy of the manifest and returns it for any path, so the "{}" files that
  // activate writes are never parsed here. Later changes to current do not reach a reader already
  // made.
  ManifestReader reader() const {
    return [m = current](const fs::path&,
                         std::string_view) -> candidates::Result<manifest::VerifiedManifest> {
      return manifest::VerifiedManifest{m, std::string(64, 'd'), "{}"};
    };
  }

  // The deadline counts from issued, not from the time of the call. Advancing the clock by 601
  // seconds therefore lapses even a proof made afterwards, until issued is moved too.
  RuntimeHealthProof proof() {
    RuntimeHealthProof p;
    p.requirement = activation.requirement;
    p.runtime_key = key;
    p.deadline = issued + std::chrono::seconds(600);
    // Tests the count before lowering it: with confirmations at 1 the first question gets true and
    // the second false.
    p.confirmation = [this] { return confirmations-- > 0; };
    p.clock = &clock;
    return p;
  }

  RetirementPermit permit() const { return {activation, identity(key), reader()}; }

  // Makes a new proof for each call, but the countdown and issued are shared and carry over from
  // one call to the next.
  std::expected<RetirementOutcome, RuntimeSetupError> retire() {
    return retire_verified(data.path(), activation, proof(), identity(key), reader(), transaction);
  }

  // Marks the directory as used by a running process of the given boot.
  void use(const std::string& name, std::optional<std::string> in_boot) {
    RuntimeUseReceipt receipt;
    receipt.key = name;
    receipt.directory = identity(name);
    receipt.boot_id = std::move(in_boot);
    receipt.owner = ActiveOwner{std::string(32, 'c')};
    ASSERT_TRUE(runtime_ownership::write_receipt(store.root(), receipt));
  }

  // Gives nullopt both when no previous version is named and when there is no readable receipt;
  // the latter also fails the test.
  std::optional<std::string> receipt_previous() const {
    auto active = store.read_active_receipt();
    EXPECT_TRUE(active && *active);
    return (active && *active) ? (*active)->previous_version_key() : std::nullopt;
  }

  // Members are initialised in the order declared: store needs the path of data, and issued needs
  // clock.
  test_support::TempDir data;
  store::RuntimeStore store{data.path()};
  std::unique_ptr<store::ReplacementJournal> journal = repair_journal::make_repair_journal();
  contracts::RuntimeBundleManifest current;
  std::string key, previous, oldest;
  RuntimeActivation activation;
  ScriptedTransaction transaction;
  test_support::SteppingClock clock;
  Clock::time_point issued = clock.now();
  int confirmations = 1000;
};

}  // namespace caldermoss::runtime::retirement::testing
