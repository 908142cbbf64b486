/*
 * Exercises the two steps that clear a data directory's history, using real files in a scratch
 * directory. The tests judge append_history by the target list it fills, and database_files by
 * which files are still on disk afterwards. Both answer an entry of the wrong kind with the same
 * unexpected-entry text, so the cases vary what is wrong and keep the expected error fixed.
 */
#include "maintenance/erase/erase.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maintenance/files/messages.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

const std::string kUnexpected(texts::kUnexpectedEntry);

class EraseTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  // Initialized from temp_, so it has to stay declared after it: members are initialized in
  // declaration order.
  fs::path data_ = temp_.path();
};

TEST_F(EraseTest, AppendsTheHistoryDirectoriesThatExistInOrder) {
  std::vector<fs::path> targets{data_ / "earlier"};
  // With no history directory present the call still succeeds, and the entry already in the list
  // stays, because targets are appended rather than replaced.
  ASSERT_TRUE(erase::append_history(data_, targets).has_value());
  EXPECT_EQ(targets, std::vector<fs::path>{data_ / "earlier"});

  // Created in a different order from the one expected below, so the result cannot simply mirror
  // creation order.
  for (const char* name : {"recovery-backups", "objects", "browser-qa", "task-worktrees"})
    fs::create_directories(data_ / name);
  for (std::string_view name : erase::kDatabaseFiles)
    write_file(data_ / name, "db");
  targets.clear();
  ASSERT_TRUE(erase::append_history(data_, targets).has_value());
  EXPECT_EQ(targets, (std::vector<fs::path>{data_ / "browser-qa", data_ / "objects",
                                            data_ / "task-worktrees", data_ / "recovery-backups"}));
}

TEST_F(EraseTest, RefusesHistoryThatIsNotPlainlyOurs) {
  fs::create_directories(temp_.path() / "elsewhere");
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"browser-qa as a link",
       [&] { fs::create_directory_symlink(temp_.path() / "elsewhere", data_ / "browser-qa"); }},
      {"objects as a file", [&] { write_file(data_ / "objects", "x"); }},
      {"upgrade-snapshots as a link",
       [&] {
         fs::create_directory_symlink(temp_.path() / "elsewhere", data_ / "upgrade-snapshots");
       }},
      {"database with a second link",
       [&] {
         write_file(data_ / "caldermoss.db", "db");
         // The second name raises the file's link count to 2, which is enough for a refusal
         // although the database is an ordinary file.
         fs::create_hard_link(data_ / "caldermoss.db", temp_.path() / "elsewhere" / "copy");
       }},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(data_))
      if (entry.path().filename() != "elsewhere")
        fs::remove_all(entry.path());
    // The last case puts a hard link in here, so the directory is rebuilt along with the rest of
    // the data directory.
    fs::remove_all(temp_.path() / "elsewhere");
    fs::create_directories(temp_.path() / "elsewhere");
    c.arrange();
    std::vector<fs::path> targets;
    auto appended = erase::append_history(data_, targets);
    EXPECT_EQ(appended ? "" : appended.error(), kUnexpected) << c.what;
  }
}

TEST_F(EraseTest, DatabaseFilesGoWriterLockFirstAndDatabaseLast) {
  for (std::string_view name : erase::kDatabaseFiles)
    if (name != "caldermoss.db-shm" && name != "caldermoss.db-wal")
      write_file(data_ / name, "db");
  // A link in the middle stops the removal there: what comes before is gone, what comes after
  // stays.
  fs::create_symlink(data_ / "caldermoss.db", data_ / "caldermoss.db-wal");
  EXPECT_EQ(erase::database_files(data_).error(), kUnexpected);
  EXPECT_FALSE(fs::exists(data_ / "caldermoss.db.writer.lock"));
  EXPECT_TRUE(fs::exists(data_ / "caldermoss.db-journal"));
  EXPECT_TRUE(fs::exists(data_ / "caldermoss.db"));

  fs::remove(data_ / "caldermoss.db-wal");
  // With the link gone the same call finishes the job, and the files missing by now do not make it
  // fail.
  ASSERT_TRUE(erase::database_files(data_).has_value());
  EXPECT_TRUE(fs::is_empty(data_));
}

}  // namespace
}  // namespace caldermoss::maintenance
