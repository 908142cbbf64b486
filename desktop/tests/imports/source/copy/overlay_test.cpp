/*
 * Checks the two ways a working tree is filled from a reviewed source: laying approved entries
 * over it, and checking out a commit without its sensitive paths. Overlay tests record entries
 * from a source folder, may then alter the disk, and compare the error kind and the tree after
 * copy_entries. Timing matters there, because an entry holds the identity and digest of the moment
 * it was built. The checkout test uses real git repositories, fetching the commit into the tree
 * before checkout_filtered runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "copy_fixture.hpp"
#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "source_git_process/source_git_process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy {
namespace {

namespace fs = std::filesystem;
using file_access::FileIdentity;
using source_inventory::EntryKind;
using source_inventory::NativeEntry;
using Kind = SourceFault::Kind;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

// A folder that cannot be opened makes value() throw, so a broken setup ends the test instead of
// passing for a refusal by the code under test.
SourceDirectory open_dir(const fs::path& path) {
  return SourceDirectory::open_matching(path, file_access::identities_equal).value();
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    source_ = base_ / "source";
    tree_ = base_ / "tree";
    fs::create_directories(source_);
    fs::create_directories(tree_);
  }

  // An entry as the review recorded it from the source as it is now.
  NativeEntry file(const std::string& path, bool executable = false) const {
    NativeEntry entry;
    entry.path = path;
    entry.kind = EntryKind::file;
    entry.executable = executable;
    // Identity and digest are read when this is called, so a later change to the file makes the
    // entry stale. The file must already exist, or value() throws.
    entry.identity = FileIdentity::at(source_ / path).value();
    entry.content_sha256 = digest::sha256_hex(test_support::read_file(source_ / path)).value();
    return entry;
  }
  NativeEntry link(const std::string& path) const {
    NativeEntry entry;
    entry.path = path;
    entry.kind = EntryKind::symlink;
    entry.identity = FileIdentity::at(source_ / path).value();
    // Keeps the link's own text without resolving it, so a link to a missing target can be
    // recorded too.
    entry.link_target = fs::read_symlink(source_ / path).string();
    return entry;
  }
  static NativeEntry deleted(const std::string& path) {
    NativeEntry entry;
    entry.path = path;
    entry.kind = EntryKind::deleted;
    return entry;
  }

  std::expected<void, SourceFault> overlay(const std::vector<NativeEntry>& entries,
                                           std::set<std::string> approved = {},
                                           std::optional<InspectionControl> c = {}) {
    // An empty set means that all entries are approved, which keeps the common call short. A test
    // that wants a mismatch has to pass a set of its own.
    if (approved.empty()) {
      for (const auto& e : entries)
        approved.insert(e.path);
    }
    auto root = open_dir(source_);
    auto tree = open_dir(tree_);
    return copy_entries(root, entries, approved, tree, c ? *c : testing::control());
  }

  test_support::TempDir dir_;
  fs::path base_;
  fs::path source_;
  fs::path tree_;
};

TEST_F(OverlayTest, CopiesFilesAndLinksAsRecordedAndPrunesDeletions) {
  put(source_ / "src/new.txt", "new\n");
  put(source_ / "run.sh", "#!/bin/sh\n");
  fs::create_symlink("missing/target", source_ / "dangling");
  put(tree_ / "old/deep/gone.txt", "old");
  put(tree_ / "old/keep.txt", "keep");
  put(tree_ / "lonely/only/gone.txt", "x");
  put(tree_ / "src/new.txt", "committed");
  // An empty directory sits where the link must go, and the copy is expected to replace it. A
  // directory with content is refused instead, as a later test shows.
  fs::create_directories(tree_ / "dangling");

  // The last deletion names a path the tree never had, which must count as done and not as an
  // error.
  auto done = overlay({file("src/new.txt"), file("run.sh", true), link("dangling"),
                       deleted("old/deep/gone.txt"), deleted("lonely/only/gone.txt"),
                       deleted("never/there.txt")});
  ASSERT_TRUE(done) << done.error().user_text();
  EXPECT_EQ(test_support::read_file(tree_ / "src/new.txt"), "new\n");
  // The mode follows the entry's executable flag: 0700 with it and 0600 without it, with nothing
  // granted to group or others.
  EXPECT_EQ(fs::status(tree_ / "run.sh").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(tree_ / "src/new.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_symlink(tree_ / "dangling"));
  EXPECT_EQ(fs::read_symlink(tree_ / "dangling"), "missing/target");
  // Pruning climbs through emptied parents and stops at the first one still in use. Removing
  // old/deep/gone.txt takes old/deep but leaves old because of keep.txt, while
  // lonely/only/gone.txt takes both of its parents.
  EXPECT_FALSE(fs::exists(tree_ / "old/deep"));
  EXPECT_TRUE(fs::exists(tree_ / "old/keep.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "lonely"));
}

TEST_F(OverlayTest, NothingApprovedTouchesNothingAndAnUnmatchedApprovalTouchesNothing) {
  EXPECT_TRUE(overlay({}, {}));
  put(source_ / "a.txt", "a");
  put(tree_ / "gone.txt", "x");
  // b.txt is approved but has no entry. The sets are compared before the first change, so neither
  // the copy of a.txt nor the deletion of gone.txt happens.
  auto refused = overlay({file("a.txt"), deleted("gone.txt")}, {"a.txt", "gone.txt", "b.txt"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_FALSE(fs::exists(tree_ / "a.txt"));
  EXPECT_TRUE(fs::exists(tree_ / "gone.txt"));
}

TEST_F(OverlayTest, ASourceChangedSinceReviewIsNotCopied) {
  put(source_ / "a.txt", "aaaa");
  put(source_ / "b.txt", "bbbb");
  // Both entries have to be built before the changes below, or they would describe the changed
  // files and match.
  NativeEntry edited = file("a.txt");
  NativeEntry touched = file("b.txt");
  // The new text has the same length as the old, so the size cannot give the edit away.
  put(source_ / "a.txt", "AAAA");
  // UTIME_OMIT leaves the access time alone, and the second element sets the modification time.
  // The bytes of b.txt stay the same, so this case shows that an equal digest does not outweigh a
  // changed identity.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (source_ / "b.txt").c_str(), times, 0), 0);
  for (const auto& entry : {edited, touched}) {
    auto result = overlay({entry});
    ASSERT_FALSE(result) << entry.path;
    EXPECT_EQ(result.error().kind(), Kind::SourceChanged) << entry.path;
  }
}

TEST_F(OverlayTest, AFileNeverReplacesADirectoryWithContent) {
  put(source_ / "x", "x");
  put(tree_ / "x/inner", "kept");
  auto result = overlay({file("x")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::UnsafePath);
  EXPECT_EQ(test_support::read_file(tree_ / "x/inner"), "kept");
}

TEST_F(OverlayTest, NeverFollowsALinkOutOfTheSourceOrTheTree) {
  const fs::path outside = base_ / "outside";
  put(outside / "secret.txt", "outside");
  // Links in the tree, as a checkout of the reviewed commit may leave them.
  fs::create_directory_symlink(outside, tree_ / "out");
  fs::create_directory_symlink("../outside", tree_ / "up");
  fs::create_directory_symlink("/etc", tree_ / "etc");
  // And in the source.
  fs::create_directory_symlink("../outside", source_ / "via");
  // The source has real directories under the names that are links in the tree. The entries
  // themselves are therefore sound, and the refusal has to come from the destination side.
  put(source_ / "out/secret.txt", "from source");
  put(source_ / "up/secret.txt", "from source");
  put(source_ / "etc/caldermoss-overlay-probe", "probe");
  fs::create_directories(source_ / "real");
  put(source_ / "real/file", "r");

  for (const std::string path :
       {"out/secret.txt", "up/secret.txt", "etc/caldermoss-overlay-probe"}) {
    auto result = overlay({file(path)});
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind(), Kind::UnsafePath) << path;
  }
  // A deletion whose path runs through a link prunes nothing behind it.
  put(outside / "other.txt", "outside");
  // Followed through the link, this path would reach the existing outside/other.txt, so a deletion
  // that went wrong would show in the check of that file below.
  auto pruned = overlay({deleted("up/other.txt")});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().kind(), Kind::UnsafePath);

  // A source path through a link is refused before anything is read.
  NativeEntry through = file("real/file");
  // The identity and digest still describe real/file, while the path now runs through the link via
  // to a file that does exist outside the source.
  through.path = "via/secret.txt";
  EXPECT_FALSE(overlay({through}));
  EXPECT_FALSE(fs::exists(tree_ / "via"));

  EXPECT_EQ(test_support::read_file(outside / "secret.txt"), "outside");
  EXPECT_EQ(test_support::read_file(outside / "other.txt"), "outside");
  // This and the two reads above look at the link targets themselves, since an error result alone
  // would not prove that nothing was written or removed there.
  EXPECT_FALSE(fs::exists("/etc/caldermoss-overlay-probe"));
  EXPECT_TRUE(fs::is_symlink(tree_ / "etc"));
}

TEST_F(OverlayTest, CancellationStopsBeforeTheNextEntry) {
  put(source_ / "a.txt", "a");
  std::stop_source flag;
  auto c = InspectionControl::create(flag.get_token(), {}).value();
  // The stop is requested before the overlay starts, so the very first entry must already be held
  // back. The control was made earlier and sees it through its token.
  flag.request_stop();
  auto result = overlay({file("a.txt")}, {}, c);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_FALSE(fs::exists(tree_ / "a.txt"));
}

// Prepares an operation folder with home, tmp and tree inside, open to its owner alone, and
// captures a runtime from the fixture's paths. The runtime is kept as a member because the
// checkout context takes it, the root directory and the process slot together.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "op/home");
    fs::create_directories(base_ / "op/tmp");
    fs::create_directories(base_ / "op/tree");
    fs::permissions(base_ / "op", fs::perms::owner_all);
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        runtime_tree_.root(), runtime_tree_.git(), runtime_tree_.gh(), {runtime_tree_.library()});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }

  test_support::TempDir dir_;
  fs::path base_;
  git_fixture::RuntimeTree runtime_tree_;
  source_import_runtime::NativeImportRuntime runtime_;
  source_git_process::GitProcess slot_;
};

TEST_F(CheckoutTest, SensitiveTrackedFilesNeverReachTheTreeButStayInHistory) {
  const fs::path source = base_ / "source";
  git_fixture::make_repository(
      source,
      {{"a.txt", "a\n"}, {".env", "TOKEN=x\n"}, {"keys/id.pem", "key"}, {"lib/b.txt", "b\n"}});
  // Both links lead out of the repository and are committed as links, so the checkout has to
  // recreate them without following them.
  fs::create_directory_symlink("/etc", source / "etc");
  fs::create_directory_symlink("../../..", source / "up");
  git_fixture::git(source, {"add", "--all"});
  git_fixture::git(source, {"commit", "-q", "-m", "links"});
  // rev-parse ends its output with a newline; the first 40 characters are the SHA-1 commit name.
  const std::string commit = git_fixture::git(source, {"rev-parse", "HEAD"}).substr(0, 40);
  const fs::path tree = base_ / "op/tree";
  git_fixture::git(tree, {"init", "-q"});
  // Fetching brings the commit's objects into the tree's repository but writes no working files,
  // so the files found later come from checkout_filtered.
  git_fixture::git(tree, {"fetch", "-q", source.string(), "main"});

  source_copy_git::CopyGitFacts facts;
  facts.sensitive_paths = {".env", "keys/id.pem"};
  auto root = open_dir(base_ / "op");
  auto tree_dir = open_dir(tree);
  CopyContext context{runtime_, root, slot_};
  // Without facts the sensitive paths are unknown, so the checkout refuses instead of writing
  // everything. It asks for main while the next call asks for feature/x, so the HEAD check below
  // can only be met by the second call.
  EXPECT_EQ(checkout_filtered(context, nullptr, tree_dir, "main", commit, testing::control())
                .error()
                .kind(),
            Kind::EvidenceIncomplete);
  auto done = checkout_filtered(context, &facts, tree_dir, "feature/x", commit, testing::control());
  ASSERT_TRUE(done) << done.error().user_text();

  EXPECT_EQ(test_support::read_file(tree / "a.txt"), "a\n");
  EXPECT_EQ(test_support::read_file(tree / "lib/b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(tree / ".env"));
  EXPECT_FALSE(fs::exists(tree / "keys/id.pem"));
  EXPECT_TRUE(fs::is_symlink(tree / "etc"));
  // The text of the link is kept as committed, even though it points above the tree.
  EXPECT_EQ(fs::read_symlink(tree / "up"), "../../..");
  EXPECT_EQ(test_support::read_file(tree / ".git/HEAD"), "ref: refs/heads/feature/x\n");
  EXPECT_EQ(git_fixture::git(tree, {"rev-parse", "refs/heads/feature/x"}).substr(0, 40), commit);
  // The filter covers the working files and the index, not the objects: the commit keeps its name
  // and still yields .env, while ls-files no longer lists it.
  EXPECT_EQ(git_fixture::git(tree, {"show", commit + ":.env"}), "TOKEN=x\n");
  EXPECT_EQ(git_fixture::git(tree, {"ls-files", "--", ".env"}), "");
}

}  // namespace
}  // namespace caldermoss::imports::source_copy
