/*
 * Checks the file primitives that cleanup is built on: removing trees, classifying entries,
 * comparing paths and writing markers. Most tests build real entries in a scratch directory, call
 * one function and then look at the disk as well as the result. Two error texts carry the meaning
 * throughout: the unexpected-entry text for something that should not be touched, and the cleanup
 * text for an operation that failed. Cases that need a mount run their body through with_mount and
 * are skipped where no private mount namespace is available.
 */
#include "maintenance/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "mount_probe.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const std::string kUnexpected(texts::kUnexpectedEntry);
const std::string kCleanup(texts::kCleanup);

class FilesTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  fs::path root_ = temp_.path();
};

// The other tests compare errors with these constants, so a changed wording would pass them
// unnoticed; only the literals here pin the sentences. The three escaped bytes are the UTF-8 form
// of a typographic apostrophe, and the escape ends before the t because t is not a hexadecimal
// digit.
TEST(MaintenanceTexts, AreTheFixedSentences) {
  EXPECT_EQ(texts::kUnexpectedEntry,
            "Caldermoss found an unexpected file, link or project location. Cleanup stopped to "
            "protect your work.");
  EXPECT_EQ(texts::kCleanup,
            "Caldermoss couldn\xE2\x80\x99t finish cleanup. Check file permissions and free space, "
            "then try again. Your project folders stay on this computer.");
  EXPECT_EQ(texts::kSaving,
            "Caldermoss couldn\xE2\x80\x99t finish saving your work. Your projects are safe. Open "
            "Caldermoss to try again.");
}

// Links, a hard link and a fifo below the root are removed as entries in their own right. The file
// outside is reachable from the tree by three routes, two symbolic links and one hard link, and
// has to keep its content through all of them.
TEST_F(FilesTest, RemoveTakesTreesWithoutFollowingLinksInside) {
  fs::create_directories(root_ / "outside" / "deep");
  write_file(root_ / "outside" / "deep" / "keep", "mine");
  fs::create_directories(root_ / "tree" / "a" / "b" / "c");
  write_file(root_ / "tree" / "a" / "file", "x");
  write_file(root_ / "tree" / "a" / "b" / "c" / "file", "x");
  fs::create_symlink(root_ / "outside", root_ / "tree" / "a" / "to-dir");
  fs::create_symlink(root_ / "outside" / "deep" / "keep", root_ / "tree" / "a" / "b" / "to-file");
  fs::create_hard_link(root_ / "outside" / "deep" / "keep", root_ / "tree" / "hard");
  ::mkfifo((root_ / "tree" / "a" / "fifo").c_str(), 0600);
  ASSERT_TRUE(files::remove(root_ / "tree").has_value());
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  EXPECT_EQ(read_file(root_ / "outside" / "deep" / "keep"), "mine");

  // Removing something that is already absent is a success, which lets an interrupted cleanup be
  // run again.
  EXPECT_TRUE(files::remove(root_ / "absent").has_value());

  write_file(root_ / "two", "x");
  fs::create_hard_link(root_ / "two", root_ / "two-again");
  ASSERT_TRUE(files::remove(root_ / "two").has_value());  // any link count
  EXPECT_TRUE(fs::exists(root_ / "two-again"));
}

// The rule for the root is stricter than for what lies below it: a link or fifo inside a tree is
// removed, but the same thing named as the root is refused and stays.
TEST_F(FilesTest, RemoveRefusesWhatIsNotAFileOrDirectory) {
  fs::create_directories(root_ / "target");
  write_file(root_ / "target" / "keep", "x");
  fs::create_symlink(root_ / "target", root_ / "link");
  ::mkfifo((root_ / "fifo").c_str(), 0600);
  EXPECT_EQ(files::remove(root_ / "link").error(), kUnexpected);
  EXPECT_EQ(files::remove(root_ / "fifo").error(), kUnexpected);
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::exists(root_ / "target" / "keep"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "fifo")));
}

TEST_F(FilesTest, RemoveReportsAFailureAsTheCleanupText) {
  const fs::path volume = root_ / "volume";
  fs::create_directories(volume);
  const int status = testing::with_mount(volume, [&] {
    fs::create_directories(volume / "tree" / "sub");
    write_file(volume / "tree" / "sub" / "f", "x");
    // On a read-only file system the deletion fails whatever the user's permissions, so the test
    // also holds when run as root.
    if (::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return false;
    auto removed = files::remove(volume / "tree");
    // The body reports through its return value, and true arrives as status 0. All conditions are
    // therefore joined into one result instead of separate expectations.
    return !removed && removed.error() == kCleanup && fs::exists(volume / "tree" / "sub" / "f");
  });
  if (status == testing::kNoPrivateMount)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

// The volume sits two levels below the root, so the mount has to be noticed during the descent and
// not just at the start. Nothing is claimed about the sibling file named before, which may or may
// not be gone when removal stops.
TEST_F(FilesTest, RemoveStopsAtAMountInsideTheTree) {
  fs::create_directories(root_ / "tree" / "sub" / "volume");
  write_file(root_ / "tree" / "before", "x");
  const fs::path volume = root_ / "tree" / "sub" / "volume";
  const int status = testing::with_mount(volume, [&] {
    write_file(volume / "theirs", "keep");
    auto removed = files::remove(root_ / "tree");
    return !removed && removed.error() == kUnexpected && read_file(volume / "theirs") == "keep";
  });
  if (status == testing::kNoPrivateMount)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);

  // Mounted on the root itself: nothing of the volume is emptied.
  const int on_root = testing::with_mount(volume, [&] {
    // Written again because this is a second, separate mount on the same directory.
    write_file(volume / "theirs", "keep");
    auto removed = files::remove(volume);
    return !removed && removed.error() == kUnexpected && read_file(volume / "theirs") == "keep";
  });
  EXPECT_EQ(on_root, 0);
}

TEST_F(FilesTest, EntryChecks) {
  fs::create_directories(root_ / "dir");
  write_file(root_ / "file", "12345");
  write_file(root_ / "linked", "x");
  fs::create_hard_link(root_ / "linked", root_ / "linked-again");
  fs::create_symlink(root_ / "file", root_ / "link");
  ::mkfifo((root_ / "fifo").c_str(), 0600);

  struct Case {
    const char* name;
    // Three outcomes share one field: true means the entry was found, false means it is absent
    // without an error, and nullopt means the call must fail.
    std::optional<bool> regular;  // present / absent, nullopt for the unexpected-entry text
    std::optional<bool> metadata;
    std::optional<bool> directory;
  };
  // The rows differ in how strict each check is. The file named linked has two names, so regular
  // refuses it while metadata accepts it, and metadata also accepts the fifo. A symbolic link is
  // refused by all three, even though this one leads to a plain file.
  const Case cases[] = {
      {"absent", false, false, false},
      {"file", true, true, std::nullopt},
      {"dir", std::nullopt, true, true},
      {"linked", std::nullopt, true, std::nullopt},
      {"link", std::nullopt, std::nullopt, std::nullopt},
      {"fifo", std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path p = root_ / c.name;
    auto regular = files::regular(p);
    auto metadata = files::metadata(p);
    auto directory = files::directory(p);
    if (c.regular)
      EXPECT_EQ(regular.value().has_value(), *c.regular) << c.name;
    else
      EXPECT_EQ(regular.error(), kUnexpected) << c.name;
    if (c.metadata)
      EXPECT_EQ(metadata.value().has_value(), *c.metadata) << c.name;
    else
      EXPECT_EQ(metadata.error(), kUnexpected) << c.name;
    if (c.directory)
      EXPECT_EQ(directory.value(), *c.directory) << c.name;
    else
      EXPECT_EQ(directory.error(), kUnexpected) << c.name;
  }
  // The size matches the five characters written to the file above.
  EXPECT_EQ(files::regular(root_ / "file").value()->st_size, 5);
}

TEST(FilesOverlaps, ComparesWholeComponentsIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    // When true, only a lying at or below b counts. When false, either path may contain the other:
    // /data/objects against /data/objects/work gives false one way and true both ways.
    bool one_way;
    bool expected;
  };
  // A shared prefix is not enough: objects-old and objects are different components, so those rows
  // do not overlap in either direction. A trailing slash makes no difference, and the non-ASCII
  // row shows that case is ignored beyond the ASCII letters.
  const Case cases[] = {
      {"/data/Objects/work", "/data/objects", true, true},
      {"/data/objects", "/data/objects", true, true},
      {"/data/objects/", "/data/objects", true, true},
      {"/data/objects", "/data/objects/work", true, false},
      {"/data/objects", "/data/objects/work", false, true},
      {"/data/objects-old", "/data/objects", false, false},
      {"/data/objects", "/data/objects-old", false, false},
      {"/DATA/\xC3\x84RGER/x", "/data/\xC3\xA4rger", true, true},
      {"/other", "/data", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files::overlaps(c.a, c.b, c.one_way), c.expected) << c.a << " " << c.b;
}

TEST_F(FilesTest, ProtectKeepsAPathApartFromTheTargets) {
  fs::create_directories(root_ / "data" / "objects");
  fs::create_directories(root_ / "work");
  // Spelled nothing like the target, so only resolving the link can reveal that both are the same
  // directory.
  fs::create_symlink(root_ / "data" / "objects", root_ / "alias");
  const std::vector<fs::path> objects{root_ / "data" / "objects"};
  const std::vector<fs::path> missing{root_ / "data" / "gone"};

  EXPECT_TRUE(files::protect(root_ / "work", objects, true).has_value());
  EXPECT_TRUE(files::protect(root_ / "work", {}, false).has_value());
  // Resolved through a link, the workspace is the target.
  EXPECT_EQ(files::protect(root_ / "alias", objects, true).error(), kUnexpected);
  EXPECT_EQ(files::protect(root_ / "data" / "objects" / "x", objects, true).error(), kUnexpected);
  // A target inside the workspace counts only both ways.
  EXPECT_TRUE(files::protect(root_ / "data", objects, true).has_value());
  EXPECT_EQ(files::protect(root_ / "data", objects, false).error(), kUnexpected);
  // An existing workspace needs every target resolvable.
  EXPECT_EQ(files::protect(root_ / "work", missing, true).error(), kUnexpected);
  // A workspace that does not exist is only compared as written.
  EXPECT_TRUE(files::protect(root_ / "nowhere", missing, true).has_value());
  // The written paths are enough here: data/gone/w lies below data/gone although neither exists.
  EXPECT_EQ(files::protect(root_ / "data" / "gone" / "w", missing, true).error(), kUnexpected);
}

// Marking is repeatable: a marker that is already a plain file counts as success and keeps its
// content, so the call never rewrites it. A link in the marker's place is refused even though it
// leads to a valid marker.
TEST_F(FilesTest, MarkCreatesAPrivateMarkerOnce) {
  ASSERT_TRUE(mark(root_, kMaintenancePendingMarker).has_value());
  const fs::path marker = root_ / kMaintenancePendingMarker;
  EXPECT_EQ(read_file(marker), "1");
  struct stat st {};
  ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(root_ / kEraseHistoryPendingMarker, "kept");
  ASSERT_TRUE(mark(root_, kEraseHistoryPendingMarker).has_value());
  EXPECT_EQ(read_file(root_ / kEraseHistoryPendingMarker), "kept");

  fs::create_symlink(marker, root_ / kSetupAfterMaintenanceMarker);
  EXPECT_EQ(mark(root_, kSetupAfterMaintenanceMarker).error(), kUnexpected);
  // A missing directory is a failed operation rather than a suspicious entry, hence the cleanup
  // text.
  EXPECT_EQ(mark(root_ / "no-such-dir", kSetupAfterMaintenanceMarker).error(), kCleanup);
}

}  // namespace
}  // namespace caldermoss::maintenance
