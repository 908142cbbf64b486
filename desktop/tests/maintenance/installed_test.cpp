/*
 * Checks how an installation is recognized from its executable, how it is moved to the trash, and
 * when leftover test state blocks a shutdown. Each test builds small directory trees and spoils
 * one property at a time, so the returned text can be tied to that property. Recognition and
 * trashing have their own refusal texts, while links and odd paths give the shared
 * unexpected-entry text.
 */
#include "maintenance/installed/installed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "maintenance/files/messages.hpp"
#include "maintenance/qa_shutdown/qa_shutdown.hpp"
#include "mount_probe.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const std::string kUnexpected(texts::kUnexpectedEntry);
const std::string kNotInstalled(installed::kNotInstalled);

class InstalledTest : public ::testing::Test {
 protected:
  // Creates the least that bundle_of accepts: both programs in bin and a share/caldermoss
  // directory. Calling it again after a move puts a new installation under the same name.
  static void installation(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share" / "caldermoss");
    write_file(root / "bin" / "app", "elf");
    write_file(root / "bin" / "caldermoss-utility", "elf");
  }
  test_support::TempDir temp_;
  // Resolved up front because bundle_of refuses a path that leads through a link, and a temporary
  // directory may itself be reached through one.
  fs::path root_ = fs::canonical(temp_.path());
};

TEST_F(InstalledTest, FindsOnlyACompleteRealInstallation) {
  installation(root_ / "opt" / "caldermoss");
  EXPECT_EQ(installed::bundle_of(root_ / "opt" / "caldermoss" / "bin" / "app").value(),
            root_ / "opt" / "caldermoss");

  // Each of the next three trees lacks one requirement: the utility is missing, share/caldermoss
  // is a file, or a CMakeCache.txt shows it to be a build directory.
  installation(root_ / "copy");
  fs::remove(root_ / "copy" / "bin" / "caldermoss-utility");
  EXPECT_EQ(installed::bundle_of(root_ / "copy" / "bin" / "app").error(), kNotInstalled);
  installation(root_ / "other");
  fs::remove_all(root_ / "other" / "share" / "caldermoss");
  write_file(root_ / "other" / "share" / "caldermoss", "not a directory");
  EXPECT_EQ(installed::bundle_of(root_ / "other" / "bin" / "app").error(), kNotInstalled);
  installation(root_ / "build");
  write_file(root_ / "build" / "CMakeCache.txt", "");
  EXPECT_EQ(installed::bundle_of(root_ / "build" / "bin" / "app").error(), kNotInstalled);
  // An executable outside bin/ belongs to no installation.
  EXPECT_EQ(installed::bundle_of(root_ / "opt" / "caldermoss" / "share" / "app").error(),
            kNotInstalled);

  fs::create_directory_symlink(root_ / "opt" / "caldermoss", root_ / "alias");
  // The installation behind the link is complete, so the link alone causes the refusal, and the
  // text differs from that for an incomplete one.
  EXPECT_EQ(installed::bundle_of(root_ / "alias" / "bin" / "app").error(), kUnexpected);
  EXPECT_EQ(installed::bundle_of("/app").error(), kUnexpected);
}

TEST_F(InstalledTest, TrashMovesTheInstallationWithARecordAndNeverReplaces) {
  const fs::path trash = root_ / "share" / "Trash";
  installation(root_ / "Cald ermoss");
  ASSERT_TRUE(installed::trash(root_ / "Cald ermoss", trash).has_value());
  EXPECT_FALSE(fs::exists(root_ / "Cald ermoss"));
  EXPECT_EQ(read_file(trash / "files" / "Cald ermoss" / "bin" / "app"), "elf");
  const std::string info = read_file(trash / "info" / "Cald ermoss.trashinfo");
  // The record percent-encodes the space in the original path, while the moved directory and the
  // record's own file name keep it as it is.
  const std::string path_line = "Path=" + root_.string() + "/Cald%20ermoss\n";
  EXPECT_TRUE(info.starts_with("[Trash Info]\n" + path_line + "DeletionDate=")) << info;
  // The deletion time varies from run to run, so only the total length is checked; that still
  // proves a time of the fixed width and nothing after it.
  EXPECT_EQ(
      info.size(),
      std::string("[Trash Info]\n" + path_line + "DeletionDate=2026-01-01T00:00:00\n").size());

  installation(root_ / "Cald ermoss");
  write_file(root_ / "Cald ermoss" / "second", "2");
  ASSERT_TRUE(installed::trash(root_ / "Cald ermoss", trash).has_value());
  // A taken name gets the suffix .2 in both files and info, which keeps each record paired with
  // its directory. The first installation stays untouched.
  EXPECT_EQ(read_file(trash / "files" / "Cald ermoss.2" / "second"), "2");
  EXPECT_TRUE(fs::exists(trash / "info" / "Cald ermoss.2.trashinfo"));
  EXPECT_EQ(read_file(trash / "files" / "Cald ermoss" / "bin" / "app"), "elf");

  // The byte 0xff cannot occur in UTF-8. This path does not exist either, yet the answer differs
  // from the one for absent, so the name is judged before the move is tried.
  EXPECT_EQ(installed::trash(root_ / "bad\xff", trash).error(), kUnexpected);
  EXPECT_EQ(installed::trash(root_ / "absent", trash).error(), installed::kTrashRefused);
  // A failed move must not leave a record that describes nothing.
  EXPECT_FALSE(fs::exists(trash / "info" / "absent.trashinfo"));
}

TEST_F(InstalledTest, AnInstallationOnAnotherVolumeStaysWhereItIs) {
  const fs::path volume = root_ / "volume";
  fs::create_directories(volume);
  const fs::path trash = root_ / "Trash";
  const int status = testing::with_mount(volume, [&] {
    installation(volume / "caldermoss");
    auto moved = installed::trash(volume / "caldermoss", trash);
    // A rename cannot cross file systems, and the installation is not copied instead. is_empty
    // throws for a missing path, so both trash directories must exist by now and hold nothing.
    return !moved && moved.error() == installed::kTrashRefused &&
           fs::exists(volume / "caldermoss" / "bin" / "app") && fs::is_empty(trash / "info") &&
           fs::is_empty(trash / "files");
  });
  if (status == testing::kNoPrivateMount)
    GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST_F(InstalledTest, QaStateMayHoldOnlyTheFolderViewFile) {
  const fs::path data = root_ / "data";
  const std::string kNeedsCleanup(qa_shutdown::kTestNeedsCleanup);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;  // empty for success
  };
  const Case cases[] = {
      {"nothing there", [] {}, ""},
      {"only .DS_Store",
       [&] {
         fs::create_directories(data / "browser-qa" / "state");
         write_file(data / "browser-qa" / "state" / ".DS_Store", "x");
         // Only the state folder is inspected, so a file beside it does not matter.
         write_file(data / "browser-qa" / "other", "outside state is fine");
       },
       ""},
      {"an empty subfolder", [&] { fs::create_directories(data / "mobile-qa" / "state" / "run"); },
       kNeedsCleanup},
      {".DS_Store as a link",
       [&] {
         fs::create_directories(data / "browser-qa" / "state");
         // The permitted name does not help a link: the entry must be a real file.
         fs::create_symlink(data, data / "browser-qa" / "state" / ".DS_Store");
       },
       kUnexpected},
      {"state as a link",
       [&] {
         fs::create_directories(data / "mobile-qa");
         fs::create_directory_symlink(data, data / "mobile-qa" / "state");
       },
       kUnexpected},
      {"browser-qa as a file", [&] { write_file(data / "browser-qa", "x"); }, kUnexpected},
  };
  for (const Case& c : cases) {
    // Some cases leave links that point back at this directory; remove_all deletes the links
    // themselves and does not follow them.
    fs::remove_all(data);
    fs::create_directories(data);
    c.arrange();
    auto verified = qa_shutdown::verify(data);
    EXPECT_EQ(verified ? "" : verified.error(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace caldermoss::maintenance
