// Whole cleanup runs on the profile of a throw-away home, from a data directory as a user leaves
// it after some use.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <csignal>
#include <functional>

#include "cleanup_fixture/cleanup_fixture.hpp"
#include "maintenance/database/database.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/plan/plan.hpp"
#include "maintenance/qa_shutdown/qa_shutdown.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance::plan {
namespace {

namespace fs = std::filesystem;
namespace fixture = cleanup_fixture;

// Makes the missing parent folders first, so a test can name a file deep in a profile that does
// not exist yet.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

constexpr std::string_view kId = "com.tallowbrink.caldermoss.forvale";
// Has to be the project id under which the fixture lays out its folders: the kill test puts links
// into objects/projects/<id> without creating that folder.
const std::string kProject = "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";

// Lets a test compare an outcome with the expected text in one step. An unexpected success shows
// up as "<succeeded>" in the failure message, where reading error() of a result that holds a value
// would be undefined.
template <class T>
std::string refusal(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

// Gives each test its own home, installation and project folder below one temporary root. The
// paths are initialized in the order they are declared, each from those above it, so that order
// has to stay.
class CleanTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  fs::path root_ = fs::canonical(temp_.path());
  fs::path home_ = root_ / "home";
  fs::path install_ = root_ / "install";
  fs::path outside_ = root_ / "projects" / "garden";
  Profile profile_;
  fs::path data_;

  void SetUp() override {
    fs::create_directories(home_);
    write_file(outside_ / "plan.md", "beds\n");
    Environment env;
    env.variable = [home = home_.string()](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME")
        return home;
      // Every other variable reads as unset, so nothing set on the machine that runs the tests
      // gets into the profile through this lookup.
      return std::nullopt;
    };
    // The same path that install() fills; in tests that do not call install() no file exists
    // there.
    env.executable = install_ / "bin" / "app";
    profile_ = Profile::current(kId, env).value();
    data_ = profile_.data;
  }

  // The fixture with the per-user places beside it.
  void populate(const fs::path& workspace) {
    fixture::populate(data_, workspace);
    // These places lie outside the data directory. Entries 0 to 2 are folders while entry 6 is
    // itself a file, so a cleanup meets both kinds.
    write_file(profile_.library[0] / "blob", "cache");
    write_file(profile_.library[1] / "LocalStorage" / "site.db", "webview");
    write_file(profile_.library[2] / "logs" / "app.log", "log");
    write_file(profile_.library[6], "cookies");
  }

  // A complete installation that runs the profile's embedded runtime.
  void install() {
    // The application, the utility and the runtime folder together make the installation complete;
    // a test that wants an incomplete one takes a piece away again.
    write_file(install_ / "bin" / "app", "app");
    write_file(install_ / "bin" / "caldermoss-utility", "utility");
    fs::create_directories(profile_.embedded_runtime);
  }

  std::vector<std::string> listing() const { return fixture::listing(data_); }
  // Compares whole entries, and folders are listed with a trailing slash: "objects/" can match
  // where "objects" would not.
  bool has(const std::string& entry) const {
    const auto all = listing();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
};

TEST_F(CleanTest, AnErasingResetLeavesOnlyTheKeptEntries) {
  populate(outside_);
  // Hashes the folder above the workspace, so the loss of the workspace folder itself would show
  // too.
  const std::string outside = fixture::tree_hash(outside_.parent_path());

  auto done = profile_.clean_from(Action::reset_and_erase, Installation::none());
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(listing(), fixture::after_erasing_reset());
  for (const fs::path& place : profile_.library)
    EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << place;
  EXPECT_EQ(fixture::tree_hash(outside_.parent_path()), outside);

  // A second run finds nothing more to do and leaves the same.
  ASSERT_TRUE(profile_.clean_from(Action::reset_and_erase, Installation::none()).has_value());
  EXPECT_EQ(listing(), fixture::after_erasing_reset());
}

TEST_F(CleanTest, AGrantInsideATargetStopsTheRunBeforeAnythingChanges) {
  // Puts the granted workspace below task-worktrees, which an erasing run deletes. Without a check
  // of the grants before the first removal, the run would take the workspace along.
  populate(data_ / "task-worktrees" / kProject / "wt-1");
  // The lease makes its lock files on first use; everything else must stay as it is.
  { ASSERT_TRUE(lease::exclusive(data_).has_value()); }
  // Taken over the whole root, so it covers the home as well as the project folder beside it.
  const std::string before = fixture::tree_hash(root_);
  // A plain reset keeps the task worktrees, so only the erasing runs meet the grant.
  for (const Action action : {Action::reset_and_erase, Action::uninstall}) {
    SCOPED_TRACE(named_enum::to_string(action));
    EXPECT_EQ(refusal(profile_.clean_from(action, Installation::none())), texts::kUnexpectedEntry);
    EXPECT_EQ(fixture::tree_hash(root_), before);
  }
}

TEST_F(CleanTest, APlainResetKeepsTheHistoryAndTheWebViewData) {
  populate(outside_);
  auto done = profile_.clean_from(Action::reset, Installation::none());
  ASSERT_TRUE(done.has_value()) << done.error();

  // Some folders are kept only in part: app-updates/ stays while its preferences and staging go,
  // and git-lfs stays while node beside it goes.
  for (const char* kept :
       {"caldermoss.db", "objects/", "task-worktrees/", "upgrade-snapshots/", "preview-native/",
        "project-imports-native/", "browser-qa/profiles/", "mobile-qa/",
        "managed-tools/git-lfs/bin/git-lfs", "app-updates/", "setup-after-maintenance"})
    EXPECT_TRUE(has(kept)) << kept;
  // No erase-history.pending may remain after a plain reset, because the next plain reset would
  // refuse to run on account of it.
  for (const char* gone :
       {"browser-qa/state/", "mobile-qa/state/", "secret-vault/", "product-operations/",
        "provider-connections/", "project-previews/", "managed-tools/node/",
        "managed-tools/manifest.json", "app-updates/preferences.json", "app-updates/staging/",
        "maintenance.pending", "erase-history.pending"})
    EXPECT_FALSE(has(gone)) << gone;
  // This is the file populate() wrote under library[1], so the check also ties kWebViewPlace to
  // that index.
  EXPECT_TRUE(fs::exists(profile_.library[kWebViewPlace] / "LocalStorage" / "site.db"));
  EXPECT_FALSE(fs::exists(profile_.library[0]));
  // The database file stays but is edited in place: the recorded run survives while the table of
  // connections is emptied.
  EXPECT_EQ(fixture::column(data_ / "caldermoss.db", "SELECT count(*) FROM runs"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(fixture::column(data_ / "caldermoss.db", "SELECT count(*) FROM mcp_connections"),
            std::vector<std::string>{"0"});
}

TEST_F(CleanTest, AnUninstallRemovesEverythingButTheInstallationAndGitLfs) {
  populate(outside_);
  install();
  write_file(data_ / "managed-runtime" / "versions" / "1.0.0" / "bin" / "node", "node");
  write_file(data_ / "app-updates" / "transaction.json", "{}");
  fs::remove(data_ / "app-updates" / "transaction.json");

  auto done = profile_.clean_from(Action::uninstall, Installation::derive());
  ASSERT_TRUE(done.has_value()) << done.error();
  // The three folders are listed only because they lead to the kept file.
  EXPECT_EQ(listing(), (std::vector<std::string>{"managed-tools/", "managed-tools/git-lfs/",
                                                 "managed-tools/git-lfs/bin/",
                                                 "managed-tools/git-lfs/bin/git-lfs"}));
  EXPECT_TRUE(fs::exists(install_ / "bin" / "app"));  // the Trash is the caller's

  // Without Git LFS nothing is left at all, the data directory included.
  fs::remove_all(data_ / "managed-tools" / "git-lfs");
  // Runs on what the first uninstall left, now with an empty managed-tools folder. That folder,
  // the data directory and the lock files made for this very run all have to go.
  ASSERT_TRUE(profile_.clean_from(Action::uninstall, Installation::none()).has_value());
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(CleanTest, AnUninstallNeedsACompleteInstallationBeforeItRemovesAnything) {
  populate(outside_);
  install();
  // The application itself is still there, so a check that looked for it alone would let the
  // uninstall start.
  fs::remove(install_ / "bin" / "caldermoss-utility");
  { ASSERT_TRUE(lease::exclusive(data_).has_value()); }
  const std::string before = fixture::tree_hash(data_);
  EXPECT_EQ(refusal(profile_.clean_from(Action::uninstall, Installation::derive())),
            texts::kUnexpectedEntry);
  // A given installation that is a link is refused by its tree check.
  fs::create_directories(root_ / "real-install");
  fs::create_directory_symlink(root_ / "real-install", root_ / "linked-install");
  EXPECT_EQ(
      refusal(profile_.clean_from(Action::uninstall, Installation::at(root_ / "linked-install"))),
      texts::kUnexpectedEntry);
  EXPECT_EQ(fixture::tree_hash(data_), before);
}

TEST_F(CleanTest, ForeignOrUnsettledStateStopsEveryAction) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view refusal;
  };
  // Each arrange function spoils one thing in a freshly populated home, and the text beside it is
  // the refusal that every action must then give.
  const std::vector<Case> cases = {
      {"caches linked into the data directory",
       [&] {
         // The cache folder gives way to a link to the data directory, so a cleanup that followed
         // it would delete the data through another name.
         fs::remove_all(profile_.library[0]);
         fs::create_directory_symlink(data_, profile_.library[0]);
       },
       texts::kUnexpectedEntry},
      {"the parent of a place is a link",
       [&] {
         fs::create_directories(root_ / "elsewhere");
         // Creates the folders only down to the grandparent, since the name of the parent has to
         // be free for the link made next.
         fs::create_directories(profile_.library[3].parent_path().parent_path());
         fs::create_directory_symlink(root_ / "elsewhere", profile_.library[3].parent_path());
       },
       texts::kUnexpectedEntry},
      {"a browser test left state",
       [&] { write_file(data_ / "browser-qa" / "state" / "session.json", "{}"); },
       qa_shutdown::kTestNeedsCleanup},
      {"an update that cannot be judged",
       [&] { write_file(data_ / "app-updates" / "transaction.json", "{"); }, kUnfinishedUpdate},
      {"a Preview job that was never recovered",
       [&] {
         namespace registry = previews::docker_registry;
         // Only records the request and does nothing to settle it, so the job still counts as open
         // when the cleanup looks.
         ASSERT_TRUE(registry::request(registry::root_of(data_),
                                       {"1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d", kProject,
                                        "2e3d4c5b-6f7a-4b8c-9d0e-1f2a3b4c5d6e"}));
       },
       kUnsettledPreview},
      {"a Preview job directory that cannot be read",
       [&] {
         // The owner can still read the folder; the added group permission alone makes the cleanup
         // refuse it.
         fs::permissions(data_ / "preview-native", fs::perms::group_read, fs::perm_options::add);
       },
       kUnsettledPreview},
      {"guarded imports that cannot be read",
       [&] {
         fs::permissions(data_ / "project-imports-native" / "processes", fs::perms::group_read,
                         fs::perm_options::add);
       },
       kUnsettledTask},
      {"a workspace that is relative",
       [&] { fixture::grant_workspace(data_ / "caldermoss.db", "projects/garden"); },
       texts::kUnexpectedEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over for each case, so that the damage done by one cannot be the reason the next is
    // refused.
    fs::remove_all(home_);
    fs::create_directories(home_);
    populate(outside_);
    c.arrange();
    { ASSERT_TRUE(lease::exclusive(data_).has_value()); }
    const std::string before = fixture::tree_hash(home_);
    // All three actions run on the same tree before it is hashed again, so a change made by any of
    // them would show.
    for (const Action action : {Action::reset, Action::reset_and_erase, Action::uninstall}) {
      SCOPED_TRACE(named_enum::to_string(action));
      EXPECT_EQ(refusal(profile_.clean_from(action, Installation::none())), c.refusal);
    }
    EXPECT_EQ(fixture::tree_hash(home_), before);
  }
}

// A ~/.cache kept elsewhere through a link is cleaned where it leads; one that leads into the
// data directory's own folder would take the data directory with it, and is refused.
TEST_F(CleanTest, ALinkedCacheFolderIsCleanedWhereItLeads) {
  // Makes the link before the profile, because Profile::current resolves it: the places in the
  // result already name the folder the link leads to.
  auto profile_with_cache_at = [&](const fs::path& target) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    // The target may lie inside the home, so it can only be made after the home has been emptied.
    fs::create_directories(target);
    fs::create_directory_symlink(target, home_ / ".cache");
    Environment env;
    env.variable = [home = home_.string()](std::string_view name) -> std::optional<std::string> {
      return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
    };
    env.executable = install_ / "bin" / "app";
    return Profile::current(kId, env).value();
  };

  Profile linked = profile_with_cache_at(root_ / "big-disk" / "cache");
  fixture::populate(linked.data, outside_);
  write_file(linked.library[0] / "blob", "cache");
  ASSERT_TRUE(linked.clean_from(Action::reset, Installation::none()).has_value());
  // Only the application's own folder goes. The folder the link leads to stays, as other programs
  // may keep their caches in it.
  EXPECT_FALSE(fs::exists(root_ / "big-disk" / "cache" / std::string(kId)));
  EXPECT_TRUE(fs::is_directory(root_ / "big-disk" / "cache"));

  // With ~/.cache leading to ~/.local/share, the cache place ~/.cache/<id> resolves to
  // ~/.local/share/<id>, which is the data directory itself. The comparison below confirms this
  // before the refusal is tested.
  Profile into_data = profile_with_cache_at(home_ / ".local" / "share");
  fixture::populate(into_data.data, outside_);
  EXPECT_EQ(into_data.library[0], into_data.data);
  EXPECT_EQ(refusal(into_data.clean_from(Action::reset, Installation::none())),
            texts::kUnexpectedEntry);
  EXPECT_TRUE(fs::exists(into_data.data / "secret-vault"));
}

TEST_F(CleanTest, ARunningCopyKeepsMaintenanceOut) {
  populate(outside_);
  // Held until the test ends, so the exclusive lease that a cleanup needs cannot be had.
  auto running = lease::application(data_);
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ(refusal(profile_.clean_from(Action::reset, Installation::none())), texts::kSaving);
  EXPECT_TRUE(has("secret-vault/"));
}

TEST_F(CleanTest, OnlyAnErasingRunFinishesAnInterruptedErasure) {
  populate(outside_);
  write_file(data_ / "erase-history.pending", "1");
  fs::permissions(data_ / "erase-history.pending", fs::perms::owner_read | fs::perms::owner_write);
  // A plain reset keeps the history, so it cannot complete an erasure that was already begun; it
  // has to refuse and leave everything in place.
  EXPECT_EQ(refusal(profile_.clean_from(Action::reset, Installation::none())),
            kInterruptedDeletion);
  EXPECT_TRUE(has("secret-vault/"));
  ASSERT_TRUE(profile_.clean_from(Action::reset_and_erase, Installation::none()).has_value());
  EXPECT_EQ(listing(), fixture::after_erasing_reset());
}

// A cleanup killed at each of its steps in turn and run again: the second run always finishes
// it, and a tree outside the data directory that links point to from inside the targets is
// never touched.
TEST_F(CleanTest, AKillAtAnyStepIsFinishedByTheNextRun) {
  // The cleanup runs in a program of its own because the kill would otherwise end the test
  // process.
  const fs::path child = fs::path(CALDERMOSS_BIN_DIR) / "maintenance-cleanup-child";
  // With 0 the child runs to its end and prints how many steps it took; with a number from 1 up it
  // is killed at that step.
  auto run_child = [&](long stop_at) {
    process::LaunchOptions options;
    options.executable = child;
    options.argv = {child.string(), home_.string(), "reset_and_erase", std::to_string(stop_at)};
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    process::RunLimits limits;
    // A child that hangs counts as a failure after a minute and does not block the suite.
    limits.time_limit = std::chrono::seconds(60);
    auto ran = process::run(std::move(options), limits);
    EXPECT_TRUE(ran.has_value());
    return ran ? *ran : process::RunResult{};
  };
  const fs::path decoy = root_ / "decoy";
  write_file(decoy / "keep.txt", "mine");
  write_file(decoy / "deep" / "keep.bin", "also mine");
  const std::string decoy_hash = fixture::tree_hash(decoy);
  // Rebuilds the home and puts a link to the decoy inside several of the targets. Removal has to
  // delete the links themselves; following one would change the decoy's hash.
  auto arrange = [&] {
    fs::remove_all(home_);
    fs::create_directories(home_);
    populate(outside_);
    fs::create_directory_symlink(decoy, data_ / "objects" / "projects" / kProject / "linked");
    fs::create_directory_symlink(decoy, data_ / "task-worktrees" / kProject / "wt-1" / "linked");
    fs::create_directory_symlink(decoy, data_ / "managed-tools" / "node" / "linked");
    fs::create_directory_symlink(decoy, data_ / "preview-native" / "linked");
    fs::create_directory_symlink(decoy, profile_.library[0] / "linked");
  };

  arrange();
  const auto whole = run_child(0);
  ASSERT_EQ(whole.status.code, 0) << whole.stderr_text;
  // The count from the complete run sets the range of the loop below. A run of 20 steps, for
  // example, gives 20 rounds, with kills at steps 1 to 20.
  const long steps = std::stol(whole.stdout_text);
  EXPECT_EQ(listing(), fixture::after_erasing_reset());
  // Guards against an empty proof: with a count of 0 the loop would not run and the test would
  // pass without a single kill.
  ASSERT_GE(steps, 20);

  for (long stop_at = 1; stop_at <= steps; ++stop_at) {
    const std::string when = "killed at step " + std::to_string(stop_at);
    arrange();
    const auto killed = run_child(stop_at);
    // Confirms that the child really got as far as this step; one that finished earlier would end
    // with an exit code and no signal.
    ASSERT_EQ(killed.status.signal, SIGKILL) << when << ": " << killed.stderr_text;
    // Works on the tree just as the killed child left it, so there must be no arrange() between
    // the two runs.
    const auto rerun = run_child(0);
    ASSERT_EQ(rerun.status.code, 0) << when << ": " << rerun.stderr_text;
    EXPECT_EQ(listing(), fixture::after_erasing_reset()) << when;
    EXPECT_EQ(fixture::tree_hash(decoy), decoy_hash) << when;
  }
}

}  // namespace
}  // namespace caldermoss::maintenance::plan
