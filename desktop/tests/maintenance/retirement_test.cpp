/*
 * Checks that retiring a job directory removes it together with its bookkeeping paths, and never
 * reaches through the links inside it. A test lays out data, local and decoy folders, lets
 * Ledger::plan name the target, and where the removal itself matters consumes the ledger with
 * finish(). The pending-erasure marker decides whether leftovers of an interrupted run are resumed
 * or refused, so tests set and remove it around plan. Tree digests taken before and after show
 * that bystanders did not change. The last test runs the whole sequence in a child process that
 * kills itself at a chosen step.
 */
#include "maintenance/retirement/retirement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "maintenance/erase/erase.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using retirement::Ledger;
using test_support::read_file;
using test_support::write_file;

// The one refusal expected here for anything that plan or identity does not accept.
const std::string kUnexpected(texts::kUnexpectedEntry);

// Names, kinds, link targets and contents of everything under `root`, as one digest.
std::string tree_hash(const fs::path& root) {
  std::vector<std::string> lines;
  // The iterator does not descend through directory links by default, so a link into the decoy
  // adds its target's path and not the decoy's contents.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path rel = fs::relative(entry.path(), root);
    // lstat describes a link itself. The mode holds both file type and permission bits, so a
    // changed permission alters the digest too.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string line = rel.string() + " " + std::to_string(st.st_mode);
    // Links must be tested first: is_regular_file() follows them, and a link to a file would
    // otherwise be recorded by that file's contents.
    if (entry.is_symlink())
      line += " -> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      line += " " + read_file(entry.path());
    lines.push_back(std::move(line));
  }
  // Directory iteration has no specified order; sorting gives equal trees equal digests.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& line : lines)
    all += line + "\n";
  return digest::sha256_hex(all).value();
}

class RetirementTest : public ::testing::Test {
 protected:
  // The decoy lies outside both folders and is reachable from a job directory only through links,
  // while "keep" sits right beside the targets. Between them they reveal a removal that follows
  // links or takes too much.
  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(local_);
    fs::create_directories(decoy_ / "nested");
    write_file(decoy_ / "nested" / "precious", "the user's");
    write_file(decoy_ / "top", "also theirs");
    write_file(data_ / "keep", "not a target");
  }

  // A job directory with some depth, and links from inside it to the decoy.
  void job_directory(const fs::path& at) {
    // Nested directories force the removal to work from the bottom up. One link names a directory
    // and the other a file, at different depths; following "to-decoy" would delete
    // "nested/precious".
    fs::create_directories(at / "jobs" / "a" / "b");
    write_file(at / "jobs" / "a" / "record.json", "{}");
    write_file(at / "jobs" / "a" / "b" / "log", "lines");
    fs::create_directory_symlink(decoy_, at / "jobs" / "a" / "to-decoy");
    fs::create_symlink(decoy_ / "top", at / "jobs" / "b-link");
  }

  // A failed ASSERT leaves only this helper, and the calling test carries on.
  void mark_erasure() { ASSERT_TRUE(mark(data_, kEraseHistoryPendingMarker).has_value()); }

  std::vector<fs::path> paths(const Ledger& l) const {
    return {l.live(), l.retiring(), l.record(), l.prepare()};
  }

  // Looks at the entry itself, so a dangling link still counts as present; fs::exists on the path
  // alone would follow it and report nothing there.
  static bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

  // Must stay first: the paths below are built from it during member initialisation.
  test_support::TempDir temp_;
  fs::path data_ = temp_.path() / "data";
  fs::path local_ = temp_.path() / "local";
  fs::path decoy_ = temp_.path() / "decoy";
};

TEST_F(RetirementTest, RetiresADirectoryAndLeavesNoneOfItsPaths) {
  job_directory(data_ / "preview-native");
  const std::string decoy = tree_hash(decoy_);
  mark_erasure();
  std::vector<fs::path> targets;
  auto ledger = Ledger::plan(data_, data_, "preview-native", targets);
  ASSERT_TRUE(ledger.has_value()) << ledger.error();
  EXPECT_EQ(targets, std::vector<fs::path>{data_ / "preview-native"});
  EXPECT_EQ(ledger->retiring(), data_ / ".preview-native.retiring");
  EXPECT_EQ(ledger->record(), data_ / ".preview-native.retirement");
  EXPECT_EQ(ledger->prepare(), data_ / ".preview-native.retirement.prepare");
  // Copied out beforehand, because finish() is called on an rvalue and uses the ledger up.
  const auto all = paths(*ledger);
  ASSERT_TRUE(std::move(*ledger).finish().has_value());
  for (const fs::path& p : all)
    EXPECT_FALSE(present(p)) << p;
  EXPECT_EQ(tree_hash(decoy_), decoy);
  EXPECT_EQ(read_file(data_ / "keep"), "not a target");
}

// The running copy's maintenance steps (a marker, a removal, the library's erasure, a retirement)
// act in the data folder it holds, wherever that folder went, and never in a folder put at its
// path.
TEST_F(RetirementTest, HeldDataFolderIsWhereMarksRemovalsAndRetirementsAct) {
  // Canonical, so the held path and the paths built from it share one spelling without links.
  const fs::path data = fs::canonical(data_);
  const fs::path aside = data.parent_path() / "aside";
  // An open directory descriptor stays with its directory through a rename, so the folder can
  // still be reached after its path has changed.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  // One maintenance step under test: arrange puts its entries into a given folder, run performs it
  // using the original path only, and check looks at the result in the folder actually held.
  struct Writer {
    std::string name;
    std::function<void(const fs::path& in)> arrange;
    std::function<void()> run;
    std::function<void(const fs::path& held)> check;
  };
  const std::vector<Writer> writers{
      {"mark", [](const fs::path&) {},
       [&] { ASSERT_TRUE(mark(data, kSetupAfterMaintenanceMarker).has_value()); },
       [](const fs::path& held) {
         EXPECT_EQ(read_file(held / kSetupAfterMaintenanceMarker), "1");
         // Taken away again so that the second round has to write the marker anew.
         fs::remove(held / kSetupAfterMaintenanceMarker);
       }},
      {"remove", [](const fs::path& in) { write_file(in / "old", "gone"); },
       [&] { ASSERT_TRUE(files::remove(data / "old").has_value()); },
       [](const fs::path& held) { EXPECT_FALSE(present(held / "old")); }},
      {"erase the library", [](const fs::path& in) { write_file(in / "caldermoss.db", "rows"); },
       [&] { ASSERT_TRUE(erase::database_files(data).has_value()); },
       [](const fs::path& held) { EXPECT_FALSE(present(held / "caldermoss.db")); }},
      {"retire", [&](const fs::path& in) { job_directory(in / "preview-native"); },
       [&] {
         // No erasure marker is set here: a live directory without leftovers is planned and
         // finished without one.
         std::vector<fs::path> targets;
         auto ledger = Ledger::plan(data, data, "preview-native", targets);
         ASSERT_TRUE(ledger.has_value()) << ledger.error();
         ASSERT_TRUE(std::move(*ledger).finish().has_value());
       },
       [](const fs::path& held) {
         for (const char* name :
              {"preview-native", ".preview-native.retiring", ".preview-native.retirement",
               ".preview-native.retirement.prepare"})
           EXPECT_FALSE(present(held / name)) << name;
       }},
  };
  // Runs twice. Each round uses up its entries, so arrange puts them back into the held folder
  // first.
  const auto run_all = [&] {
    for (const auto& writer : writers) {
      SCOPED_TRACE(writer.name);
      writer.arrange(aside);
      writer.run();
      writer.check(aside);
    }
  };

  // From here the original path names nothing, yet the steps are still given that path.
  fs::rename(data, aside);
  run_all();
  EXPECT_FALSE(present(data)) << "the folder was made again at its path";

  // Another folder at the path, holding entries of the same names: none of it is touched.
  fs::create_directory(data);
  for (const auto& writer : writers)
    writer.arrange(data);
  // Taken after the entries are in place and before any step runs, so a removal or a write by path
  // would change it.
  const std::string theirs = tree_hash(data);
  run_all();
  EXPECT_EQ(tree_hash(data), theirs) << "written by path, not in the folder held";
  // The "mark" step arranges nothing, so a marker found here could only have been written through
  // the path.
  EXPECT_FALSE(present(data / kSetupAfterMaintenanceMarker));
  EXPECT_EQ(read_file(aside / "keep"), "not a target");
}

TEST_F(RetirementTest, RecordsAreHonouredOnlyForTheirDirectoryDuringAnErasure) {
  // A record written for one directory, then the directory moved aside.
  job_directory(local_ / "project-imports-native");
  mark_erasure();
  {
    // This ledger goes out of scope unfinished. Planning alone leaves the directory where it is,
    // which the identity read below depends on.
    std::vector<fs::path> targets;
    auto ledger = Ledger::plan(data_, local_, "project-imports-native", targets);
    ASSERT_TRUE(ledger.has_value());
    const auto identity = retirement::identity(local_ / "project-imports-native").value();
    ASSERT_EQ(ledger->target(), identity);
  }
  // The live and retiring names lie together in the local folder while the record lies in the data
  // folder: plan's first argument is where the bookkeeping goes, its second where the job
  // directory is.
  const fs::path live = local_ / "project-imports-native";
  const fs::path retiring = local_ / ".project-imports-native.retiring";
  const fs::path record = data_ / ".project-imports-native.retirement";
  // Two layers are unwrapped: the result, then the optional that is empty when nothing is there.
  // It is read before the rename, while the live path still exists.
  const auto identity = *retirement::identity(live).value();
  write_file(record, runtime::repair_journal::compact_identity(identity));
  fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  // Leaves the state of a run stopped after the move: a record, a retiring directory and no live
  // one.
  fs::rename(live, retiring);

  std::vector<fs::path> targets;
  auto resumed = Ledger::plan(data_, local_, "project-imports-native", targets);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(targets, std::vector<fs::path>{retiring});

  // Without a pending erasure the same record is foreign.
  fs::remove(data_ / kEraseHistoryPendingMarker);
  // Emptied here and not again, so the last check covers all four refusals below.
  targets.clear();
  EXPECT_EQ(Ledger::plan(data_, local_, "project-imports-native", targets).error(), kUnexpected);
  // Put back so that the remaining refusals come from the directories and the record, not from a
  // missing marker.
  mark_erasure();

  // Another directory under the retiring name is refused and left where it is.
  fs::rename(retiring, temp_.path() / "aside");
  // The recorded directory was moved, not deleted, so it still exists and this new one cannot
  // share its identity.
  fs::create_directories(retiring / "other");
  EXPECT_EQ(Ledger::plan(data_, local_, "project-imports-native", targets).error(), kUnexpected);
  EXPECT_TRUE(fs::exists(retiring / "other"));

  // Both copies at once are refused, as is a retiring directory nobody recorded.
  fs::create_directories(live);
  EXPECT_EQ(Ledger::plan(data_, local_, "project-imports-native", targets).error(), kUnexpected);
  // The live directory is empty, so a plain remove is enough. With the record gone as well, only
  // the unrecorded retiring directory remains.
  fs::remove(live);
  fs::remove(record);
  EXPECT_EQ(Ledger::plan(data_, local_, "project-imports-native", targets).error(), kUnexpected);
  EXPECT_TRUE(targets.empty());
}

TEST_F(RetirementTest, AHalfWrittenRecordCountsOnlyAsOursDuringAnErasure) {
  job_directory(data_ / "preview-native");
  const fs::path prepare = data_ / ".preview-native.retirement.prepare";
  write_file(prepare, "{\"dev");  // cut off mid-write
  // Set explicitly so that the file's mode cannot be what causes the first refusal.
  fs::permissions(prepare, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<fs::path> targets;
  EXPECT_EQ(Ledger::plan(data_, data_, "preview-native", targets).error(), kUnexpected);

  mark_erasure();
  // With the marker now present, group read permission alone is enough for a refusal; restoring
  // the mode makes the same file acceptable.
  fs::permissions(prepare, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Ledger::plan(data_, data_, "preview-native", targets).error(), kUnexpected);
  fs::permissions(prepare, fs::perms::owner_read | fs::perms::owner_write);
  auto ledger = Ledger::plan(data_, data_, "preview-native", targets);
  ASSERT_TRUE(ledger.has_value()) << ledger.error();
  // The cut-off content does not block the work: the fragment goes along with the directory, and
  // no record stays behind.
  ASSERT_TRUE(std::move(*ledger).finish().has_value());
  EXPECT_FALSE(present(prepare));
  EXPECT_FALSE(present(data_ / "preview-native"));
  EXPECT_FALSE(present(data_ / ".preview-native.retirement"));
}

TEST_F(RetirementTest, IdentityOfWhatIsThere) {
  // Absence is a success with an empty optional, whereas a regular file or a link is an error,
  // even when the link leads to a directory.
  EXPECT_EQ(retirement::identity(data_ / "absent").value(), std::nullopt);
  EXPECT_TRUE(retirement::identity(data_).value().has_value());
  EXPECT_EQ(retirement::identity(data_ / "keep").error(), kUnexpected);
  fs::create_directory_symlink(decoy_, data_ / "link");
  EXPECT_EQ(retirement::identity(data_ / "link").error(), kUnexpected);
}

// The whole retirement of both job directories, killed at each of its steps in turn and run
// again: every time the second run finishes the work and the decoy linked from inside is intact.
TEST_F(RetirementTest, AKillAtAnyStepIsFinishedByTheNextRun) {
  const fs::path child = fs::path(CALDERMOSS_BIN_DIR) / "maintenance-retirement-child";
  // A separate process is needed because SIGKILL cannot be caught and would end the test program
  // itself. Both outputs are piped: one carries the step count, the other the reason for a
  // failure.
  auto run_child = [&](long stop_at) {
    process::LaunchOptions options;
    options.executable = child;
    options.argv = {child.string(), data_.string(), local_.string(), std::to_string(stop_at)};
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    process::RunLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    auto ran = process::run(std::move(options), limits);
    // EXPECT and a default result, since ASSERT cannot be used in a lambda that returns a value.
    EXPECT_TRUE(ran.has_value());
    return ran ? *ran : process::RunResult{};
  };
  auto arrange = [&] {
    // Clears whatever a killed run left, its marker included, so every round starts alike and the
    // step numbers keep their meaning. remove_all deletes links without following them, so the
    // decoy survives this too.
    for (const auto& entry : fs::directory_iterator(data_))
      fs::remove_all(entry.path());
    fs::remove_all(local_);
    fs::create_directories(local_);
    write_file(data_ / "keep", "not a target");
    job_directory(data_ / "preview-native");
    job_directory(local_ / "project-imports-native");
  };
  // The marker is among the paths that must be gone: the child removes it only after both
  // retirements have finished.
  auto finished = [&](const std::string& when) {
    for (const fs::path& p :
         {data_ / "preview-native", data_ / ".preview-native.retiring",
          data_ / ".preview-native.retirement", data_ / ".preview-native.retirement.prepare",
          local_ / "project-imports-native", local_ / ".project-imports-native.retiring",
          data_ / ".project-imports-native.retirement",
          data_ / ".project-imports-native.retirement.prepare",
          data_ / std::string(kEraseHistoryPendingMarker)})
      EXPECT_FALSE(present(p)) << when << ": " << p;
    EXPECT_EQ(read_file(data_ / "keep"), "not a target") << when;
  };

  // Hashed once and never rebuilt by arrange, so damage from any round would show in the
  // comparisons.
  const std::string decoy = tree_hash(decoy_);
  arrange();
  const auto whole = run_child(0);
  ASSERT_EQ(whole.status.code, 0) << whole.stderr_text;
  // A full run prints how many steps it passed, which sets the range of the loop: a count of 14
  // would give rounds 1 to 14.
  const long steps = std::stol(whole.stdout_text);
  ASSERT_GE(steps, 14);  // each retirement's durable steps, the marker and its removal
  finished("uninterrupted");

  for (long stop_at = 1; stop_at <= steps; ++stop_at) {
    arrange();
    const std::string when = "killed at step " + std::to_string(stop_at);
    const auto killed = run_child(stop_at);
    // Requires death by the signal, so a child that failed or finished early is not mistaken for
    // an interrupted one. In the last round it dies after the marker is removed, and the rerun
    // must succeed with nothing left to retire.
    ASSERT_EQ(killed.status.signal, SIGKILL) << when << ": " << killed.stderr_text;
    const auto rerun = run_child(0);
    ASSERT_EQ(rerun.status.code, 0) << when << ": " << rerun.stderr_text;
    finished(when);
    EXPECT_EQ(tree_hash(decoy_), decoy) << when;
  }
}

}  // namespace
}  // namespace caldermoss::maintenance
