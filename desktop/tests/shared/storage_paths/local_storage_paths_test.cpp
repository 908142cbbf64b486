/*
 * Runs ensure_local_storage_paths against temporary directories and checks what it leaves on disk:
 * owner-only folders and an empty database file on a first run, unchanged database contents on a
 * second, and an error with no database file when a plain file stands where a folder should go.
 */
#include "shared/storage_paths/local_storage_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/test_support.hpp"

namespace caldermoss::storage {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits that stat also returns, so a directory compares as 0700.
  return st.st_mode & 0777;
}

TEST(LocalStoragePaths, AFirstRunCreatesOwnerOnlyPlaces) {
  test_support::TempDir dir;
  const std::filesystem::path data = dir / "share" / "dev.caldermoss";
  auto paths = ensure_local_storage_paths(data);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->database_path, data / "caldermoss.db");
  EXPECT_EQ(paths->object_store_dir, data / "objects");
  EXPECT_EQ(paths->projects_dir, data / "objects" / "projects");
  // The parent made on the way, share, is held to the same mode as the data directory.
  for (const auto& d : {dir / "share", data, data / "objects", data / "objects" / "projects"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_EQ(mode_of(paths->database_path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(paths->database_path), 0u);
}

TEST(LocalStoragePaths, AnExistingDatabaseIsLeftAsItIs) {
  test_support::TempDir dir;
  ASSERT_TRUE(ensure_local_storage_paths(dir.path()));
  // Known contents show whether the second call truncates or rewrites the file.
  test_support::write_file(dir / "caldermoss.db", "SQLite format 3");
  std::filesystem::remove_all(dir / "objects");
  ASSERT_TRUE(ensure_local_storage_paths(dir.path()));
  EXPECT_EQ(test_support::read_file(dir / "caldermoss.db"), "SQLite format 3");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "objects" / "projects"));
}

TEST(LocalStoragePaths, AFileInTheWayGivesTheSystemsText) {
  test_support::TempDir dir;
  test_support::write_file(dir / "objects", "not a directory");
  auto paths = ensure_local_storage_paths(dir.path());
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "Not a directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "caldermoss.db"));
}

}  // namespace
}  // namespace caldermoss::storage
