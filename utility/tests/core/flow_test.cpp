/*
 * Runs the utility's flow on real folders in a temporary directory while the services around it
 * give steered answers. A table names, for each case, the action code, the state to set up and the
 * expected message, success and service calls. The loop steers a new `Steered`, creates the bundle
 * if the case wants one, calls `run` and compares all three. `Steered` leaves `find` to `System`,
 * so the search for the bundle is the real one. The later tests replace one more service each, or
 * check how flags map to action codes.
 */
#include "core/flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/utility.hpp"
#include "maintenance/files/messages.hpp"
#include "named_enum/named_enum.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::utility::core {
namespace {

namespace fs = std::filesystem;
namespace texts = maintenance::texts;
using maintenance::Action;
using test_support::TempDir;

const std::string kUnexpected(texts::kUnexpectedEntry);
// This text and the next exist only in this test, so meeting one in an outcome shows that the flow
// passed on that service's own words.
const std::string kQualificationFailed = "the test root's own check failed";
const std::string kHeldByAnotherProgram = "another program holds the library";

// The real scans over folders in a temporary directory; every other service is steered and
// leaves a line in `calls`, so a case shows what ran and in which order.
class Steered : public System {
 public:
  explicit Steered(const fs::path& root) : root_(root) {}

  // Also decides where `bundle()` lies: `Applications` directly under the root in the test
  // profile, under `home` otherwise. It therefore has to be set before the bundle is created.
  bool test = false;
  bool qualified = true;
  bool lease_is_free = true;
  // Whether a copy holds the data folder's claim; by default, whenever the library is held.
  std::optional<bool> claim_held;
  // Whether a start that waited on a quitting copy has yet to come up or end.
  bool start_waits = false;
  std::optional<std::string> verify_failure;
  std::optional<std::string> save_failure;
  // With `quit` the flow does not ask for the lease again after the save. With `not_taken` it
  // does, which shows as a second "lease" in `calls`.
  handoff::Handed handed = handoff::Handed::quit;
  std::optional<std::string> clean_failure;
  // Both hooks run after their call is recorded and before its result is returned, so a case can
  // change the disk or these fields in the middle of a run. What they set is seen by the steps
  // that follow.
  std::function<void()> during_save = [] {};
  std::function<void()> during_clean = [] {};
  std::vector<std::string> left;
  // Only `verify`, `lease_free`, `save_for_uninstall`, `clean` and `trash` add a line. The
  // profile, the test root's check and the questions about a running or waiting copy leave none,
  // so an empty list does not mean that nothing was asked.
  std::vector<std::string> calls;

  fs::path applications() const {
    return test ? root_ / "Applications" : root_ / "home" / "Applications";
  }
  fs::path bundle() const { return applications() / "Caldermoss.app"; }

  bool test_profile() override { return test; }
  std::expected<fs::path, std::string> profile() override { return root_ / "data"; }
  std::optional<fs::path> own_executable() override { return root_ / "own" / "bin" / "u"; }
  std::optional<fs::path> home() override { return root_ / "home"; }
  std::expected<fs::path, std::string> test_applications(const fs::path&,
                                                         const fs::path& data_dir) override {
    // The same check stands in the other services that take the data folder and look at it: the
    // flow must hand on the folder that `profile` gave.
    EXPECT_EQ(data_dir, root_ / "data");
    if (!qualified)
      return std::unexpected(kQualificationFailed);
    return root_ / "Applications";
  }
  std::expected<checks::VerifiedApp, std::string> verify(const fs::path& bundle) override {
    // Recorded before the failure is returned, so a refused verification still appears, as the
    // last call of its case. Only the file name is kept, because the temporary path changes from
    // run to run.
    calls.push_back("verify " + bundle.filename().string());
    if (verify_failure)
      return std::unexpected(*verify_failure);
    return checks::VerifiedApp{bundle, {}};
  }
  std::expected<bool, std::string> lease_free(const fs::path& data_dir) override {
    EXPECT_EQ(data_dir, root_ / "data");
    calls.emplace_back("lease");
    return lease_is_free;
  }
  std::expected<bool, std::string> copy_runs(const fs::path& data_dir) override {
    EXPECT_EQ(data_dir, root_ / "data");
    // Unset, the claim follows the library: a held library means a running copy, a free one means
    // none. Setting it separates the two, as when the library is held by something that is no
    // copy, or a copy runs without holding it.
    return claim_held.value_or(!lease_is_free);
  }
  std::string library_holder(const fs::path&) override { return kHeldByAnotherProgram; }
  std::expected<void, std::string> no_start_waits(const fs::path& data_dir) override {
    EXPECT_EQ(data_dir, root_ / "data");
    // Here an unset claim counts as not held, whatever the library's state. A held claim is tested
    // first, so a copy that has come up gives `kQuit` even if `start_waits` is set too.
    if (claim_held.value_or(false))
      return std::unexpected(std::string(kQuit));
    if (start_waits)
      return std::unexpected(std::string(kStillStarting));
    return {};
  }
  std::expected<handoff::Handed, std::string> save_for_uninstall(
      const fs::path& data_dir, const checks::VerifiedApp& app) override {
    EXPECT_EQ(data_dir, root_ / "data");
    calls.push_back("save " + app.bundle.filename().string());
    during_save();
    if (save_failure)
      return std::unexpected(*save_failure);
    return handed;
  }
  std::expected<maintenance::plan::Cleaned, std::string> clean(
      Action action, const std::optional<fs::path>& bundle) override {
    // The suffix shows whether the flow passed a bundle along: "clean uninstall" when nothing is
    // installed, "clean uninstall with bundle" when a copy was found.
    calls.push_back("clean " + std::string(named_enum::to_string(action)) +
                    (bundle ? " with bundle" : ""));
    if (bundle) {
      // `this->` is needed because the parameter hides the member function of the same name.
      EXPECT_EQ(*bundle, this->bundle());
    }
    during_clean();
    if (clean_failure)
      return std::unexpected(*clean_failure);
    return maintenance::plan::Cleaned{left};
  }
  // Nothing is moved. The line in `calls` is the only trace, and its absence is how a case shows
  // that a changed bundle was not put in the trash.
  std::expected<void, std::string> trash(const fs::path& bundle) override {
    EXPECT_EQ(bundle, this->bundle());
    calls.emplace_back("trash");
    return {};
  }

 private:
  fs::path root_;
};

// Swaps the bundle for another folder of the same name.
void replace_bundle(const fs::path& bundle) {
  // The new folder is made while the old one still exists, and the old one is kept under another
  // name, so the two cannot share an inode number. The path ends up the same, and only the
  // folder's identity tells them apart.
  fs::create_directories(bundle.parent_path() / "replacement");
  fs::rename(bundle, bundle.parent_path() / "old");
  fs::rename(bundle.parent_path() / "replacement", bundle);
}

// `message` may contain "<data>", which the loop replaces with the real data path. `calls` is the
// complete list in order, so an extra step fails a case just as a missing one does.
struct Case {
  const char* name;
  std::int32_t action;
  bool app_running = false;
  bool installed = true;
  std::function<void(Steered&)> steer = [](Steered&) {};
  std::string message;
  bool success = false;
  std::vector<std::string> calls;
};

TEST(UtilityFlow, RunsEachActionsStepsInOrderAndStopsAtTheFirstFailure) {
  // The signature matters only where the bundle is trashed, asked to save, or checked by the
  // installation check. A reset with a free library skips it and goes from "lease" straight to
  // "clean", while an uninstall of an installed copy verifies first.
  const std::vector<Case> cases = {
      {"code 0 is refused", 0, false, true, {}, kUnexpected, false, {}},
      {"code 6 is refused", 6, false, true, {}, kUnexpected, false, {}},
      {"the installation check outside the test profile",
       kVerifyInstallation,
       false,
       true,
       {},
       kUnexpected,
       false,
       {}},
      {"the utility check outside the test profile",
       kVerifyUtility,
       false,
       false,
       {},
       kUnexpected,
       false,
       {}},
      {"reset with the app installed and not running: no signature check",
       kResetSettings,
       false,
       true,
       [](Steered& s) { s.verify_failure = "broken signature"; },
       std::string(kSettingsReset),
       true,
       {"lease", "clean reset with bundle"}},
      {"factory reset",
       kFactoryReset,
       false,
       true,
       {},
       std::string(kErased),
       true,
       {"lease", "clean reset_and_erase with bundle"}},
      {"a copy runs without holding the library",
       kFactoryReset,
       true,
       true,
       [](Steered& s) { s.claim_held = true; },
       std::string(kQuit),
       false,
       {"lease"}},
      {"a copy seen running has ended by the time of the lease: the reset goes on",
       kFactoryReset,
       true,
       true,
       {},
       std::string(kErased),
       true,
       {"lease", "clean reset_and_erase with bundle"}},
      {"the library is held where no copy holds the claim: said as that holder",
       kUninstall,
       false,
       true,
       [](Steered& s) {
         // With the claim left unset, the held library would count as a running copy and the
         // answer would be `kQuit`. Setting it to false brings out the holder's own text instead.
         s.lease_is_free = false;
         s.claim_held = false;
       },
       kHeldByAnotherProgram,
       false,
       {"lease"}},
      {"the library is held but nothing is installed",
       kUninstall,
       false,
       false,
       [](Steered& s) { s.lease_is_free = false; },
       std::string(kQuit),
       false,
       {"lease"}},
      {"uninstall with nothing installed",
       kUninstall,
       false,
       false,
       {},
       std::string(kNoApp),
       true,
       {"lease", "clean uninstall"}},
      {"uninstall of an installed copy",
       kUninstall,
       false,
       true,
       {},
       std::string(kTrashed),
       true,
       {"lease", "verify Caldermoss.app", "clean uninstall with bundle", "trash"}},
      {"an uninstall that left entries names the first five and counts the rest",
       kUninstall,
       false,
       true,
       [](Steered& s) { s.left = {"a", "b", "c", "d", "e", "f", "g"}; },
       std::string(kTrashed) + " These stayed in <data>: a, b, c, d, e and 2 more. Remove them "
                               "yourself if you no longer need them.",
       true,
       {"lease", "verify Caldermoss.app", "clean uninstall with bundle", "trash"}},
      {"an uninstall that left entries and found the app changed fails, naming them",
       kUninstall,
       false,
       true,
       [](Steered& s) {
         // The cleanup has already happened when the swap is noticed, so the message must carry
         // both facts: the change, and the entries that stayed. The missing "trash" shows that the
         // replacement is left in place.
         s.left = {"notes.txt"};
         // The hook is stored in the very object it refers to, which the loop keeps alive until
         // after `run`, so the reference stays valid when it is called.
         s.during_clean = [&s] { replace_bundle(s.bundle()); };
       },
       std::string(kChanged) +
           " These stayed in <data>: notes.txt. Remove them yourself if you no longer need them.",
       false,
       {"lease", "verify Caldermoss.app", "clean uninstall with bundle"}},
      {"uninstall of a copy that does not verify",
       kUninstall,
       false,
       true,
       [](Steered& s) { s.verify_failure = std::string(checks::kNotVerified); },
       std::string(checks::kNotVerified),
       false,
       {"lease", "verify Caldermoss.app"}},
      {"reset while a copy holds the library: verified, then asked to save",
       kResetSettings,
       true,
       true,
       [](Steered& s) { s.lease_is_free = false; },
       std::string(kSettingsReset),
       true,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "clean reset with bundle"}},
      {"a running copy that does not verify is never asked",
       kResetSettings,
       true,
       true,
       [](Steered& s) {
         // Only the library is marked as held, so the claim follows it and a copy counts as
         // running. The failed verification then ends the run before "save".
         s.lease_is_free = false;
         s.verify_failure = std::string(checks::kNotVerified);
       },
       std::string(checks::kNotVerified),
       false,
       {"lease", "verify Caldermoss.app"}},
      {"the save fails",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // A failed save must end the run before anything is deleted, so neither a second "lease"
         // nor "clean" may follow.
         s.lease_is_free = false;
         s.save_failure = std::string(texts::kSaving);
       },
       std::string(texts::kSaving),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app"}},
      {"a copy already quitting takes no request: once it has gone, the uninstall goes on",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // Traced: the first lease is refused, the save frees the library, and the second lease
         // succeeds. The unset claim then reads as not held, so the run goes on to "clean" without
         // verifying again.
         s.lease_is_free = false;
         s.handed = handoff::Handed::not_taken;
         s.during_save = [&s] { s.lease_is_free = true; };
       },
       std::string(kTrashed),
       true,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "lease",
        "clean uninstall with bundle", "trash"}},
      {"a start that waited on the quitting copy came up meanwhile: it is to be quit first",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // A free library is not enough. The second lease succeeds, but the claim is now held by
         // the copy that came up, so the run stops before "clean".
         s.lease_is_free = false;
         s.handed = handoff::Handed::not_taken;
         s.during_save = [&s] {
           s.lease_is_free = true;
           s.claim_held = true;
         };
       },
       std::string(kQuit),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "lease"}},
      {"a start that waited on the copy that took the request came up once it quit",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // `handed` keeps its default `quit`, so no second "lease" is expected. The new copy is
         // noticed through its claim alone, by a question that leaves no line in `calls`.
         s.lease_is_free = false;
         s.during_save = [&s] {
           s.lease_is_free = true;
           s.claim_held = true;
         };
       },
       std::string(kQuit),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app"}},
      {"a start that waited on the quitting copy neither comes up nor ends",
       kFactoryReset,
       true,
       true,
       [](Steered& s) {
         // The library is free and no claim is held, yet a start is still pending. Going on could
         // delete data under a copy that is about to come up, so the run ends with
         // `kStillStarting`.
         s.lease_is_free = false;
         s.handed = handoff::Handed::not_taken;
         s.during_save = [&s] {
           s.lease_is_free = true;
           s.start_waits = true;
         };
       },
       std::string(kStillStarting),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "lease"}},
      {"the library stays held after the quit where no copy holds the claim",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // Before the save the unset claim follows the held library, so a copy counts as running
         // and is asked. The hook then drops the claim but not the library, and the second lease
         // finds another holder.
         s.lease_is_free = false;
         s.handed = handoff::Handed::not_taken;
         s.during_save = [&s] { s.claim_held = false; };
       },
       kHeldByAnotherProgram,
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "lease"}},
      {"a copy that took no request and still holds the library is to be quit first",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // Nothing changes during the save, so the second lease is refused and the claim, still
         // following the library, again means a running copy.
         s.lease_is_free = false;
         s.handed = handoff::Handed::not_taken;
       },
       std::string(kQuit),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app", "lease"}},
      {"the bundle is replaced while the copy saves",
       kUninstall,
       true,
       true,
       [](Steered& s) {
         // The verification was of the folder that has just been moved away. The run must stop
         // here, or the cleanup would go on with a bundle that nobody verified.
         s.lease_is_free = false;
         s.during_save = [&s] { replace_bundle(s.bundle()); };
       },
       std::string(texts::kSaving),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app"}},
      {"the bundle disappears while the copy saves",
       kFactoryReset,
       true,
       true,
       [](Steered& s) {
         // A missing bundle ends the run with the same text as a replaced one. It is not taken for
         // the case with nothing installed, which would go on to "clean".
         s.lease_is_free = false;
         s.during_save = [&s] { fs::remove_all(s.bundle()); };
       },
       std::string(texts::kSaving),
       false,
       {"lease", "verify Caldermoss.app", "save Caldermoss.app"}},
      {"the bundle is replaced during the cleanup",
       kUninstall,
       false,
       true,
       [](Steered& s) { s.during_clean = [&s] { replace_bundle(s.bundle()); }; },
       std::string(kChanged),
       false,
       {"lease", "verify Caldermoss.app", "clean uninstall with bundle"}},
      {"the cleanup fails",
       kUninstall,
       false,
       false,
       [](Steered& s) { s.clean_failure = std::string(texts::kCleanup); },
       std::string(texts::kCleanup),
       false,
       {"lease", "clean uninstall"}},
      {"test profile: a root that fails its check stops every action",
       kResetSettings,
       false,
       true,
       [](Steered& s) {
         // The root's own check comes before the lease, so a reset that would otherwise succeed
         // makes no recorded call at all.
         s.test = true;
         s.qualified = false;
       },
       kQualificationFailed,
       false,
       {}},
      {"test profile: the utility check with the app still there",
       kVerifyUtility,
       false,
       true,
       [](Steered& s) { s.test = true; },
       kUnexpected,
       false,
       {}},
      {"test profile: the utility check once the app is gone",
       kVerifyUtility,
       false,
       false,
       [](Steered& s) { s.test = true; },
       std::string(kNoApp),
       true,
       {"lease", "clean uninstall"}},
      {"test profile: the installation check without an app",
       kVerifyInstallation,
       false,
       false,
       [](Steered& s) { s.test = true; },
       std::string(checks::kNotVerified),
       false,
       {}},
      {"test profile: the installation check of a verified app",
       kVerifyInstallation,
       false,
       true,
       [](Steered& s) { s.test = true; },
       std::string(kVerified),
       true,
       {"verify Caldermoss.app"}},
      {"test profile: the installation check of an app that does not verify",
       kVerifyInstallation,
       false,
       true,
       [](Steered& s) {
         // The steered text differs from `kNotVerified`, the answer when there is no app, so the
         // case shows that the reason given by `verify` is passed on unchanged.
         s.test = true;
         s.verify_failure = kUnexpected;
       },
       kUnexpected,
       false,
       {"verify Caldermoss.app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new `Steered` for each case, since the hooks rename and remove folders
    // and `calls` only grows.
    TempDir dir;
    Steered env(dir.path());
    // An entry written as `{}` in the table replaces the default with an empty function, and
    // calling that would throw.
    if (c.steer)
      c.steer(env);
    // Has to follow the steering: `test` moves `bundle()` from `home/Applications` to
    // `Applications`, and a folder made earlier would lie where the flow does not look.
    if (c.installed)
      fs::create_directories(env.bundle());
    const Outcome outcome = run(c.action, c.app_running, env);
    std::string message = c.message;
    // The table is built before any temporary folder exists, so the path is filled in here. The 6
    // is the length of "<data>": "stayed in <data>: notes.txt" becomes "stayed in", the real path,
    // then ": notes.txt".
    if (const auto at = message.find("<data>"); at != std::string::npos)
      message.replace(at, 6, (dir.path() / "data").string());
    EXPECT_EQ(outcome.message, message);
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(env.calls, c.calls);
  }
}

TEST(UtilityFlow, TwoInstalledCopiesStopEveryActionBeforeAnythingRuns) {
  for (const std::int32_t action : {kResetSettings, kFactoryReset, kUninstall}) {
    TempDir dir;
    // The system folder is fixed; a second copy beside the home one stands in for it here.
    struct TwoFolders : Steered {
      using Steered::Steered;
      // Ignores the folders the flow asks for but still runs the real search, now over
      // `home/Applications` and `home/more`, which each hold a `Caldermoss.app`.
      std::expected<std::optional<checks::AppLocation>, std::string> find(
          std::span<const fs::path>) override {
        const std::vector<fs::path> both = {applications(), applications().parent_path() / "more"};
        return System::find(both);
      }
    } two(dir.path());
    fs::create_directories(two.bundle());
    fs::create_directories(two.applications().parent_path() / "more" / "Caldermoss.app");
    const Outcome outcome = run(action, false, two);
    EXPECT_EQ(outcome.message, checks::kTwoCopies);
    EXPECT_FALSE(outcome.success);
    // Not even the lease is asked for: while it is unclear which copy is meant, no step may begin.
    EXPECT_TRUE(two.calls.empty());
  }
}

TEST(UtilityFlow, AFailingProfileWinsOverARefusedCode) {
  TempDir dir;
  struct NoProfile : Steered {
    using Steered::Steered;
    std::expected<fs::path, std::string> profile() override {
      return std::unexpected(std::string(texts::kCleanup));
    }
  } env(dir.path());
  // Code 0 with a working profile gives `kUnexpected`, as the first case of the table shows.
  // Getting the profile's error here proves that the profile is asked for before the code is
  // judged.
  EXPECT_EQ(run(0, false, env).message, texts::kCleanup);
}

TEST(VerificationFlags, OnlyAnExactFirstArgumentCounts) {
  EXPECT_EQ(verification_action("--verify-caldermoss-utility"), kVerifyUtility);
  EXPECT_EQ(verification_action("--verify-caldermoss-installation"), kVerifyInstallation);
  // Near misses: a value added, a name cut short, upper case, a leading space. The whole text must
  // match, so none of them may start a check that could delete data.
  for (const char* other : {"", "--verify-caldermoss-installation=1", "--verify-caldermoss",
                            "--VERIFY-CALDERMOSS-UTILITY", " --verify-caldermoss-utility"})
    EXPECT_EQ(verification_action(other), std::nullopt) << other;
}

}  // namespace
}  // namespace caldermoss::utility::core
