/*
 * Runs acquire() for real on temporary folders and repositories, then checks the resulting
 * project, its marker under .git, the scratch directory and the kind of error that comes back. The
 * fixtures build on each other: AcquireTest prepares a source, a review and a matching grant,
 * ScratchRetirementTest adds a finished copy whose scratch can be retired, and ActivationTest adds
 * a service, a finish action and a reply so that the retirement runs as a background task. A copy
 * must be acquired before it can be retired, because retirement works from the record that
 * acquire() returned. The review classes for repositories feed the same path with Git facts
 * instead of a plain folder.
 */
#include "imports/source/copy/acquire/source_copy_acquire.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "digest/digest.hpp"
#include "folder_copy_fixture.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/scratch/activation/activation.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "imports/source/types/jobs/source_jobs_types.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_acquire {
namespace {

using namespace folder_copy_fixture;
using Kind = SourceFault::Kind;

// Every entry below `root` with its kind, mode, size, times and content: equal before and after
// means nothing in the folder was touched.
std::string tree_checksum(const fs::path& root) {
  // Entries appear in the order the iterator yields them, unsorted, and carry inodes and times.
  // The string therefore suits a before-and-after comparison of one tree, not a comparison of two
  // trees with equal content.
  std::ostringstream out;
  // The iterator does not follow directory links by default, so the fixture's link to /etc is
  // listed as one entry instead of pulling the whole of /etc into the checksum.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const auto identity = FileIdentity::at(path).value();
    out << fs::relative(path, root).string() << ' ' << identity.mode << ' ' << identity.bytes << ' '
        << identity.inode << ' ' << identity.modified.seconds << '.'
        << identity.modified.nanoseconds << ' ' << identity.changed.seconds << '.'
        << identity.changed.nanoseconds << ' ';
    // A link adds its target text and a regular file the hash of its bytes. A directory adds only
    // the identity fields above, which still change when an entry is added to it or removed.
    if (identity.is_link())
      out << fs::read_symlink(path).string();
    else if (identity.is_regular())
      out << digest::sha256_hex(test_support::read_file(path)).value();
    out << '\n';
  }
  return out.str();
}

// Sets up a source in which only a.txt is approved. The .env file, the nested repository and the
// link out of the folder are there to be left behind, and the projects folder beside the source
// starts empty, so anything found in it later came from the code under test.
class AcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolving links in the temporary path first gives every path derived from it one spelling,
    // which matters to tests that ask whether a project lies inside the source.
    base_ = fs::canonical(dir_.path());
    source_ = base_ / "source";
    projects_ = base_ / "projects";
    put(source_ / "a.txt", "a\n");
    put(source_ / ".env", "TOKEN=secret\n");
    git_fixture::make_repository(source_ / "nested", {{"n.txt", "n\n"}});
    fs::create_directory_symlink("/etc", source_ / "etc");
    fs::create_directories(projects_);
    review_.emplace(source_, runtime_tree_);
    review_->approve("a.txt");
    grant_.plan = plan_for(projects_ / "demo");
    grant_.native_generation = "0f8fad5b-d9cb-469f-a165-70867728950e";
    grant_.nonce = std::string(64, 'a');
    // These two references tie the grant to this review. AGrantThatIsNotThisReviewsMakesNothing
    // breaks them one at a time and expects SourceChanged for each.
    grant_.review_ref = kReview;
    grant_.selection_ref = kSelection;
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it alive until
  // the review and the runtime tree are gone.
  test_support::TempDir dir_;
  fs::path base_;
  fs::path source_;
  fs::path projects_;
  git_fixture::RuntimeTree runtime_tree_;
  // Optional because the review takes source_, which has no value until SetUp() has run.
  std::optional<FolderReview> review_;
  AcquisitionGrant grant_;
};

// Follows one copy from grant to retirement. The checks on Git come first, then those that compare
// the record with the files on disk, and the scratch is retired last because complete.json is read
// from it.
TEST_F(AcquireTest, AnApprovedFolderBecomesAProjectWithOneCommitAndNothingElse) {
  const std::string before = tree_checksum(source_);
  auto copy = acquire(grant_, *review_, control());
  ASSERT_TRUE(copy) << copy.error().user_text();
  const fs::path project = grant_.plan.projectPath;

  EXPECT_EQ(test_support::read_file(project / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(git_fixture::git(project, {"log", "--format=%s"}),
            "Capture imported project content\n");
  // One tracked file shows that approval decides the content: the nested repository, .env and the
  // link are all absent from the index.
  EXPECT_EQ(git_fixture::git(project, {"ls-files"}), "a.txt\n");
  EXPECT_EQ(test_support::read_file(project / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_FALSE(fs::exists(project / "etc"));
  // Empty output means that HEAD, the index and the working tree agree and that no untracked file
  // was left in the project.
  EXPECT_EQ(git_fixture::git(project, {"status", "--porcelain"}), "");
  EXPECT_EQ(tree_checksum(source_), before);

  // The record, the marker and complete.json all describe the same copy.
  EXPECT_TRUE(copy->valid());
  EXPECT_EQ(copy->sourceKind, "local_folder");
  EXPECT_EQ(copy->managedBranch, "main");
  // rev-parse prints the 40 hex digits of the commit id and a newline, so substr(0, 40) keeps the
  // id and drops the newline.
  EXPECT_EQ(copy->baselineSha, git_fixture::git(project, {"rev-parse", "HEAD"}).substr(0, 40));
  EXPECT_EQ(copy->expectedTreeSha,
            git_fixture::git(project, {"rev-parse", "HEAD^{tree}"}).substr(0, 40));
  const std::string marker = test_support::read_file(project / ".git/caldermoss-import-copy.json");
  // The digest covers the exact bytes of the marker, not its parsed values.
  // TheMarkerDecidesWhatMayBeRetired relies on this when it rewrites the same JSON with other
  // spacing.
  EXPECT_EQ(copy->markerDigest, digest::sha256_hex(marker).value());
  const auto marker_json = nlohmann::json::parse(marker);
  EXPECT_EQ(marker_json["kind"], "project_import_copy");
  EXPECT_EQ(marker_json["sourceReceiptRef"], copy->sourceReceiptRef);
  EXPECT_FALSE(marker_json["scratch"].is_null());
  EXPECT_EQ(test_support::read_file(grant_.plan.operationPath / "complete.json"),
            copy->write().value());
  EXPECT_TRUE(source_process_sources::held_root({*copy}, control()));

  // Once activated, the scratch goes, and only that.
  ASSERT_TRUE(source_copy_scratch::retire(*copy, control()));
  EXPECT_FALSE(fs::exists(grant_.plan.operationPath));
  EXPECT_TRUE(fs::exists(project / "a.txt"));
}

// Breaks the agreement between grant and review in one way per case, and expects the refusal to
// leave no trace on disk.
TEST_F(AcquireTest, AGrantThatIsNotThisReviewsMakesNothing) {
  const struct {
    const char* name;
    // A plain function pointer is enough here because the lambdas in the table capture nothing.
    void (*change)(AcquisitionGrant&, FolderReview&);
    Kind expected;
  } cases[] = {
      {"stop requested", [](AcquisitionGrant& g, FolderReview&) { g.stop_requested = true; },
       Kind::SourceChanged},
      {"recovery", [](AcquisitionGrant& g, FolderReview&) { g.recovery = true; },
       Kind::SourceChanged},
      {"grant without the review's receipt",
       [](AcquisitionGrant& g, FolderReview&) { g.review_ref.reset(); }, Kind::SourceChanged},
      {"review without a receipt", [](AcquisitionGrant&, FolderReview& r) { r.receipt_.reset(); },
       Kind::SourceChanged},
      {"another selection", [](AcquisitionGrant& g, FolderReview&) { g.selection_ref = kReview; },
       Kind::SourceChanged},
      {"another revision",
       [](AcquisitionGrant&, FolderReview& r) { r.source_.source_revision = 4; },
       Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    // Grant and review are made anew for each case, so the change under test is the only
    // difference from a pair that would be accepted.
    AcquisitionGrant grant = grant_;
    FolderReview review(source_, runtime_tree_);
    review.approve("a.txt");
    c.change(grant, review);
    auto copy = acquire(grant, review, control());
    ASSERT_FALSE(copy) << c.name;
    EXPECT_EQ(copy.error().kind(), c.expected) << c.name;
    // An empty projects folder rules out both a project and a left-over operation directory, so no
    // cleanup is needed after this kind of refusal.
    EXPECT_TRUE(fs::is_empty(projects_)) << c.name;
  }
}

TEST_F(AcquireTest, AProjectInsideOrAroundTheSourceIsRefusedWithItsField) {
  // The three projects lie below the source, exactly on it, and on the folder that contains it.
  for (const fs::path& project : {source_ / "inner", source_, base_}) {
    grant_.plan = plan_for(project);
    auto copy = acquire(grant_, *review_, control());
    ASSERT_FALSE(copy) << project;
    EXPECT_EQ(copy.error().kind(), Kind::DestinationOverlapsSource) << project;
    // The internal fault is turned into what a user would see, so the test pins the code, the
    // field to correct and the wording as well as the kind.
    const auto error = source_jobs_types::safe_error(copy.error());
    EXPECT_EQ(error.code, types::ErrorCode::unsafe_path);
    EXPECT_EQ(error.field, "workspaceRootId");
    EXPECT_EQ(error.message,
              "Choose a Projects home outside the selected source folder before starting a new "
              "import.");
    EXPECT_FALSE(fs::exists(grant_.plan.operationPath));
  }
  // A sibling named after the source is outside it.
  grant_.plan = plan_for(base_ / "source-copy");
  // This path begins with the same characters as the source path, so a comparison of plain string
  // prefixes would wrongly refuse it. The overlap has to be judged by whole path components.
  EXPECT_TRUE(acquire(grant_, *review_, control()));
}

// Unlike a refused grant, this failure comes after the operation directory was made. The project
// path stays free, and the left-over copy can be found and discarded from the plan alone.
TEST_F(AcquireTest, ASourceEditedAfterReviewFailsAndLeavesTheCopyForCleanup) {
  // The file grows from 2 bytes to 8, so both its size and its content differ from what was
  // approved.
  put(source_ / "a.txt", "changed\n");
  auto copy = acquire(grant_, *review_, control());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), Kind::SourceChanged);
  EXPECT_FALSE(fs::exists(grant_.plan.projectPath));
  ASSERT_TRUE(fs::exists(grant_.plan.operationPath));
  // Opens the left-over copy again with nothing but the plan, as a cleanup would that no longer
  // has the state of the failed acquire().
  auto left = source_copy::OwnedCopy::open(grant_.plan, control());
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->discard(grant_.plan, control()));
  EXPECT_TRUE(fs::is_empty(projects_));
}

TEST_F(AcquireTest, ACancelledControlNeitherCompletesNorPromotes) {
  std::stop_source flag;
  auto stopped = InspectionControl::create(flag.get_token(), {}).value();
  // The stop is requested after the control was created but before acquire() runs. The control
  // keeps the token and so sees the request, and not even the operation directory appears.
  flag.request_stop();
  auto copy = acquire(grant_, *review_, stopped);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), Kind::Cancelled);
  EXPECT_FALSE(fs::exists(grant_.plan.operationPath));
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_acquire

namespace caldermoss::imports::source_copy_acquire {
namespace {

// Adds to AcquireTest a finished copy whose scratch is still on disk, which is the state that
// retirement starts from.
class ScratchRetirementTest : public AcquireTest {
 protected:
  // acquire() leaves the scratch in place, so a test can alter it between this call and retire().
  OwnedImportCopy acquired() {
    auto copy = acquire(grant_, *review_, control());
    EXPECT_TRUE(copy) << copy.error().user_text();
    return *copy;
  }
  fs::path scratch() const { return grant_.plan.operationPath; }
};

// Retirement must refuse as soon as the scratch differs from what was recorded, even where names
// and bytes look the same. An extra entry is reported as BoundExceeded, the other changes as
// SourceChanged.
TEST_F(ScratchRetirementTest, AScratchThatChangedIsKept) {
  const struct {
    const char* name;
    void (*change)(const fs::path& scratch);
    Kind expected;
  } cases[] = {
      {"one more file", [](const fs::path& s) { test_support::write_file(s / "extra", "x"); },
       Kind::BoundExceeded},
      {"a private file renamed",
       [](const fs::path& s) { fs::rename(s / "git-workspace.json", s / "git-workspace.old"); },
       Kind::SourceChanged},
      {"tmp touched",
       [](const fs::path& s) {
         // The file is gone again before the retirement, so tmp looks as empty as before. What
         // remains is the directory's changed modification time, and that alone must be enough to
         // refuse.
         test_support::write_file(s / "tmp/x", "x");
         fs::remove(s / "tmp/x");
       },
       Kind::SourceChanged},
      {"owner.json replaced by the same bytes",
       [](const fs::path& s) {
         // Name and content end up identical, but it is a new file with its own identity and
         // times. The case fails if ownership is judged by content only.
         const std::string bytes = test_support::read_file(s / "owner.json");
         fs::remove(s / "owner.json");
         test_support::write_file(s / "owner.json", bytes);
       },
       Kind::SourceChanged},
      {"something left in home",
       [](const fs::path& s) { test_support::write_file(s / "home/.gitconfig", "x"); },
       Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    // All cases use the same plan and so the same paths. Without this reset the next acquire()
    // would meet the project and the altered scratch of the case before.
    fs::remove_all(projects_);
    fs::create_directories(projects_);
    const OwnedImportCopy copy = acquired();
    c.change(scratch());
    auto retired = source_copy_scratch::retire(copy, control());
    ASSERT_FALSE(retired) << c.name;
    EXPECT_EQ(retired.error().kind(), c.expected) << c.name;
    EXPECT_TRUE(fs::exists(scratch() / "owner.json") || fs::exists(scratch() / "complete.json"))
        << c.name;
    // A refused retirement must keep the completion record, so the check has to happen before
    // anything is deleted.
    EXPECT_TRUE(fs::exists(scratch() / "complete.json")) << c.name;
  }
}

// Puts three altered markers in place of the original. The first no longer matches the digest in
// the record. The other two are given a matching digest, so that retirement gets as far as the
// scratch proof inside them.
TEST_F(ScratchRetirementTest, TheMarkerDecidesWhatMayBeRetired) {
  const OwnedImportCopy copy = acquired();
  const fs::path marker = grant_.plan.projectPath / ".git/caldermoss-import-copy.json";
  const std::string bytes = test_support::read_file(marker);

  // Re-serialised with other spacing: no longer the marker the record names.
  fs::remove(marker);
  // dump(1) puts the members on indented lines. The values are unchanged but the bytes are not, so
  // the digest no longer equals markerDigest.
  test_support::write_file(marker, nlohmann::json::parse(bytes).dump(1));
  EXPECT_EQ(source_copy_scratch::retire(copy, control()).error().kind(), Kind::SourceChanged);

  // A marker recorded without a proof leaves the scratch alone.
  auto json = nlohmann::ordered_json::parse(bytes);
  json["scratch"] = nullptr;
  const std::string without = json.dump();
  fs::remove(marker);
  test_support::write_file(marker, without);
  OwnedImportCopy unproven = copy;
  // The record is given the digest of the new marker. Otherwise the call would fail with
  // SourceChanged, as above, before it looked at the missing proof.
  unproven.markerDigest = digest::sha256_hex(without).value();
  // Success here does not mean that the scratch was removed: with no proof there is nothing to
  // retire, and the next line shows that it is still there.
  EXPECT_TRUE(source_copy_scratch::retire(unproven, control()));
  EXPECT_TRUE(fs::exists(scratch() / "owner.json"));

  // Members the marker reader does not know are ignored; inside the proof they are not.
  json = nlohmann::ordered_json::parse(bytes);
  json["scratch"]["extra"] = 1;
  const std::string extra = json.dump();
  fs::remove(marker);
  test_support::write_file(marker, extra);
  unproven.markerDigest = digest::sha256_hex(extra).value();
  // The digest matches again, so the error comes from reading the proof, which is why it is
  // EvidenceIncomplete and not SourceChanged.
  EXPECT_EQ(source_copy_scratch::retire(unproven, control()).error().kind(),
            Kind::EvidenceIncomplete);
  EXPECT_TRUE(fs::exists(scratch() / "owner.json"));
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_acquire

namespace caldermoss::imports::source_copy_acquire {
namespace {

// A review of a local repository whose committed content was approved as it stands.
class RepositoryReview : public FolderReview {
 public:
  using FolderReview::FolderReview;

  // Fills the facts from the tip of `branch` by asking Git, whichever branch is checked out. Call
  // it after the last commit of the test, because it records the ids as they are now.
  void commit_facts(const std::string& branch) {
    facts_.selected_ref = "refs/heads/" + branch;
    facts_.commit = git_fixture::git(root_, {"rev-parse", facts_.selected_ref}).substr(0, 40);
    facts_.tree = git_fixture::git(root_, {"rev-parse", facts_.commit + "^{tree}"}).substr(0, 40);
    std::istringstream lines(git_fixture::git(root_, {"ls-tree", "-r", "-l", facts_.commit}));
    std::string mode, type, id, size, path;
    // A line of ls-tree -l has four fields separated by spaces, then a tab and the path. The
    // fields are read with >>, and getline takes the rest, so a path with spaces stays whole.
    while (lines >> mode >> type >> id >> size && std::getline(lines >> std::ws, path)) {
      // The mode is octal text: "100644" becomes 0100644, or 33188 in decimal. The size must be
      // digits, which holds for blobs, whereas Git prints a dash for a submodule.
      const source_git_records::TreeFile file{
          id, static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8)), std::stoull(size)};
      // Every committed file goes into the facts, but .env is marked sensitive and left out of
      // expected_. That gap between the commit and the expected files is what makes the copy need
      // a commit of its own.
      facts_.files[path] = file;
      if (path == ".env")
        facts_.sensitive_paths.insert(path);
      else
        expected_[path] = file;
    }
  }

  // The pointer refers to a member, so it is valid only as long as this review.
  const source_copy_git::CopyGitFacts* git_facts() const override { return &facts_; }

  source_copy_git::CopyGitFacts facts_;
};

// The copy-git exchange as the import service answers it: the history of the read view into
// the workspace's tree.
std::function<std::expected<void, SourceFault>(const json::Value&)> history(int& exchanges) {
  // The counter is captured by reference and must outlive the returned function. Tests use it to
  // check that the history was asked for exactly once.
  return [&exchanges](const json::Value& request) -> std::expected<void, SourceFault> {
    ++exchanges;
    const fs::path destination = request.at("destinationPath").get<std::string>();
    git_fixture::git(destination, {"init", "-q"});
    // Fetching a ref without a destination brings in the commits and sets FETCH_HEAD but creates
    // no branch. The ref is fixed, so a test that uses this helper needs a branch named
    // team/feature in its source.
    git_fixture::git(destination, {"fetch", "-q", request.at("sourcePath").get<std::string>(),
                                   "refs/heads/team/feature"});
    return {};
  };
}

TEST_F(AcquireTest, ARepositoryIsCopiedWithItsHistoryAndWithoutItsSecrets) {
  const fs::path repo = base_ / "repo";
  git_fixture::make_repository(repo, {{"a.txt", "a\n"}, {".env", "TOKEN=secret\n"}});
  git_fixture::git(repo, {"checkout", "-q", "-b", "team/feature"});
  git_fixture::commit_files(repo, {{"b.txt", "b\n"}}, "second");
  // Going back to main leaves a working tree without b.txt. The copy can only get that file from
  // the selected commit, not from what happens to be checked out.
  git_fixture::git(repo, {"checkout", "-q", "main"});
  RepositoryReview review(repo, runtime_tree_);
  review.commit_facts("team/feature");
  // Taken after commit_facts() has run its Git commands, so that only acquire() is measured. The
  // checksum covers .git too, so even a rewritten index in the source would show.
  const std::string before = tree_checksum(repo);

  int exchanges = 0;
  grant_.history = history(exchanges);
  auto copy = acquire(grant_, review, control());
  ASSERT_TRUE(copy) << copy.error().user_text();
  const fs::path project = grant_.plan.projectPath;
  EXPECT_EQ(exchanges, 1);
  EXPECT_EQ(copy->sourceKind, "local_git");
  EXPECT_EQ(copy->managedBranch, "team/feature");
  // The selected commit stays on record although the project's HEAD is one commit further on.
  EXPECT_EQ(copy->selectedSha, review.facts_.commit);
  EXPECT_EQ(test_support::read_file(project / ".git/HEAD"), "ref: refs/heads/team/feature\n");
  // Leaving .env out needed a commit of the copy's own on top of the selected one.
  EXPECT_EQ(git_fixture::git(project, {"log", "--format=%s"}),
            "Capture imported project content\nsecond\nfirst\n");
  EXPECT_FALSE(fs::exists(project / ".env"));
  EXPECT_EQ(git_fixture::git(project, {"ls-files"}), "a.txt\nb.txt\n");
  EXPECT_EQ(copy->publishing, R"({"integration":"review_before_merge","mode":"local_only"})");
  EXPECT_EQ(tree_checksum(repo), before);
  EXPECT_TRUE(source_copy_scratch::retire(*copy, control()));
  EXPECT_FALSE(fs::exists(grant_.plan.operationPath));
}

// With no .env in the commit, the expected files are the whole tree. No extra commit is needed, so
// the baseline is the selected commit itself and the log ends with the source's own history.
TEST_F(AcquireTest, ACommitHeldAsItStandsIsItsOwnBaseline) {
  const fs::path repo = base_ / "repo";
  git_fixture::make_repository(repo, {{"a.txt", "a\n"}});
  git_fixture::git(repo, {"checkout", "-q", "-b", "team/feature"});
  RepositoryReview review(repo, runtime_tree_);
  review.commit_facts("team/feature");
  int exchanges = 0;
  grant_.history = history(exchanges);
  auto copy = acquire(grant_, review, control());
  ASSERT_TRUE(copy) << copy.error().user_text();
  EXPECT_EQ(copy->baselineSha, review.facts_.commit);
  EXPECT_EQ(copy->expectedTreeSha, review.facts_.tree);
  EXPECT_EQ(git_fixture::git(grant_.plan.projectPath, {"log", "--format=%s"}), "first\n");
}

// Spells a plan out in the JSON form that owned_completed() and owned_discard() take. Paths are
// written as strings, and the keys have to match what those two read.
json::Value plan_json(const CopyPlan& plan) {
  json::Value value = json::Value::object();
  value["kind"] = plan.kind;
  value["operationId"] = plan.operationId;
  value["importRef"] = plan.importRef;
  value["projectId"] = plan.projectId;
  value["workspaceGrantId"] = plan.workspaceGrantId;
  value["workspaceRootId"] = plan.workspaceRootId;
  value["projectName"] = plan.projectName;
  value["projectPath"] = plan.projectPath.string();
  value["operationPath"] = plan.operationPath.string();
  value["stagingPath"] = plan.stagingPath.string();
  value["sourceRevision"] = plan.sourceRevision;
  value["markerNonce"] = plan.markerNonce;
  value["phase"] = plan.phase;
  value["source"] = nullptr;
  value["createdAt"] = "";
  return value;
}

TEST_F(AcquireTest, TheServiceFindsAndRemovesACopyByItsPlan) {
  const json::Value plan = plan_json(grant_.plan);
  // Before anything was copied, the plan is answered with a plain false, not an error, and
  // discarding it succeeds, so a caller need not know whether the copy ever started.
  EXPECT_FALSE(owned_completed(plan, control()).value());
  EXPECT_TRUE(owned_discard(plan, control()));

  auto copy = acquire(grant_, *review_, control());
  ASSERT_TRUE(copy) << copy.error().user_text();
  EXPECT_TRUE(owned_completed(plan, control()).value());

  json::Value invalid = plan;
  // A plan with this phase is refused as a whole. The project survives, which shows that the plan
  // is validated before anything is removed.
  invalid["phase"] = "done";
  EXPECT_EQ(owned_discard(invalid, control()).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(fs::exists(grant_.plan.projectPath));
  // Discarding by plan removes the promoted project as well as the operation directory, unlike
  // retire(), which takes only the scratch.
  ASSERT_TRUE(owned_discard(plan, control()));
  EXPECT_TRUE(fs::is_empty(projects_));
}

// A review of a GitHub repository whose history the preparation already fetched into the copy.
class GithubReview : public RepositoryReview {
 public:
  using RepositoryReview::RepositoryReview;
  // This override is what sets the review apart from RepositoryReview: the same Git facts are
  // recorded as local_git there and as github here.
  std::optional<std::string> github_publishing() const override { return publishing_; }
  std::string publishing_ = R"({"mode":"existing_source_pr","repositoryId":"42","owner":"octo",)"
                            R"("name":"demo","baseBranch":"main","observedBaseSha":")" +
                            std::string(40, 'a') +
                            R"(","access":"write","integration":"review_before_merge"})";
};

// The first round copies the commit unchanged and keeps the publishing settings. The second leaves
// out .env, so the copy has its own commit, no longer equals the selected one, and falls back to
// local_only.
TEST_F(AcquireTest, AGithubCopyKeepsItsPublishingOnlyWhenItsContentIsTheSelectedCommit) {
  for (const bool with_secret : {false, true}) {
    fs::remove_all(projects_);
    fs::create_directories(projects_);
    const fs::path checkout = base_ / "checkout";
    fs::remove_all(checkout);
    std::map<std::string, std::string> files = {{"a.txt", "a\n"}};
    if (with_secret)
      files[".env"] = "TOKEN=x\n";
    git_fixture::make_repository(checkout, files);
    GithubReview review(checkout, runtime_tree_);
    review.commit_facts("main");
    // What the GitHub preparation leaves: the owned copy with the fetched history in its tree.
    auto prepared = source_copy::OwnedCopy::create(grant_.plan);
    ASSERT_TRUE(prepared);
    // acquire() finds a copy that already exists and holds the history, so grant_.history is left
    // unset here.
    git_fixture::git(grant_.plan.stagingPath, {"init", "-q"});
    git_fixture::git(grant_.plan.stagingPath, {"fetch", "-q", checkout.string(), "main"});

    auto copy = acquire(grant_, review, control());
    ASSERT_TRUE(copy) << copy.error().user_text();
    EXPECT_EQ(copy->sourceKind, "github");
    EXPECT_EQ(copy->selectedSha, review.facts_.commit);
    if (with_secret) {
      EXPECT_EQ(copy->publishing, R"({"integration":"review_before_merge","mode":"local_only"})");
      EXPECT_NE(copy->baselineSha, review.facts_.commit);
    } else {
      // The record holds canonical JSON, while the review's text starts with "mode". Parsing and
      // rewriting the text makes the comparison independent of the order of its members.
      EXPECT_EQ(copy->publishing, json::write_canonical(json::parse(review.publishing_).value()));
      EXPECT_EQ(copy->baselineSha, review.facts_.commit);
    }
    EXPECT_FALSE(fs::exists(grant_.plan.projectPath / ".env"));
  }
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_acquire

namespace caldermoss::imports::source_copy_acquire {
namespace {

namespace activation = source_copy_scratch::activation;
namespace workflow = workflow_commands;

// The finish of an import whose copy was acquired, and the reply that shows it activated.
class ActivationTest : public ScratchRetirementTest {
 protected:
  // The base SetUp() has to run first because acquired() needs its grant and review. The action
  // and the reply are then made to agree, so that a test can break one condition at a time.
  void SetUp() override {
    ScratchRetirementTest::SetUp();
    copy_ = acquired();
    finish_.import_ref = kImport;
    finish_.expected_revision = 4;
    finish_.operation_id = "4a5b6c7d-8e9f-4a0b-8c1d-2e3f4a5b6c7d";
    finish_.action = "finish";
    reply_.view.status.import_ref = kImport;
    reply_.view.status.revision = 5;
    reply_.view.status.status = types::Status::activated;
    reply_.view.project_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    reply_.view.copied = true;
    reply_.copy = copy_.to_json().value();
  }

  // The retirement goes on in a task after this returns, so tests wait with eventually() or
  // released() before they look at its result.
  void finish() { activation::after_activation(service_, runtime_, finish_, reply_); }

  // The retirement's task has let the import go.
  bool released(const source_copy_manager::EntryHandle& entry) {
    return test_support::eventually([&] { return !entry->claimed.load(); });
  }

  OwnedImportCopy copy_;
  workflow::action::WorkflowAction finish_;
  workflow::contract::WorkflowReply reply_;
  source_copy_manager::NativeCopyImports service_{nullptr, dir_.path() / "private"};
  // Declared last and so destroyed first, before the service that is handed over in the same call.
  async_runtime::Runtime runtime_;
};

TEST_F(ActivationTest, AFinishShownActivatedWithItsCopyRetiresTheScratchAndLetsTheImportGo) {
  testing::internal::CaptureStderr();
  finish();
  ASSERT_TRUE(test_support::eventually([&] { return !fs::exists(scratch()); }));
  // Waited for separately because the scratch is gone before the claim is released, so the entry
  // may still be there for a moment.
  EXPECT_TRUE(test_support::eventually([&] { return service_.entries()->entries.empty(); }))
      << "an entry that holds nothing is forgotten once the claim is released";
  EXPECT_TRUE(fs::exists(grant_.plan.projectPath / "a.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ActivationTest, RepliesThatDoNotShowTheFinishedCopyStartNothing) {
  const struct {
    const char* what;
    void (*change)(workflow::action::WorkflowAction&, workflow::contract::WorkflowReply&);
  } cases[] = {
      {"another action", [](auto& a, auto&) { a.action = "cancel"; }},
      {"revision not past the action's", [](auto&, auto& r) { r.view.status.revision = 4; }},
      {"not activated", [](auto&, auto& r) { r.view.status.status = types::Status::running; }},
      {"no project", [](auto&, auto& r) { r.view.project_id.reset(); }},
      {"not copied", [](auto&, auto& r) { r.view.copied = false; }},
      {"no copy", [](auto&, auto& r) { r.copy.reset(); }},
      {"another import", [](auto&, auto& r) { r.view.status.import_ref = kSelection; }},
      {"a copy it cannot read", [](auto&, auto& r) { r.copy->erase("baselineSha"); }},
  };
  // Each case edits both objects in place, so they are restored from these copies first. In the
  // revision case, for example, the reply says 4 where the action expected 4, while the unchanged
  // reply says 5.
  const auto action = finish_;
  const auto reply = reply_;
  for (const auto& c : cases) {
    finish_ = action;
    reply_ = reply;
    c.change(finish_, reply_);
    finish();
    // Nothing was claimed: the claim would have made the import's entry.
    EXPECT_TRUE(service_.entries()->entries.empty()) << c.what;
    EXPECT_TRUE(fs::exists(scratch() / "complete.json")) << c.what;
  }
}

// A review whose Git process has not ended yet.
class RunningReview final : public source_copy_manager::ReviewHolding {
 public:
  // The answer this test depends on: the process counts as busy, so the retirement must back off.
  bool process_idle() override { return false; }
  std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds) override { return {}; }
  bool approved() const override { return false; }
  std::optional<source_copy_manager::InspectionBinding> inspection() const override {
    return std::nullopt;
  }
};

TEST_F(ActivationTest, AnImportStillAtWorkKeepsItsScratchWithoutAWord) {
  auto entry = *service_.entry(kImport);
  entry->review.value = std::make_unique<RunningReview>();
  // Another operation holds the import: no claim, nothing started.
  {
    auto held = source_copy_lifecycle::claim(service_, entry);
    ASSERT_TRUE(held);
    finish();
    // The claim still belongs to `held`: the finish that was turned away must not release a claim
    // it did not take.
    EXPECT_TRUE(entry->claimed.load());
  }
  testing::internal::CaptureStderr();
  // A running process, or a slot someone holds, is work still going on: the claim is taken and
  // given back, and nothing is touched.
  finish();
  ASSERT_TRUE(released(entry));
  {
    // The review is cleared so that the held mutex is the only obstacle left. The wait happens
    // while the mutex is held, so the task has to give up on it; if it blocked, the claim would
    // not be released.
    std::lock_guard completion(entry->completion.mutex);
    entry->review.value.reset();
    finish();
    ASSERT_TRUE(released(entry));
  }
  EXPECT_TRUE(fs::exists(scratch() / "complete.json"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ActivationTest, AScratchThatChangedIsRetainedWithOneLine) {
  test_support::write_file(scratch() / "tmp" / "left", "x");
  // The handle is taken before the finish so that the test can watch the claim. Waiting for its
  // release makes sure the message is complete before stderr is read.
  auto entry = *service_.entry(kImport);
  testing::internal::CaptureStderr();
  finish();
  ASSERT_TRUE(released(entry));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Retained import scratch because ownership or cleanup could not be confirmed.\n");
  EXPECT_TRUE(fs::exists(scratch() / "owner.json"));
  EXPECT_TRUE(fs::exists(scratch() / "complete.json"));
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_acquire
