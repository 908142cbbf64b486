/*
 * Captures a record of the git and gh runtime from a fixture tree and checks what it pins, what it
 * refuses, and how it is verified and stored. The tests build a RuntimeTree, change something on
 * disk or in the record, then capture, verify or read again and look at the fault kind. Capture
 * accepts or refuses the files as they are now, while verification compares them with an earlier
 * record, so the two report different kinds. The later tests cover the digest cache and capture
 * through launch material.
 */
#include "imports/source/import/runtime/source_import_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "git_fixture/git_fixture.hpp"
#include "imports/source/runtime_context/source_runtime_context.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_import_runtime {
namespace {

namespace fs = std::filesystem;
namespace files = source_import_runtime_files;
using Kind = SourceFault::Kind;

// Root and library directory come from the tree, so a test varies just the two entry points. The
// shorter overload below passes the tree's own git and gh.
std::expected<NativeImportRuntime, SourceFault> capture(const git_fixture::RuntimeTree& tree,
                                                        const fs::path& git, const fs::path& gh) {
  return NativeImportRuntime::capture_paths(tree.root(), git, gh, {tree.library()});
}

std::expected<NativeImportRuntime, SourceFault> capture(const git_fixture::RuntimeTree& tree) {
  return capture(tree, tree.git(), tree.gh());
}

// The chmod sets 0755 exactly, whatever the umask. That matters because a group-writable
// executable is refused, as the test with mode 0775 shows.
void write_executable(const fs::path& path, const std::string& text) {
  test_support::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

TEST(ImportRuntime, PinsEveryFileAndDirectoryTheImportRuns) {
  git_fixture::RuntimeTree tree;
  auto runtime = capture(tree);
  ASSERT_TRUE(runtime) << runtime.error().user_text();
  EXPECT_EQ(runtime->root.requested, tree.root());
  EXPECT_EQ(runtime->root.resolved, tree.root());
  EXPECT_EQ(runtime->gitExec.resolved, tree.root() / "source-control/libexec/git-core");
  // The order is part of what is checked: index 3 below must be git-remote-https, so a helper
  // added or moved in the capture shows up here.
  ASSERT_EQ(runtime->helpers.size(), 4u);
  EXPECT_EQ(runtime->helpers[3].requested.filename(), "git-remote-https");
  EXPECT_EQ(runtime->ca.kind, RuntimeFileKind::certificate);
  EXPECT_EQ(runtime->libraryPaths, std::vector<std::string>{tree.library().string()});
  EXPECT_EQ(runtime->binaryPaths, (std::vector<std::string>{tree.git().parent_path().string(),
                                                            tree.gh().parent_path().string()}));
  EXPECT_EQ(runtime->git.digest.size(), 64u);

  // Nothing on disk has changed since the capture, so the full check and both narrower ones have
  // to pass.
  EXPECT_TRUE(runtime->verify());
  EXPECT_TRUE(runtime->verify_git_executable());
  EXPECT_TRUE(runtime->verify_git_helpers());

  auto text = runtime->write();
  ASSERT_TRUE(text);
  auto back = NativeImportRuntime::read(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *runtime);
  // ordered_json keeps members as they stand in the text, so the comparison below fixes their
  // order as well as their names. A sorting JSON type would hide a reordering.
  const auto members = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> names;
  for (const auto& [name, value] : members.items())
    names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"root", "git", "gh", "gitExec", "helpers", "ca", "libraries",
                                      "libraryPaths", "binaries", "binaryPaths"}));
}

TEST(ImportRuntime, EntryPointsAreConfinedToTheRoot) {
  git_fixture::RuntimeTree tree;
  test_support::TempDir outside;
  write_executable(outside / "git", "#!/bin/sh\n");
  // Both links lie inside the root and differ only in their target: git-link stays in the tree,
  // git-outside leads to another temporary directory. Where the target lies therefore decides, not
  // the use of a link.
  fs::create_symlink(tree.git(), tree.root() / "git-link");
  fs::create_symlink(outside / "git", tree.root() / "git-outside");

  auto linked = capture(tree, tree.root() / "git-link", tree.gh());
  ASSERT_TRUE(linked) << linked.error().user_text();
  // The record keeps both paths: the link as it was asked for and the file it leads to.
  EXPECT_EQ(linked->git.requested, tree.root() / "git-link");
  EXPECT_EQ(linked->git.resolved, tree.git());

  // Three ways to be refused: a link that leaves the root, an absolute path with a `..` in it
  // though it names the tree's own git, and a relative path.
  for (const fs::path& git :
       {tree.root() / "git-outside", tree.root() / "source-control/bin/../bin/git",
        fs::path("source-control/bin/git")}) {
    auto refused = capture(tree, git, tree.gh());
    ASSERT_FALSE(refused) << git;
    EXPECT_EQ(refused.error().kind(), Kind::DependencyUnavailable) << git;
  }
}

TEST(ImportRuntime, TheCertificateBundleMayNotBeALinkAndMustHoldACertificate) {
  {
    git_fixture::RuntimeTree tree;
    // The bundle keeps its bytes and stays inside the root, only under another name. A git link of
    // that kind is accepted in the test above, so this refusal is particular to the certificate
    // file.
    const auto real = tree.root() / "native-artifact-media/ssl/real.pem";
    fs::rename(tree.ca(), real);
    fs::create_symlink(real, tree.ca());
    EXPECT_EQ(capture(tree).error().kind(), Kind::DependencyUnavailable);
  }
  // Finding both marker texts is not enough. The second case has them back to back with nothing
  // between, and the third has them in the wrong order.
  struct Case {
    std::string content;
    bool accepted;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n", true},
      {"-----BEGIN CERTIFICATE----------END CERTIFICATE-----", false},
      {"-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n", false},
      {"no certificate in here at all, only words", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files::has_certificate(c.content), c.accepted) << c.content;
}

TEST(ImportRuntime, AnExecutableThatLosesItsExecuteBitsOrGainsGroupWriteIsRefused) {
  // 0644 takes the execute bits away; 0775 keeps them and adds write for the group. Each mode gets
  // a fresh tree, so one cannot affect the other.
  for (mode_t mode : {mode_t{0644}, mode_t{0775}}) {
    git_fixture::RuntimeTree tree;
    // Shows that the tree is accepted as built, which leaves the chmod as the cause of the
    // refusal.
    ASSERT_TRUE(capture(tree));
    ::chmod(tree.git().c_str(), mode);
    auto again = capture(tree);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::DependencyUnavailable);
  }
}

TEST(ImportRuntime, AReplacedExecutableIsCaughtBeforeGitRuns) {
  git_fixture::RuntimeTree tree;
  auto runtime = capture(tree);
  ASSERT_TRUE(runtime);
  // Same bytes, same size and times; only the inode tells it apart.
  const auto copy = tree.root() / "source-control/bin/git.new";
  fs::copy_file(tree.git(), copy);
  ::chmod(copy.c_str(), 0755);
  // The times must be read before the rename, because afterwards the same path names the copy.
  // utimensat takes them to the nanosecond, so the modification time gives no hint of the swap.
  struct stat st {};
  ASSERT_EQ(::stat(tree.git().c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  // The rename puts the copy's inode under the recorded path in one step, so the path exists
  // throughout and still leads to a working git.
  fs::rename(copy, tree.git());
  auto verified = runtime->verify_git_executable();
  ASSERT_FALSE(verified);
  // SourceChanged, not the DependencyUnavailable of a failed capture: the new file would be
  // acceptable by itself, but it is not the one recorded.
  EXPECT_EQ(verified.error().kind(), Kind::SourceChanged);
  EXPECT_EQ(runtime->verify().error().kind(), Kind::SourceChanged);
}

TEST(ImportRuntime, GitAndGhInOneDirectoryShareOneBinaryEntry) {
  git_fixture::RuntimeTree tree;
  const auto gh = tree.git().parent_path() / "gh";
  fs::copy_file(tree.gh(), gh);
  ::chmod(gh.c_str(), 0755);
  // Calls capture_paths directly because the helpers pass a library directory. The empty list also
  // shows that a runtime without libraries is valid.
  auto runtime = NativeImportRuntime::capture_paths(tree.root(), tree.git(), gh, {});
  ASSERT_TRUE(runtime) << runtime.error().user_text();
  // One entry, where the first test has two: the shared parent directory of git and gh is listed
  // once.
  EXPECT_EQ(runtime->binaryPaths, std::vector<std::string>{tree.git().parent_path().string()});
  EXPECT_TRUE(runtime->libraries.empty());
  EXPECT_TRUE(runtime->libraryPaths.empty());
}

TEST(ImportRuntime, ARecordWithAnUnknownMissingOrMisnamedMemberIsUnreadable) {
  git_fixture::RuntimeTree tree;
  auto runtime = capture(tree);
  ASSERT_TRUE(runtime);
  // The cases below copy this valid record and damage one thing, so a refusal can be put down to
  // that change. They reach both the top level and the nested file entries.
  const auto good = runtime->to_json();
  std::vector<std::pair<std::string, json::Value>> cases;
  {
    auto v = good;
    v["extra"] = 1;
    cases.emplace_back("extra member", v);
  }
  {
    auto v = good;
    v.erase("ca");
    cases.emplace_back("missing member", v);
  }
  {
    auto v = good;
    v["git"]["kind"] = "script";
    cases.emplace_back("unknown kind", v);
  }
  {
    auto v = good;
    v["helpers"][0].erase("digest");
    cases.emplace_back("helper without digest", v);
  }
  for (const auto& [what, value] : cases)
    EXPECT_FALSE(NativeImportRuntime::read(value.dump())) << what;
  // The repeated key is written as raw text, since the cases above are dumped from an already
  // built value.
  EXPECT_FALSE(NativeImportRuntime::read(R"({"root":{},"root":{}})"));
}

TEST(ImportRuntime, TheDigestCacheKeepsTheLatestHundredAndTwentyEightFiles) {
  git_fixture::RuntimeTree tree;
  std::vector<fs::path> paths;
  fs::create_directory(tree.root() / "many");
  // 129 files is one more than the cache keeps. The number in the script text gives each file its
  // own content, hence its own digest.
  for (int i = 0; i < 129; ++i) {
    paths.push_back(tree.root() / "many" / ("tool-" + std::to_string(i)));
    write_executable(paths.back(), "#!/bin/sh\necho " + std::to_string(i) + "\n");
  }
  ::chmod((tree.root() / "many").c_str(), 0755);
  const auto first =
      files::RuntimeFile::capture(tree.root(), paths[0], RuntimeFileKind::executable);
  ASSERT_TRUE(first) << first.error().user_text();
  EXPECT_TRUE(files::detail::digest_cached(paths[0]));
  // Captures files 1 to 128. With file 0 that makes 129 entries, so the last capture pushes out
  // file 0, which has not been touched since the start.
  for (std::size_t i = 1; i < paths.size(); ++i)
    ASSERT_TRUE(files::RuntimeFile::capture(tree.root(), paths[i], RuntimeFileKind::executable));
  EXPECT_FALSE(files::detail::digest_cached(paths[0]));
  EXPECT_TRUE(files::detail::digest_cached(paths[128]));
  auto again = files::RuntimeFile::capture(tree.root(), paths[0], RuntimeFileKind::executable);
  ASSERT_TRUE(again);
  // Losing the cache entry costs another read of the file but must not alter the record: the
  // digest worked out anew equals the first one.
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(files::detail::digest_cached(paths[0]));
}

TEST(ImportRuntime, TheActionsRecordComesFromTheActiveRuntimesLaunchMaterial) {
  git_fixture::RuntimeTree tree;
  auto pool = std::make_shared<async_runtime::Runtime>();
  runtime::contracts::RuntimeLaunchMaterial material;
  material.root = tree.root();
  material.git = tree.git();
  material.gh = tree.gh();
  material.library_paths = {tree.library()};
  // This overload takes the launch material itself, and the result must equal a capture from the
  // same paths. The overload used further down takes the setup manager instead.
  auto captured = source_runtime_context::capture_runtime(material, *pool);
  ASSERT_TRUE(captured) << captured.error().user_text();
  EXPECT_EQ(*captured, *capture(tree));

  // Runtime setup that has not made a runtime active hands out no material.
  runtime::manager::ManagerConfig config;
  // The pool is shared, not moved, because the capture below still needs it.
  config.runtime = pool;
  auto manager = runtime::manager::RuntimeSetupManager::create(std::move(config));
  auto none = source_runtime_context::capture_runtime(*manager, *pool);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::DependencyUnavailable);
}

}  // namespace
}  // namespace caldermoss::imports::source_import_runtime
