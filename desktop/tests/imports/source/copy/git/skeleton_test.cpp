/*
 * Finds the ignored paths of a plain folder by way of a skeleton, a second directory that receives
 * the folder's .gitignore files. The scan walks the folder and passes names to a query, which runs
 * git with the skeleton as its work tree and answers with the ignored ones. The fixture wraps that
 * query to count its calls, so the tests can check the result, the limits and the batching.
 */
#include "imports/source/git/read_view/skeleton.hpp"

#include "reader_fixture.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using file_access::SourceDirectory;
using source_fault::SourceLimit;
namespace skeleton = source_git_read_view::skeleton;

class IgnoreScanTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    folder_ = base_ / "folder";
    fs::create_directories(folder_);
    // The throw-away repository whose work tree is the skeleton.
    git_fixture::make_repository(base_ / "files-only");
    skeleton_ = base_ / "skeleton";
    fs::create_directory(skeleton_);
    fs::permissions(skeleton_, fs::perms::owner_all);
    // The workspace is created directly, because open() would look for a repository at a path
    // where these tests make none.
    auto workspace = source_git_read_view::InspectionWorkspace::create(scratch_);
    ASSERT_TRUE(workspace);
    workspace_.emplace(std::move(*workspace));
  }

  void file(const std::string& path, const std::string& text = "x") {
    fs::create_directories((folder_ / path).parent_path());
    test_support::write_file(folder_ / path, text);
  }

  std::expected<std::set<std::string>, SourceFault> scan(const InspectionControl& c = control()) {
    auto root = SourceDirectory::open_matching(folder_, file_access::identities_equal);
    auto skeleton_dir = SourceDirectory::open_matching(skeleton_, file_access::identities_equal);
    EXPECT_TRUE(root && skeleton_dir);
    // The git directory and the index come from the throw-away repository, while the work tree is
    // the skeleton. Git therefore never works in the folder being scanned.
    const source_git_read_view::FilesOnlyRepository repository{base_ / "files-only/.git",
                                                               base_ / "files-only/.git", skeleton_,
                                                               base_ / "files-only/.git/index"};
    auto query = skeleton::files_only_query(runtime_, slot_, *workspace_, repository, c);
    return skeleton::scan(*root, *skeleton_dir, c, [&](std::string_view input) {
      ++queries_;
      return query(input);
    });
  }

  fs::path folder_;
  fs::path skeleton_;
  int queries_ = 0;
};

TEST_F(IgnoreScanTest, EveryGitignoreOfTheFolderDecides) {
  file(".gitignore", "*.log\nbuild/\n");
  file("a.log");
  file("keep.txt");
  file("build/out.o");
  file("src/.gitignore", "secret.txt\n");
  file("src/secret.txt");
  file("src/main.c");
  file("node_modules/pkg/index.js");
  file(".GIT/config");
  auto ignored = scan();
  ASSERT_TRUE(ignored) << ignored.error().user_text();
  // The file build/out.o is covered by its directory, and src/secret.txt is ignored only through
  // the nested .gitignore, so both files must have reached the skeleton.
  EXPECT_EQ(*ignored, (std::set<std::string>{"a.log", "build/", "src/secret.txt"}));
  EXPECT_EQ(test_support::read_file(skeleton_ / "src/.gitignore"), "secret.txt\n");
  EXPECT_TRUE(fs::exists(skeleton_ / ".gitignore"));
  // Neither the dependency folder nor anything named .git is entered.
  EXPECT_FALSE(fs::exists(skeleton_ / "node_modules"));
  // The upper-case spelling shows that the name is matched without regard to case.
  EXPECT_FALSE(fs::exists(skeleton_ / ".GIT"));
}

TEST_F(IgnoreScanTest, LimitsOfTheWalk) {
  file("a/b/c/d.txt");
  source_fault::InspectionLimits limits;
  // With no entries allowed, the first one met already breaks the limit, so the amount reported is
  // 1.
  limits.max_entries = 0;
  EXPECT_EQ(scan(control(limits)).error(), SourceFault::bound_exceeded(SourceLimit::Entries, 0, 1));
  limits.max_entries = 100;
  limits.max_depth = 2;
  EXPECT_EQ(scan(control(limits)).error(), SourceFault::bound_exceeded(SourceLimit::Depth, 2, 3));
  // The directories a, b and c make three levels and the file in c adds none, so 3 is just enough
  // where 2 was refused.
  limits.max_depth = 3;
  EXPECT_TRUE(scan(control(limits)));
}

TEST_F(IgnoreScanTest, ALargeDirectoryIsQueriedInBatches) {
  for (int i = 0; i < 5000; ++i)
    test_support::write_file(folder_ / ("f" + std::to_string(i)), "");
  auto ignored = scan();
  ASSERT_TRUE(ignored) << ignored.error().user_text();
  EXPECT_TRUE(ignored->empty());
  // Two queries for 5000 names mean that a batch holds fewer than 5000 and that at least one took
  // 2500 or more.
  EXPECT_EQ(queries_, 2);
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture
