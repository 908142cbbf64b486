#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_git_execution {
namespace {

namespace fs = std::filesystem;
using source_fault::InspectionLimits;
using source_fault::SourceLimit;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

const std::string kOperation = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kGeneration = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
const std::string kNonce(64, 'a');

InspectionControl control(InspectionLimits limits = {}) {
  limits.stop_grace = 10s;
  return InspectionControl::create(std::stop_token{}, limits).value();
}

std::expected<SourceDirectory, SourceFault> open(const fs::path& path) {
  return SourceDirectory::open_matching(path, file_access::identities_equal);
}

// An owned copy as the copy pipeline lays it out: a private root and its tree.
struct Copy : OwnedCopyDirectories {
  Copy() = default;
  Copy(fs::path r, fs::path t) : root(std::move(r)), tree_path(std::move(t)) {}
  fs::path root;
  fs::path tree_path;
  std::expected<SourceDirectory, SourceFault> scratch() const override { return open(root); }
  std::expected<SourceDirectory, SourceFault> tree() const override { return open(tree_path); }
};

Copy make_copy(const fs::path& root) {
  fs::create_directories(root / "tree");
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  fs::permissions(root, fs::perms::owner_all);
  return Copy(root, root / "tree");
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    copy_ = make_copy(base_ / "copy");
  }
  std::expected<GitWorkspace, SourceFault> create(std::string_view nonce = kNonce) {
    return GitWorkspace::create(copy_, kOperation, kGeneration, nonce, control());
  }

  test_support::TempDir dir_;
  fs::path base_;
  Copy copy_;
};

TEST_F(WorkspaceTest, CreatingAgainForTheSameOperationReopensTheSameDirectories) {
  auto first = create();
  ASSERT_TRUE(first) << first.error().user_text();
  const auto record = test_support::read_file(copy_.root / "git-workspace.json");
  const auto json = nlohmann::json::parse(record);
  EXPECT_EQ(json["operationRef"], kOperation);
  EXPECT_EQ(json["destinationPath"], (copy_.root / "tree").string());
  auto again = create();
  ASSERT_TRUE(again) << again.error().user_text();
  EXPECT_EQ(again->tree_directory().identity().inode, first->tree_directory().identity().inode);

  auto other = create(std::string(64, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::SourceChanged);
  EXPECT_EQ(test_support::read_file(copy_.root / "git-workspace.json"), record);
}

TEST_F(WorkspaceTest, AnOwnedCopyOthersCanReadGetsNoWorkspace) {
  fs::permissions(copy_.root, fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(create());
  EXPECT_FALSE(fs::exists(copy_.root / "git-workspace.json"));
}

TEST_F(WorkspaceTest, AReplacedTreeIsNoLongerTheWorkspacesTree) {
  auto workspace = create();
  ASSERT_TRUE(workspace);
  fs::rename(copy_.root / "tree", copy_.root / "tree.old");
  fs::create_directory(copy_.root / "tree");
  EXPECT_EQ(workspace->tree().error().kind(), Kind::SourceChanged);
  EXPECT_EQ(workspace->publish(copy_, true, control()).error().kind(), Kind::SourceChanged);
  EXPECT_EQ(create().error().kind(), Kind::SourceChanged);
}

TEST_F(WorkspaceTest, ASourceIsBoundOnceAndOnlyFromInsideTheWorkspaceButOutsideItsTree) {
  auto workspace = create();
  ASSERT_TRUE(workspace);
  fs::create_directories(copy_.root / "tree/inside");
  fs::create_directories(copy_.root / "git-view-1");
  auto inside = open(copy_.root / "tree/inside");
  EXPECT_EQ(workspace->bind_source(copy_, *inside, control()).error().kind(), Kind::UnsafePath);

  auto view = open(copy_.root / "git-view-1");
  ASSERT_TRUE(workspace->bind_source(copy_, *view, control()));
  EXPECT_TRUE(workspace->verify_source(copy_, *view, control()));
  EXPECT_FALSE(workspace->bind_source(copy_, *view, control()));

  fs::rename(copy_.root / "git-view-1", copy_.root / "git-view-old");
  fs::create_directories(copy_.root / "git-view-1");
  EXPECT_EQ(workspace->verify_source(copy_, *view, control()).error().kind(), Kind::SourceChanged);
}

TEST_F(WorkspaceTest, PublishingNeedsTheProcessesStoppedAndCopiesNothingInPlace) {
  auto workspace = create();
  ASSERT_TRUE(workspace);
  test_support::write_file(copy_.root / "tree/file.txt", "content");
  EXPECT_EQ(workspace->publish(copy_, false, control()).error().kind(), Kind::ShutdownUnconfirmed);
  auto published = workspace->publish(copy_, true, control());
  ASSERT_TRUE(published) << published.error().user_text();
  EXPECT_EQ(published->path(), copy_.root / "tree");
}

// A workspace of an inspection, published into another owned copy's tree.
class ForeignWorkspaceTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    fs::create_directories(base_ / "inspection-abc123");
    fs::permissions(base_ / "inspection-abc123", fs::perms::owner_all);
    inspection_ = make_copy(base_ / "inspection-abc123/workspace");
    auto workspace = GitWorkspace::create(inspection_, kOperation, kGeneration, kNonce, control());
    ASSERT_TRUE(workspace) << workspace.error().user_text();
    workspace_.emplace(std::move(*workspace));
    destination_ = Copy(inspection_.root, copy_.root / "tree");
  }
  fs::path source(const std::string& path) const { return inspection_.root / "tree" / path; }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(source(path).parent_path());
    test_support::write_file(source(path), text);
  }

  Copy inspection_;
  Copy destination_;
  std::optional<GitWorkspace> workspace_;
};

TEST_F(ForeignWorkspaceTest, PublishingCopiesTheTreeFileByFile) {
  write("bin/run", "#!/bin/sh\n");
  fs::permissions(source("bin/run"), fs::perms::owner_exec, fs::perm_options::add);
  write("src/main.c", "int main;\n");
  write(".git/objects/pack/pack-1.pack", std::string(3000, 'p'));
  fs::create_symlink("../../elsewhere/outside", source("src/link"));
  auto published = workspace_->publish(destination_, true, control());
  ASSERT_TRUE(published) << published.error().user_text();
  const auto target = copy_.root / "tree";
  EXPECT_EQ(test_support::read_file(target / "src/main.c"), "int main;\n");
  EXPECT_EQ(fs::read_symlink(target / "src/link"), "../../elsewhere/outside");
  EXPECT_EQ(fs::status(target / "bin/run").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(target / "src/main.c").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(target / ".git/objects/pack/pack-1.pack"), 3000u);
}

TEST_F(ForeignWorkspaceTest, PublishingIntoATreeThatHoldsAnythingIsRefused) {
  write("a", "1");
  test_support::write_file(copy_.root / "tree/stray", "");
  EXPECT_EQ(workspace_->publish(destination_, true, control()).error().kind(), Kind::SourceChanged);
  test_support::write_file(copy_.root / "tree/stray2", "");
  EXPECT_EQ(workspace_->publish(destination_, true, control()).error(),
            SourceFault::bound_exceeded(SourceLimit::Entries, 1, 2));
  EXPECT_FALSE(fs::exists(copy_.root / "tree/a"));
}

TEST_F(ForeignWorkspaceTest, OnlyFilesDirectoriesAndLinksAreCopiedWithinTheDepth) {
  write("a/b/c/file", "1");
  InspectionLimits limits;
  limits.max_depth = 2;
  EXPECT_EQ(workspace_->publish(destination_, true, control(limits)).error(),
            SourceFault::bound_exceeded(SourceLimit::Depth, 2, 3));
  fs::remove_all(copy_.root / "tree");
  fs::create_directory(copy_.root / "tree");
  limits.max_depth = 3;
  destination_ = Copy(inspection_.root, copy_.root / "tree");
  EXPECT_TRUE(workspace_->publish(destination_, true, control(limits)));

  fs::remove_all(copy_.root / "tree");
  fs::create_directory(copy_.root / "tree");
  ASSERT_EQ(::mkfifo(source("pipe").c_str(), 0600), 0);
  EXPECT_EQ(workspace_->publish(destination_, true, control()).error().kind(), Kind::UnsafePath);
}

TEST_F(ForeignWorkspaceTest, DiscardingRemovesAnInspectionWorkspaceAndItsEmptyParent) {
  EXPECT_TRUE(discard_workspace(copy_, kOperation, control()));  // no record there
  // The record of a workspace that is the owned copy itself: nothing to remove.
  EXPECT_TRUE(discard_workspace(inspection_, kOperation, control()));
  EXPECT_TRUE(fs::exists(inspection_.root / "tree"));

  // The owned copy records the inspection's workspace as its own.
  write("x", "1");
  fs::copy_file(inspection_.root / "git-workspace.json", copy_.root / "git-workspace.json");
  test_support::write_file(base_ / "inspection-abc123/other", "");
  EXPECT_EQ(discard_workspace(copy_, kOperation, control()).error().kind(), Kind::SourceChanged);
  EXPECT_FALSE(fs::exists(inspection_.root));
  EXPECT_TRUE(fs::exists(base_ / "inspection-abc123/other"));
}

TEST_F(ForeignWorkspaceTest, OnlyAWorkspaceInsideAnInspectionDirectoryIsEverRemoved) {
  fs::copy_file(inspection_.root / "git-workspace.json", copy_.root / "git-workspace.json");
  EXPECT_EQ(discard_workspace(copy_, "another-operation", control()).error().kind(),
            Kind::EvidenceIncomplete);
  ASSERT_TRUE(discard_workspace(copy_, kOperation, control()));
  EXPECT_FALSE(fs::exists(base_ / "inspection-abc123"));

  const auto odd = make_copy(base_ / "holder/workspace");
  fs::permissions(base_ / "holder", fs::perms::owner_all);
  ASSERT_TRUE(GitWorkspace::create(odd, kOperation, kGeneration, kNonce, control()));
  fs::remove(copy_.root / "git-workspace.json");
  fs::copy_file(odd.root / "git-workspace.json", copy_.root / "git-workspace.json");
  auto refused = discard_workspace(copy_, kOperation, control());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::UnsafePath);
  EXPECT_TRUE(fs::exists(odd.root));
}

class OwnedGitTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    root_.emplace(*open(copy_.root));
    work_tree_.emplace(*open(copy_.root / "tree"));
  }
  std::expected<std::string, SourceFault> git(const std::vector<std::string>& args) {
    return owned_git(CopyContext{runtime_, *root_, slot_}, *work_tree_, args, control());
  }

  git_fixture::RuntimeTree tree_;
  source_import_runtime::NativeImportRuntime runtime_;
  source_git_process::GitProcess slot_;
  std::optional<SourceDirectory> root_;
  std::optional<SourceDirectory> work_tree_;
};

TEST_F(OwnedGitTest, CapturesAFolderIntoANewRepository) {
  test_support::write_file(copy_.root / "tree/a.txt", "a\n");
  ASSERT_TRUE(
      git({"init", "--quiet", "--template=", "--object-format=sha1", "--initial-branch=main"}));
  ASSERT_TRUE(git({"add", "--all", "--force", "--", "."}));
  ASSERT_TRUE(git({"-c", "user.name=Caldermoss", "-c", "user.email=import@caldermoss.invalid", "-c",
                   "commit.gpgSign=false", "commit", "--quiet", "--no-gpg-sign", "--allow-empty",
                   "-m", "Capture imported project content"}));
  auto head = git({"rev-parse", "--verify", "HEAD"});
  ASSERT_TRUE(head) << head.error().user_text();
  EXPECT_EQ(head->size(), 41u);

  const auto calls = tree_.git_calls();
  ASSERT_GE(calls.size(), 3u);
  for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
    EXPECT_FALSE(calls[0].environment.contains(name)) << name;
  const auto& add = calls.back().environment;
  EXPECT_EQ(add.at("GIT_DIR"), (copy_.root / "tree/.git").string());
  EXPECT_EQ(add.at("GIT_OBJECT_DIRECTORY"), (copy_.root / "tree/.git/objects").string());
  EXPECT_EQ(add.at("HOME"), (copy_.root / "home").string());

  EXPECT_EQ(git({"rev-parse", "--verify", "nope"}).error().kind(), Kind::DependencyUnavailable);
}

TEST_F(OwnedGitTest, ACheckoutStartsNothingTheRepositoryConfigures) {
  const auto marker = base_ / "started";
  const auto program = base_ / "program";
  test_support::write_file(program, "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  test_support::write_file(copy_.root / "tree/.gitattributes", "* filter=evil\n");
  test_support::write_file(copy_.root / "tree/a.txt", "a\n");
  ASSERT_TRUE(git({"init", "--quiet", "--template=", "--initial-branch=main"}));
  ASSERT_TRUE(git({"add", "--all", "--force", "--", "."}));
  {
    std::ofstream config(copy_.root / "tree/.git/config", std::ios::app);
    config << "[core]\n\tfsmonitor = " << program.string()
           << "\n\tsshCommand = " << program.string()
           << "\n[filter \"evil\"]\n\tclean = " << program.string()
           << "\n\tsmudge = " << program.string() << "\n\tprocess = " << program.string()
           << "\n\trequired = true\n[diff]\n\texternal = " << program.string() << "\n";
  }
  fs::remove(copy_.root / "tree/a.txt");
  auto checkout = git({"checkout-index", "--all", "--force"});
  ASSERT_TRUE(checkout) << checkout.error().user_text();
  EXPECT_EQ(test_support::read_file(copy_.root / "tree/a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(marker)) << test_support::read_file(marker);
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_git_execution
