/*
 * Builds a read view over a real repository and checks which files it captures, what it lays down
 * in the workspace and which sources it refuses. A view is created first, can then be verified
 * against the source as often as needed, and is finally moved into cleanup, which removes its
 * directory. The tests change the source or the workspace between those steps to see that the
 * change is noticed. The last test is about an inspection workspace instead, and about which
 * folder its removal works on.
 */
#include "imports/source/git/read_view/read_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_folder/data_folder.hpp"
#include "reader_fixture.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using file_access::SourceDirectory;
using source_fault::SourceLimit;
using source_git_read_view::GitReadView;

// Gives each test a repository with one commit and an owner-only workspace directory. The base
// fixture's reader is not opened, because the view is made directly from the two directories.
class ReadViewTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
    workspace_path_ = base_ / "workspace";
    fs::create_directory(workspace_path_);
    fs::permissions(workspace_path_, fs::perms::owner_all);
  }
  // Both directories are opened anew on each call, so the view is made for what is at the paths
  // now. The two handles end with this call while the view lives on.
  std::expected<GitReadView, SourceFault> create(const InspectionControl& c = control()) {
    auto workspace = SourceDirectory::open_matching(workspace_path_, file_access::identities_equal);
    auto root = SourceDirectory::open_matching(repo_, file_access::identities_equal);
    EXPECT_TRUE(workspace && root);
    return GitReadView::create(*workspace, *root, c);
  }
  // Keeps the order of capture, which the tests compare as well as the names.
  std::vector<std::string> captured(const GitReadView& view) {
    std::vector<std::string> paths;
    for (const auto& c : view.captured())
      paths.push_back(c.path);
    return paths;
  }

  fs::path workspace_path_;
};

TEST_F(ReadViewTest, TheViewReadsTheSourcesHistoryThroughItsOwnRefs) {
  // The order matters: packing moves main and v1 into packed-refs and removes their loose files,
  // and topic, made afterwards, stays loose. That is why the captured list has refs/heads/topic
  // but no refs/heads/main.
  git({"tag", "v1"});
  git({"pack-refs", "--all"});
  git({"branch", "topic"});
  fs::create_directories(git_dir() / "info");
  test_support::write_file(git_dir() / "info/exclude", "*.tmp\n");
  auto view = create();
  ASSERT_TRUE(view) << view.error().user_text();
  EXPECT_EQ(captured(*view),
            (std::vector<std::string>{"HEAD", "packed-refs", "refs/heads/topic", "info/exclude"}));
  EXPECT_EQ(test_support::read_file(view->path() / "HEAD"), "ref: refs/heads/main\n");
  // The alternates file points git at the source's object directory, so the view can read the
  // history without holding a copy of the objects.
  EXPECT_EQ(test_support::read_file(view->path() / "objects/info/alternates"),
            (git_dir() / "objects").string() + "\n");
  EXPECT_TRUE(fs::is_directory(view->path() / "w"));
  // This machine's git reads the history from the view alone.
  EXPECT_EQ(git_fixture::git(view->path(),
                             {"--git-dir=" + view->path().string(), "rev-parse", "refs/tags/v1"}),
            git({"rev-parse", "v1"}));
  auto verified = view->verify();
  EXPECT_TRUE(verified) << verified.error().user_text();

  // The name is taken now because the view is moved into cleanup, and it is needed afterwards to
  // check that the directory is gone.
  const auto name = view->name();
  auto workspace = SourceDirectory::open_matching(workspace_path_, file_access::identities_equal);
  ASSERT_TRUE(GitReadView::cleanup(std::move(*view), *workspace, control()));
  EXPECT_FALSE(fs::exists(workspace_path_ / name));
}

TEST_F(ReadViewTest, ASourceWithOnlyHeadGivesAViewWithOnlyHead) {
  // A missing refs or info directory counts as having nothing to capture, not as a fault.
  fs::remove_all(git_dir() / "refs");
  fs::remove_all(git_dir() / "info");
  auto view = create();
  ASSERT_TRUE(view) << view.error().user_text();
  EXPECT_EQ(captured(*view), std::vector<std::string>{"HEAD"});
}

TEST_F(ReadViewTest, LooseRefsMustBePortableRegularFilesWithinTheLimits) {
  // The kind is checked in every case. The whole fault, with its limit and amount, is compared
  // only where expected is set.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<InspectionLimits()> limits;
    std::optional<SourceFault> expected;
    Kind kind;
  } cases[] = {
      {"link", [&] { fs::create_symlink("main", git_dir() / "refs/heads/alias"); },
       [] { return InspectionLimits{}; }, std::nullopt, Kind::UnsafePath},
      {"unportable name",
       [&] { test_support::write_file(git_dir() / "refs/heads/a|b", std::string(40, 'a')); },
       [] { return InspectionLimits{}; }, std::nullopt, Kind::UnsafePath},
      {"too large",
       [&] {
         const auto big = git_dir() / "refs/heads/big";
         test_support::write_file(big, "");
         // Extending the empty file gives it a size of 70 MiB, or 73400320 bytes, without writing
         // them. That is over the 67108864 bytes, or 64 MiB, allowed for one file.
         ASSERT_EQ(::truncate(big.c_str(), 70 << 20), 0);
       },
       [] { return InspectionLimits{}; },
       SourceFault::bound_exceeded(SourceLimit::FileBytes, 67108864, 70 << 20),
       Kind::BoundExceeded},
      {"too deep",
       [&] {
         // The ref lies two directories below heads, which takes the walk past a limit of 2. The
         // fault reports 3, the first level beyond it.
         fs::create_directories(git_dir() / "refs/heads/a/b");
         test_support::write_file(git_dir() / "refs/heads/a/b/c", std::string(40, 'a'));
       },
       [] {
         InspectionLimits l;
         l.max_depth = 2;
         return l;
       },
       SourceFault::bound_exceeded(SourceLimit::Depth, 2, 3), Kind::BoundExceeded},
      {"too many in all",
       [&] {
         // Each new directory holds a single file, so the limit of five is passed only if entries
         // are counted over the whole walk and not per directory.
         for (const char* d : {"refs/x", "refs/y"}) {
           fs::create_directories(git_dir() / d);
           test_support::write_file(git_dir() / d / "1", "");
         }
       },
       [] {
         InspectionLimits l;
         l.max_entries = 5;
         return l;
       },
       std::nullopt, Kind::BoundExceeded},
  };
  for (const auto& c : cases) {
    // Each case starts from a new repository, so the bad ref of one case cannot cause the fault of
    // the next.
    fs::remove_all(repo_);
    git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
    c.make();
    auto view = create(control(c.limits()));
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error().kind(), c.kind) << c.what;
    if (c.expected) {
      EXPECT_EQ(view.error(), *c.expected) << c.what;
    }
  }
}

TEST_F(ReadViewTest, ATouchedOrReplacedRefIsNoticedAndASwappedViewIsLeftAlone) {
  auto view = create();
  ASSERT_TRUE(view) << view.error().user_text();
  ASSERT_TRUE(view->verify());
  const auto ref = git_dir() / "refs/heads/main";
  const auto content = test_support::read_file(ref);
  fs::remove(ref);
  // The ref comes back with the same bytes, so comparing contents would miss the change.
  // Verification has to notice that it is no longer the file that was captured.
  test_support::write_file(ref, content);
  EXPECT_EQ(view->verify().error().kind(), Kind::SourceChanged);

  // The first view no longer verifies, so the cleanup check starts from a view made after the ref
  // was rewritten.
  auto fresh = create();
  ASSERT_TRUE(fresh);
  const auto name = fresh->name();
  // The view's directory is moved away and an empty one takes its name. Cleanup must see that the
  // name no longer leads to its own directory and delete neither of them by mistake.
  fs::rename(workspace_path_ / name, workspace_path_ / (name + ".moved"));
  fs::create_directory(workspace_path_ / name);
  auto workspace = SourceDirectory::open_matching(workspace_path_, file_access::identities_equal);
  auto cleaned = GitReadView::cleanup(std::move(*fresh), *workspace, control());
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().kind(), Kind::SourceChanged);
  EXPECT_TRUE(fs::exists(workspace_path_ / (name + ".moved") / "HEAD"));
}

// The data folder this process holds moved aside and another folder put at its path: a dropped
// inspection's workspace goes from the folder held, and the folder at the path keeps its own.
TEST(HeldDataFolder, ADroppedInspectionWorkspaceGoesFromTheFolderHeld) {
  const test_support::TempDir tmp;
  const fs::path data = fs::canonical(tmp.path()) / "data";
  const fs::path scratch = data / "scratch";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  // An open descriptor stays with its directory through a rename, so the folder held and the
  // folder at the path can become two different ones below.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  auto workspace = source_git_read_view::InspectionWorkspace::create(scratch);
  ASSERT_TRUE(workspace) << workspace.error().user_text();
  // The path is copied before the workspace is moved from, since both checks at the end need it.
  const fs::path made = workspace->path();
  EXPECT_TRUE(fs::is_directory(made / "home"));
  const fs::path aside = tmp.path() / "aside";
  fs::rename(data, aside);
  // The same names are made again at the old path, so a removal that went by path would find
  // something to delete there. The workspace itself is dropped at the end of the block that
  // follows.
  fs::create_directories(made / "home");

  { const auto dropped = std::move(*workspace); }
  EXPECT_FALSE(fs::exists(aside / "scratch" / made.filename())) << "left in the folder held";
  EXPECT_TRUE(fs::exists(made / "home")) << "removed from the folder at the path";
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture
