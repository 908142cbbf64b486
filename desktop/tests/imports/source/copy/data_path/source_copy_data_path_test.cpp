// A granted copy run by the copy worker on the acquisition: the approved files of a local folder
// become a new project with one commit, reported once, and the folder is left as it was.

#include "imports/source/copy/data_path/source_copy_data_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../worker/copy_fixture.hpp"
#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/manager/dispatch/dispatch.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_data_path {
namespace {

namespace fs = std::filesystem;
namespace dispatch = source_copy_manager::dispatch;
using file_access::FileIdentity;
using source_copy_acquire::ApprovalReceipt;
using source_copy_acquire::FileListing;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_inventory::NativeEntry;
using ordered = nlohmann::ordered_json;

// receipt() and grant() both use this id, so the review and the grant agree unless a test changes
// one of them.
const std::string kReview = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";

// Kind, mode, size, inode, times and content of everything below `root`.
std::string tree_checksum(const fs::path& root) {
  std::ostringstream out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto identity = FileIdentity::at(it->path()).value();
    out << fs::relative(it->path(), root).string() << ' ' << identity.mode << ' ' << identity.bytes
        << ' ' << identity.inode << ' ' << identity.modified.seconds << '.'
        << identity.modified.nanoseconds << ' ' << identity.changed.seconds << '.'
        << identity.changed.nanoseconds << ' ';
    // The source here holds only regular files, so links need no branch of their own. Directories
    // add just their identity.
    if (identity.is_regular())
      out << digest::sha256_hex(test_support::read_file(it->path())).value();
    out << '\n';
  }
  return out.str();
}

// A folder review whose approval took some of its files, kept in the import's entry.
class FolderReview final : public CopyableReview {
 public:
  // Both value() calls throw if the stored source or the runtime cannot be read, so a broken setup
  // fails here and not in the middle of a copy.
  FolderReview(fs::path root, const git_fixture::RuntimeTree& tree) : root_(std::move(root)) {
    source_ = source_types::StoredSourceForm::read(copy_fixture::stored_source()).value();
    runtime_ = source_import_runtime::NativeImportRuntime::capture_paths(
                   tree.root(), tree.git(), tree.gh(), {tree.library()})
                   .value();
  }

  // Records the file as it is now, in the two forms the copy needs: an inventory entry that
  // verify_source() checks against the disk later, and the Git blob expected in the new project. A
  // file edited after this call no longer matches.
  void approve(const std::string& path) {
    NativeEntry entry;
    entry.path = path;
    entry.kind = source_inventory::EntryKind::file;
    entry.identity = FileIdentity::at(root_ / path).value();
    const std::string content = test_support::read_file(root_ / path);
    entry.content_sha256 = digest::sha256_hex(content).value();
    entries_.push_back(entry);
    approved_.insert(path);
    // hash-object without -w only computes the id and stores nothing. It runs in the parent folder
    // with a full path because the source is not a repository, and substr drops the newline after
    // the 40 digits.
    const std::string blob =
        git_fixture::git(root_.parent_path(), {"hash-object", (root_ / path).string()});
    // The mode is fixed to a regular, non-executable file, so an executable one would need another
    // value here.
    expected_[path] = {blob.substr(0, 40), 0100644, content.size()};
  }

  bool process_idle() override { return true; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override { return {}; }
  bool approved() const override { return true; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override {
    return std::nullopt;
  }

  const source_types::StoredSource& stored_source() const override { return source_; }
  std::optional<ApprovalReceipt> receipt() const override {
    return ApprovalReceipt{kReview, std::string(64, 'e')};
  }
  std::optional<fs::path> boundary_root() const override { return root_; }
  // With no Git facts the source is treated as a plain folder, and the test below finds
  // local_folder in the report.
  const source_copy_git::CopyGitFacts* git_facts() const override { return nullptr; }
  std::optional<std::string> git_metadata() const override { return std::nullopt; }
  std::optional<std::string> github_publishing() const override { return std::nullopt; }
  std::span<const NativeEntry> changed_entries() const override { return entries_; }
  const std::set<std::string>& approved_paths() const override { return approved_; }
  std::expected<FileListing, SourceFault> expected_files(const InspectionControl&) const override {
    return expected_;
  }
  // Opens the root anew, then checks the entries below it in the order of their approval and
  // returns the first fault. With nothing approved it succeeds once the root opens. The flag is
  // ignored.
  std::expected<void, SourceFault> verify_source(bool, const InspectionControl& control) override {
    auto root = held_root();
    if (!root)
      return std::unexpected(root.error());
    for (const auto& entry : entries_) {
      if (auto verified = entry.verify(*root, true, control); !verified)
        return verified;
    }
    return {};
  }
  std::expected<file_access::SourceDirectory, SourceFault> held_root() override {
    return file_access::SourceDirectory::open_matching(root_, file_access::identities_equal);
  }
  const source_import_runtime::NativeImportRuntime& runtime() const override { return runtime_; }
  source_git_process::GitProcess& git_process() override { return process_; }
  void replace_scratch(file_access::SourceDirectory scratch) override {
    // emplace() destroys the directory held before, so at most one scratch is kept at a time.
    scratch_.emplace(std::move(scratch));
  }

 private:
  fs::path root_;
  source_types::StoredSource source_;
  std::vector<NativeEntry> entries_;
  std::set<std::string> approved_;
  FileListing expected_;
  source_import_runtime::NativeImportRuntime runtime_;
  source_git_process::GitProcess process_;
  std::optional<file_access::SourceDirectory> scratch_;
};

// A holding that is no acquisition review.
class BareHolding final : public source_copy_manager::ReviewHolding {
 public:
  // Idle and approved, so it passes as a finished review. What it lacks is the CopyableReview
  // interface, which leaves that as the reason for the failure in the test that uses it.
  bool process_idle() override { return true; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override { return {}; }
  bool approved() const override { return true; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override {
    return std::nullopt;
  }
};

// Builds one scripted answer. The result is wrapped as {"ok":true,"result":...} and dumped to
// text, because the raw field carries the response body as a string.
ordered route(const std::string& path, const ordered& result) {
  return {{"method", "POST"},
          {"path", "/project-imports/workflow/" + path},
          {"status", 200},
          {"raw", ordered{{"ok", true}, {"result", result}}.dump()}};
}

class CopyDataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent has to be connected before services_ is filled in below, since that takes its
    // runtime and supervisor.
    ASSERT_TRUE(agent_.start_connected());
    base_ = fs::canonical(dir_.path());
    source_ = base_ / "source";
    projects_ = base_ / "projects";
    fs::create_directories(source_);
    test_support::write_file(source_ / "a.txt", "a\n");
    test_support::write_file(source_ / ".env", "TOKEN=secret\n");
    fs::create_directories(projects_);
    ::chmod(projects_.c_str(), 0700);
    services_ = {agent_.runtime(), agent_.supervisor(), data_, std::chrono::seconds(5)};
  }

  fs::path project() const { return projects_ / "app"; }
  fs::path operation_dir() const {
    return projects_ / (std::string(".caldermoss-copy-") + copy_fixture::kOperation + ".pending");
  }

  // Adapts the shared grant to this fixture: the review reference has to equal the one in
  // FolderReview::receipt().
  ordered grant() const {
    ordered out = copy_fixture::grant(project());
    out["reviewRef"] = kReview;
    out["plan"]["phase"] = "copying";
    return out;
  }

  // Hands the review over to the import's entry, where the copy looks for it. Call it before
  // run().
  void hold(std::unique_ptr<source_copy_manager::ReviewHolding> review) {
    auto entry = *service_.entry(copy_fixture::kImport);
    entry->review.value = std::move(review);
  }

  // Tells whether the copy was scheduled and its task ended within 60 seconds, not whether the
  // copy succeeded. A failed copy returns true as well, so the outcome has to be read from
  // reports().
  bool run(bool recovery = false) {
    auto task = dispatch::schedule_copy(service_, services_,
                                        {copy_fixture::kImport, copy_fixture::kOperation,
                                         agent_.supervisor()->generation(), false, recovery});
    if (!task)
      return false;
    return task
        ->wait(
            async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(60)))
        .has_value();
  }

  // The copy-complete bodies the agent service received.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(agent_.dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a malformed line into a value that is not an object, and
      // the check below skips it.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() ||
          entry.value("path", "") != "/project-imports/workflow/copy-complete")
        continue;
      // The log may hold the body as JSON text or as a value already parsed. Both end up as the
      // same kind of object.
      out.push_back(entry["body"].is_string()
                        ? nlohmann::json::parse(entry["body"].get<std::string>())
                        : entry["body"]);
    }
    return out;
  }

  sidecar::testing::ScriptedAgentService agent_;
  test_support::TempDir dir_;
  test_support::TempDir data_dir_;
  fs::path base_, source_, projects_;
  git_fixture::RuntimeTree runtime_tree_;
  // The function captures `this` and reads runtime_tree_ when it is called, so it may only run
  // while the fixture is alive.
  std::shared_ptr<const source_copy_worker::CopyDataPath> data_ =
      std::make_shared<const source_copy_worker::CopyDataPath>(copy_data_path([this] {
        return source_import_runtime::NativeImportRuntime::capture_paths(
            runtime_tree_.root(), runtime_tree_.git(), runtime_tree_.gh(),
            {runtime_tree_.library()});
      }));
  std::shared_ptr<source_registry::SourceSelections> selections_ =
      std::make_shared<source_registry::SourceSelections>(
          [] { return std::optional<std::string>(copy_fixture::kGeneration); });
  source_copy_manager::NativeCopyImports service_{selections_, data_dir_.path() / "copy"};
  dispatch::CopyServices services_;
};

// Runs the worker from claim to report. No settlement route is scripted, because a copy that
// succeeds goes straight to copy-complete.
TEST_F(CopyDataPathTest, ApprovedFolderBecomesAProjectReportedOnce) {
  agent_.routes(
      ordered::array({route("copy-claim", grant()), route("copy-complete", {{"accepted", true}})})
          .dump());
  auto review = std::make_unique<FolderReview>(source_, runtime_tree_);
  review->approve("a.txt");
  hold(std::move(review));
  const std::string before = tree_checksum(source_);

  ASSERT_TRUE(run());

  EXPECT_EQ(test_support::read_file(project() / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(git_fixture::git(project(), {"log", "--format=%s"}),
            "Capture imported project content\n");
  EXPECT_EQ(test_support::read_file(project() / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project() / ".env"));
  EXPECT_TRUE(fs::is_regular_file(project() / ".git/caldermoss-import-copy.json"));
  EXPECT_EQ(tree_checksum(source_), before);

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0]["error"].is_null());
  EXPECT_EQ(sent[0]["source"]["kind"], "owned_import_copy");
  EXPECT_EQ(sent[0]["source"]["sourceKind"], "local_folder");
  // The reported baseline is compared with the HEAD of the project on disk, so the report must
  // describe the commit that was really made.
  EXPECT_EQ(sent[0]["source"]["baselineSha"],
            git_fixture::git(project(), {"rev-parse", "HEAD"}).substr(0, 40));
  // The accepted copy ends the import's native state.
  EXPECT_FALSE(source_copy_lifecycle::existing_entry(service_, copy_fixture::kImport).has_value());
}

// The grant is valid, but the held object cannot supply files. The worker must still report once,
// after settling, and remove what it made.
TEST_F(CopyDataPathTest, HoldingThatIsNoApprovedReviewFailsAndLeavesNothing) {
  agent_.routes(ordered::array({route("copy-claim", grant()),
                                route("copy-settlement", {{"shutdownConfirmed", true}}),
                                route("copy-complete", {{"accepted", true}})})
                    .dump());
  hold(std::make_unique<BareHolding>());
  const std::string before = tree_checksum(source_);

  ASSERT_TRUE(run());

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"]["code"], "dependency_unavailable");
  EXPECT_FALSE(fs::exists(project()));
  // Checked along with the project, because a half-finished copy would be found in this directory.
  EXPECT_FALSE(fs::exists(operation_dir()));
  EXPECT_EQ(tree_checksum(source_), before);
}

TEST_F(CopyDataPathTest, ARecoveryPromotesTheCompletedCopyOnlyWhileItStillValidates) {
  ordered recovered = grant();
  recovered["recovery"] = true;
  // Limits a route to n uses. The first claim gets the plain grant, and later claims fall through
  // to the route with recovery set.
  const auto times = [](ordered r, int n) {
    r["times"] = n;
    return r;
  };
  // The copy, then two recoveries of it; the failed one reads its grant again before settling.
  agent_.routes(
      ordered::array({times(route("copy-claim", grant()), 1), route("copy-claim", recovered),
                      route("copy-settlement", {{"shutdownConfirmed", true}}),
                      route("copy-complete", {{"accepted", true}})})
          .dump());
  auto review = std::make_unique<FolderReview>(source_, runtime_tree_);
  review->approve("a.txt");
  hold(std::move(review));
  ASSERT_TRUE(run());
  ASSERT_EQ(reports().size(), 1u);
  const auto copied = reports()[0]["source"];

  // The first run ended the import's native state and its review with it, so this recovery has
  // only the finished copy on disk to work from.
  ASSERT_TRUE(run(true));
  auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1]["error"].is_null()) << sent[1].dump();
  // An equal record shows that the finished copy was reported again and not made a second time,
  // which would have changed identities in it.
  EXPECT_EQ(sent[1]["source"], copied);
  // The validation's workspace was made below the private root, owner-only, and is gone.
  const fs::path root = data_dir_.path() / "copy";
  // The mask leaves only the nine permission bits, so owner_all means that group and others have
  // no access at all.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(root));

  // Changed since it was completed: reported as it is, and kept for the service to decide.
  test_support::write_file(project() / "a.txt", "edited\n");
  // True again although the validation fails: the task ended and the fault is in the third report.
  ASSERT_TRUE(run(true));
  sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[2]["source"].is_null());
  EXPECT_EQ(sent[2]["error"]["message"],
            "Git attributes change the reviewed file bytes. Resolve these attributes before "
            "importing.");
  // False because the edited project stays on disk. Reporting true would tell the service that
  // nothing is left.
  EXPECT_EQ(sent[2]["cleanupConfirmed"], false);
  EXPECT_EQ(test_support::read_file(project() / "a.txt"), "edited\n");
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_data_path
