/*
 * Builds guard directories of native import runs in a temporary data folder and checks which runs
 * a cleanup scan reports from them. A GuardSpec says how one guard differs from a settled task
 * guard, Root::guard() turns it into a guard directory with its binding record, and scan() runs
 * recover_scoped() over the result for kProject. A run is reported once its guards are all settled
 * and agree on the workspace, while malformed evidence fails the scan as a whole. The last tests
 * go through recover_task_owners(), which turns failures into fixed texts, and
 * recover_stopped_payloads().
 */
#include "imports/process/task_cleanup/process_task_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::process_task_cleanup {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using source_guard::GuardBinding;
using source_guard::GuardDirectory;

const std::string kProject = "aa1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kOtherProject = "aa1c2d3e-4b5a-4c6d-8e7f-000000000002";
const std::string kTask = "bb1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kOtherTask = "bb1c2d3e-4b5a-4c6d-8e7f-000000000002";
const std::string kWorktree = "cc1c2d3e-4b5a-4c6d-8e7f-000000000001";
const std::string kGeneration = "4b1c2d3e-4b5a-4c6d-8e7f-000000000006";
const std::string kNewGeneration = "4b1c2d3e-4b5a-4c6d-8e7f-000000000007";

// A reference whose last digits are `n`, under a prefix that keeps kinds apart.
std::string ref(const char* prefix, int n) {
  // Twelve digits and the terminating zero fill the buffer exactly. With a two-character prefix
  // the first group gets its eight characters: ref("11", 1) gives
  // 111c2d3e-4b5a-4c6d-8e7f-000000000001.
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string(prefix) + "1c2d3e-4b5a-4c6d-8e7f-" + tail;
}

source_guard::NativeImportRuntime runtime() {
  // The result is dereferenced without a check, so the text has to stay one that read() accepts.
  return *source_guard::NativeImportRuntime::read(
      R"({"root":"/r","git":"g","gh":"h","gitExec":"e","helpers":[],"ca":null,)"
      R"("libraries":[],"libraryPaths":[],"binaries":[],"binaryPaths":[]})");
}

// The defaults describe a settled task guard of run-1 in kProject. Tests name only what they
// change, and designated initializers must follow the order of declaration, so moving a field can
// stop a test from compiling.
struct GuardSpec {
  std::string run = "run-1";
  std::string project = kProject;
  std::string task = kTask;
  // Guards share this import unless a test says otherwise, which is what lets one unreadable
  // binding affect another run.
  std::string import_ref = ref("11", 1);
  std::string kind = "task_provider";
  std::string generation = kGeneration;
  // Goes into the workspace identity of the binding. Two guards of one run with different values
  // disagree on their workspace.
  std::string device = "7";
  bool settled = true;
  // When false, process-binding.json is not written, so the guard exists but nothing in it names
  // its run.
  bool binding_file = true;
  // When true, the guard is created with a fixed boot id in place of the default reader.
  bool earlier_boot = false;
  std::optional<std::string> workspace = std::nullopt;  // default: the task worktree
};

class Root {
 public:
  // Makes the data folder but not processes(), so a test that adds no guard scans a root that is
  // missing.
  Root() { fs::create_directories(data_); }

  fs::path processes() const { return data_ / "project-imports-native" / "processes"; }
  fs::path data() const { return data_; }

  // One guard of a finished (or unsettled) run; returns its job reference.
  std::string guard(const GuardSpec& spec) {
    // Counted up before use, so the first guard gets number 1. The number keeps the job, attempt,
    // operation and marker references of guards in one Root apart.
    ++count_;
    GuardBinding b;
    b.jobRef = ref("0b", count_);
    b.importRef = spec.import_ref;
    b.sourceRevision = 1;
    b.attemptId = ref("2b", count_);
    b.effectOperationId = ref("3b", count_);
    b.effectRevision = 1;
    b.nativeGeneration = spec.generation;
    b.sidecarGeneration = ref("5b", 1);
    b.fence = 1;
    b.processGrant.nonce = test_support::process_nonce();
    b.processGrant.markerRef = ref("6f", count_);
    // Only the parent is made here. The processes directory itself is left to
    // GuardDirectory::create().
    if (!fs::exists(processes().parent_path()))
      fs::create_directories(processes().parent_path());
    source_guard::BootReader boot;
    if (spec.earlier_boot) {
      boot = [] {
        return std::expected<std::string, SourceFault>("11111111-2222-4333-8444-555555555555");
      };
    }
    auto made = GuardDirectory::create(processes(), b, runtime(), boot);
    EXPECT_TRUE(made);
    const std::string workspace =
        spec.workspace.value_or((data_ / "task-worktrees" / spec.project / kWorktree).string());
    nlohmann::ordered_json target;
    if (spec.kind == "task_provider") {
      target = {{"kind", "task_provider"},
                {"provider", "codex_cli"},
                {"taskId", spec.task},
                {"runId", spec.run},
                {"worktreeId", kWorktree},
                {"branch", nullptr},
                {"workspace",
                 {{"path", workspace},
                  {"identity", {{"deviceId", spec.device}, {"fileId", "9"}}},
                  {"revision", std::string(40, 'a')},
                  {"cwd", "."}}}};
    } else {
      target = {{"kind", "preview"},
                {"configurationDigest", nullptr},
                {"previewId", ref("7c", count_)},
                {"sessionRef", ref("8c", count_)},
                {"workspace",
                 {{"path", workspace},
                  {"identity", {{"deviceId", spec.device}, {"fileId", "9"}}},
                  {"revision", std::string(40, 'a')},
                  {"cwd", "."}}}};
    }
    // The references are copied from the binding the guard was created with, so record and guard
    // agree. In these brace lists a list of pairs that start with a string becomes an object,
    // which is why an object with a single member still needs its double braces.
    nlohmann::ordered_json bound = {
        {"authority", {{"projectEnvironment", {{"projectId", spec.project}}}}},
        {"importRef", b.importRef},
        {"jobRef", b.jobRef},
        {"nativeGeneration", b.nativeGeneration},
        {"sidecarGeneration", b.sidecarGeneration},
        {"target", target}};
    if (spec.binding_file) {
      EXPECT_TRUE(records::write_record_bytes(made->path(), "process-binding.json", bound.dump()));
    }
    // Without this step the guard stays unsettled, and its run must not be reported.
    if (spec.settled) {
      EXPECT_TRUE(made->finish_stopped());
    }
    return b.jobRef;
  }

 private:
  // Must stay above data_, whose initializer reads the path of this directory.
  test_support::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  int count_ = 0;
};

std::expected<std::vector<TaskProcessSettlement>, SourceFault> scan(
    const Root& root, std::optional<std::string> task = {}, std::optional<std::string> run = {},
    std::optional<std::string> generation = {}) {
  // The two functions order their filters differently: scan() takes task, run, generation, but
  // recover_scoped() takes task, generation, run. All three are optional strings, so a swap would
  // still compile.
  return recover_scoped(root.processes(), kProject, task, generation, run);
}

TEST(RecoverScoped, ReportsARunOnlyWhenEveryOneOfItsGuardsIsSettled) {
  Root root;
  const auto first = root.guard({});
  const auto second = root.guard({});
  root.guard({.run = "run-2"});
  // One unsettled guard is enough to hold back run-2, although its other guard is settled.
  root.guard({.run = "run-2", .settled = false});
  // Skipped: another project's run, a preview of this project, a directory that names no guard.
  root.guard({.run = "run-3", .project = kOtherProject});
  root.guard({.kind = "preview"});
  fs::create_directories(root.processes() / "claims");

  auto found = scan(root);
  ASSERT_TRUE(found) << source_fault::json_name(found.error().kind());
  ASSERT_EQ(found->size(), 1u);
  const auto& record = found->front();
  EXPECT_EQ(record.runId, "run-1");
  EXPECT_EQ(record.taskId, kTask);
  EXPECT_EQ(record.worktreeId, kWorktree);
  EXPECT_EQ(record.workspacePath, (root.data() / "task-worktrees" / kProject / kWorktree).string());
  EXPECT_EQ(record.deviceId, "7");
  EXPECT_EQ(record.fileId, "9");
  // Compared as sets, so the order in which the scan meets the guards does not matter.
  EXPECT_EQ(std::set<std::string>(record.jobRefs.begin(), record.jobRefs.end()),
            (std::set<std::string>{first, second}));
  EXPECT_EQ(record.to_json().dump().substr(0, 9), R"({"runId":)");
}

TEST(RecoverScoped, GuardsThatDisagreeOnTheWorkspaceLeaveTheRunOut) {
  Root root;
  root.guard({});
  // Same run and same path as the first guard, but device 8 against 7. The scan still succeeds; it
  // just reports nothing for the run.
  root.guard({.device = "8"});
  auto found = scan(root);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(RecoverScoped, AnUnreadableBindingHidesEveryRunOfItsImport) {
  Root root;
  root.guard({});
  // Without its binding this guard could belong to any run of its import. So run-1, which shares
  // the import, is held back as well, and only run-3 under another import is reported.
  root.guard({.run = "run-2", .binding_file = false});
  root.guard({.run = "run-3", .import_ref = ref("11", 2)});
  auto found = scan(root);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().runId, "run-3");
}

TEST(RecoverScoped, FiltersByTaskAndRunAsGiven) {
  Root root;
  root.guard({});
  root.guard({.run = "run-2", .task = kOtherTask});
  auto by_task = scan(root, kOtherTask);
  ASSERT_TRUE(by_task);
  ASSERT_EQ(by_task->size(), 1u);
  EXPECT_EQ(by_task->front().runId, "run-2");
  auto by_run = scan(root, {}, "run-1");
  ASSERT_TRUE(by_run);
  ASSERT_EQ(by_run->size(), 1u);
  EXPECT_EQ(by_run->front().taskId, kTask);
  // A run filter is compared, not checked.
  auto odd = scan(root, {}, std::string("\t"));
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
}

TEST(RecoverScoped, BrokenEvidenceFailsTheWholeScan) {
  struct Case {
    const char* name;
    std::function<void(Root&)> setup;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"a file named like a guard",
       [](Root& r) {
         // A proper guard comes first so that the processes directory exists; the stream would not
         // create it for the stray file.
         r.guard({});
         std::ofstream(r.processes() / ref("6f", 99)) << "x";
       },
       Kind::UnsafePath},
      {"a workspace outside the task worktrees",
       [](Root& r) { r.guard({.workspace = std::string("/tmp/elsewhere")}); }, Kind::UnsafePath},
      {"a run id with a control character", [](Root& r) { r.guard({.run = "run\x7f"}); },
       Kind::EvidenceIncomplete},
      {"a task that is not a reference", [](Root& r) { r.guard({.task = "task"}); },
       Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    // A new Root for each case, so the broken evidence of one cannot decide the result of the
    // next.
    Root root;
    c.setup(root);
    auto found = scan(root);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().kind(), c.expected) << c.name;
  }
}

// The data folder this process holds moved aside and a copy of it put at its path, with a file
// named like a guard added to the copy: a cleanup reads the guards the folder held has, and what
// was added at the path is not among them.
TEST(HeldDataFolder, ACleanupReadsTheGuardsOfTheFolderHeld) {
  Root root;
  root.guard({});
  const fs::path data = fs::canonical(root.data());
  // The descriptor is opened before the rename and keeps referring to the same directory after it
  // has moved.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  const fs::path aside = data.parent_path() / "aside";
  fs::rename(data, aside);
  fs::copy(aside, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The copy holds the same guard, so the stray file is what tells the two folders apart. Read
  // through the path, it would fail the scan with UnsafePath, as in the broken evidence cases.
  std::ofstream(root.processes() / ref("6f", 99)) << "x";

  const auto found = scan(root);
  ASSERT_TRUE(found) << source_fault::json_name(found.error().kind());
  EXPECT_EQ(found->size(), 1u);
}

TEST(RecoverScoped, ChecksItsScopeBeforeTheRootAndTakesAMissingRootAsEmpty) {
  Root root;
  auto missing = scan(root);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  fs::create_directories(root.processes().parent_path());
  // A regular file at the root would give UnsafePath, as the last scan here shows. The bad task
  // and project give EvidenceIncomplete instead, which proves that the scope is checked first.
  std::ofstream(root.processes()) << "not a directory";
  auto bad_task = recover_scoped(root.processes(), kProject, "task", {}, {});
  ASSERT_FALSE(bad_task);
  EXPECT_EQ(bad_task.error().kind(), Kind::EvidenceIncomplete);
  auto bad_project = recover_scoped(root.processes(), "project", {}, {}, {});
  ASSERT_FALSE(bad_project);
  EXPECT_EQ(bad_project.error().kind(), Kind::EvidenceIncomplete);
  auto not_a_directory = scan(root);
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().kind(), Kind::UnsafePath);
}

TEST(RecoverScoped, AGuardOfAnEarlierGenerationIsRecoveredOnlyWhenAsked) {
  Root root;
  // Left by a run of an earlier boot whose application is gone.
  root.guard({.settled = false, .earlier_boot = true});
  auto as_is = scan(root);
  ASSERT_TRUE(as_is);
  EXPECT_TRUE(as_is->empty());
  // Same generation: read as it is.
  auto current = scan(root, {}, {}, kGeneration);
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->empty());
  // This generation differs from the one in the guard, so the unsettled guard is recovered first
  // and its run then counts as settled.
  auto recovered = scan(root, {}, {}, kNewGeneration);
  ASSERT_TRUE(recovered) << source_fault::json_name(recovered.error().kind());
  EXPECT_EQ(recovered->size(), 1u);
}

TEST(RecoverTaskOwners, MapsEveryFailureToItsText) {
  Root root;
  // The malformed task makes a scan of this root fail, which is the failure behind
  // kCleanupUnverified below.
  root.guard({.task = "task"});
  std::mutex lock;
  ScopedOwners owners{root.processes(), &lock,
                      [] { return std::expected<std::string, SourceFault>(kGeneration); }};
  // Owners with nothing set give an empty list and no error.
  EXPECT_EQ(recover_task_owners(ScopedOwners{}, kProject, {}, {}, true).value().size(), 0u);
  EXPECT_EQ(recover_task_owners(owners, kProject, {}, {}, false).error(), kCleanupUnverified);
  ScopedOwners no_generation{root.processes(), &lock, [] {
                               return std::expected<std::string, SourceFault>(
                                   std::unexpected(SourceFault(Kind::DependencyUnavailable)));
                             }};
  // The root still holds the malformed task, yet the text is the one for the failed generation, so
  // that failure is reported first.
  EXPECT_EQ(recover_task_owners(no_generation, kProject, {}, {}, true).error(),
            kCleanupUnavailable);
  EXPECT_EQ(
      recover_task_owners(ScopedOwners{root.processes(), nullptr, {}}, kProject, {}, {}, false)
          .error(),
      kCleanupUnchecked);
}

TEST(RecoverStoppedPayloads, SweepsStoppedGuardsAndTakesAMissingRootAsDone) {
  Root root;
  std::mutex lock;
  EXPECT_TRUE(recover_stopped_payloads(root.processes(), lock));
  // An unsettled guard does not make the sweep fail.
  root.guard({.settled = false});
  EXPECT_TRUE(recover_stopped_payloads(root.processes(), lock));
}

}  // namespace
}  // namespace caldermoss::imports::process_task_cleanup
