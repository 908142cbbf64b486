/*
 * Pins down how a directory is recognised by device, inode and optional creation time. The first,
 * second and last tests work on real entries in a temporary folder, so their results come from the
 * file system; the JSON test uses fixed numbers and touches no files. Together they fix which
 * changes keep an identity, which paths are refused and which texts can be read back.
 */
#include "runtime/repair_journal/identity/identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/test_support.hpp"

namespace caldermoss::runtime::repair_journal {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryIdentity, FollowsTheDirectoryAcrossARenameButNotARecreation) {
  test_support::TempDir tmp;
  const fs::path a = tmp.path() / "a";
  fs::create_directory(a);
  auto first = mac_identity(a);
  ASSERT_TRUE(first.has_value());

  // A rename on one file system keeps the inode, so the identity taken at the old path must equal
  // the one read at the new path.
  fs::rename(a, tmp.path() / "b");
  EXPECT_EQ(mac_identity(tmp.path() / "b"), first);
  EXPECT_EQ(first->matches_directory(tmp.path() / "b"), true);

  fs::remove(tmp.path() / "b");
  fs::create_directory(a);
  // A new directory may reuse the inode; the birth time (where the file system keeps one) or
  // the inode tells them apart.
  auto second = mac_identity(a);
  ASSERT_TRUE(second.has_value());
  // Without a creation time a reused inode gives two equal identities, so the comparison is made
  // only when the time is there to decide it.
  if (first->created && first->inode == second->inode) {
    EXPECT_NE(second, first);
  }
}

TEST(DirectoryIdentity, RefusesWhatIsNotARealDirectory) {
  test_support::TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  std::ofstream(tmp.path() / "file") << "x";
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link");

  // The link leads to a real directory and is still refused, so the path itself is examined and
  // not what it points to.
  EXPECT_EQ(mac_identity(tmp.path() / "link").error(), error::codes::path_invalid);
  EXPECT_EQ(mac_identity(tmp.path() / "file").error(), error::codes::path_invalid);
  EXPECT_EQ(mac_identity(tmp.path() / "missing").error(), error::codes::io_failed);
  // Absence is an answer here, not an error: the outer result succeeds and the inner optional is
  // empty, where mac_identity reports io_failed for the same path.
  auto missing = identity_if_present(tmp.path() / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(identity_if_present(tmp.path() / "file").error(), error::codes::path_invalid);
  EXPECT_EQ(ensure_directory(tmp.path() / "file").error(), error::codes::path_invalid);
  EXPECT_TRUE(ensure_directory(tmp.path() / "new").has_value());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "new"));
}

TEST(DirectoryIdentity, JsonFormsAndEquality) {
  const DirectoryIdentity with_time{7, 42, CreationTime{1700000000, 5}};
  const DirectoryIdentity without_time{7, 42, std::nullopt};
  // A missing creation time is a value of its own and does not match just any time.
  EXPECT_NE(with_time, without_time);
  EXPECT_EQ(compact_identity(without_time), R"({"device":7,"inode":42,"created":null})");
  EXPECT_EQ(compact_identity(with_time),
            R"({"device":7,"inode":42,"created":{"secs_since_epoch":1700000000,)"
            R"("nanos_since_epoch":5}})");

  struct Case {
    const char* text;
    std::optional<DirectoryIdentity> expected;
  };
  // The object form may leave out the creation time, but the array form must hold all three
  // places, so [7,42] is refused. The nanoseconds 4294967296 are 2^32, one more than 32 unsigned
  // bits can hold.
  const Case cases[] = {
      {R"({"device":7,"inode":42,"created":null})", without_time},
      {R"({"device":7,"inode":42})", without_time},
      {R"([7,42,{"secs_since_epoch":1700000000,"nanos_since_epoch":5}])", with_time},
      {R"({"device":7,"inode":42,"created":null,"extra":1})", std::nullopt},
      {R"({"inode":42})", std::nullopt},
      {R"({"device":-7,"inode":42})", std::nullopt},
      {R"({"device":7,"inode":42,"created":{"secs_since_epoch":1,"nanos_since_epoch":4294967296}})",
       std::nullopt},
      {R"([7,42])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(identity_from_json(nlohmann::ordered_json::parse(c.text)), c.expected) << c.text;
}

TEST(DirectoryIdentity, DeviceFormNeverLooksLikeTheVolumeForm) {
  test_support::TempDir tmp;
  auto device = mac_identity(tmp.path(), true);
  ASSERT_TRUE(device.has_value());
  EXPECT_FALSE(device->volume_form());
  // Either form must recognise the directory it was taken from, so callers can compare without
  // knowing which form they hold.
  EXPECT_EQ(device->matches_directory(tmp.path()), true);
  auto volume = mac_identity(tmp.path());
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->matches_directory(tmp.path()), true);
}

}  // namespace
}  // namespace caldermoss::runtime::repair_journal
