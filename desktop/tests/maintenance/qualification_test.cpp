/*
 * Tests the two halves of qualification that need no running app. One is a check of paths, which
 * accepts a single layout below a specially named root and returns its Applications folder; the
 * other is the file that acknowledges a completed shutdown. Most layout cases use paths that are
 * never created, so names alone decide them, while the home chain test puts real entries on disk.
 * The acknowledgement also depends on an environment variable, which its fixture sets and removes
 * around each test.
 */
#include "maintenance/qualification/qualification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "maintenance/files/messages.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::string_view kId = "com.tallowbrink.caldermoss.forvale";
const std::string kUnexpected(texts::kUnexpectedEntry);

class QualificationTest : public ::testing::Test {
 protected:
  // <root>/Applications/Caldermoss/bin/app, and the data directory the check expects.
  fs::path executable(const fs::path& root) const {
    return root / "Applications" / "Caldermoss" / "bin" / "app";
  }
  // The identifier can be replaced, so that a case can use the right place with the wrong name.
  static fs::path data_dir(const fs::path& root, std::string_view id = kId) {
    return root / "qualification-home" / ".local" / "share" / std::string(id);
  }
  // The order of these members matters: `base_` is computed from `temp_` and `root_` from `base_`,
  // and members are initialized in the order of declaration.
  test_support::TempDir temp_;
  fs::path base_ = fs::canonical(temp_.path());
  fs::path root_ = base_ / "caldermoss-macos-installer-a1B2c3";
};

TEST_F(QualificationTest, AcceptsTheRootsLayoutAndReturnsItsApplicationsFolder) {
  // Nothing needs to exist yet: the copy creates its data directory on its first start.
  EXPECT_EQ(qualification::checked_mac_installation(executable(root_), kId, data_dir(root_)),
            root_ / "Applications");

  fs::create_directories(data_dir(root_));
  EXPECT_EQ(qualification::checked_mac_installation(executable(root_), kId, data_dir(root_)),
            root_ / "Applications");
}

TEST_F(QualificationTest, RefusesAnotherLayoutRootNameOrDataDirectory) {
  struct Case {
    const char* what;
    fs::path executable;
    fs::path data;
  };
  // The name must end in exactly six ASCII letters or digits, as in `a1B2c3`. The non-ASCII root
  // has four such characters and one letter of two bytes, six bytes in all, so counting bytes
  // alone would let it through.
  const fs::path short_root = base_ / "caldermoss-macos-installer-a1B2c";
  const fs::path underscore = base_ / "caldermoss-macos-installer-a1B2c_";
  const fs::path long_root = base_ / "caldermoss-macos-installer-a1B2c34";
  const fs::path other_prefix = base_ / "caldermoss-linux-installer-a1B2c3";
  const fs::path non_ascii = base_ / "caldermoss-macos-installer-a1B2\xc3\xa9";
  // Each case departs from the accepted layout in one respect. For the wrong root names the data
  // directory moves along with the root, so a mismatch between the two cannot be what causes the
  // refusal.
  const Case cases[] = {
      {"five characters after the prefix", executable(short_root), data_dir(short_root)},
      {"an underscore as sixth character", executable(underscore), data_dir(underscore)},
      {"seven characters after the prefix", executable(long_root), data_dir(long_root)},
      {"another prefix", executable(other_prefix), data_dir(other_prefix)},
      {"a letter outside ASCII", executable(non_ascii), data_dir(non_ascii)},
      {"not in Applications", root_ / "Programs" / "Caldermoss" / "bin" / "app", data_dir(root_)},
      {"one level too shallow", root_ / "Applications" / "bin" / "app", data_dir(root_)},
      {"at the top of the file system", "/bin/app", data_dir(root_)},
      {"another bundle identifier", executable(root_), data_dir(root_, "com.example.other")},
      {"data outside the root", executable(root_), base_ / ".local" / "share" / std::string(kId)},
      {"data one level deeper", executable(root_), data_dir(root_) / "more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qualification::checked_mac_installation(c.executable, kId, c.data).error(),
              kUnexpected)
        << c.what;
  }
}

TEST_F(QualificationTest, EveryFolderOfTheHomeChainMustBeARealDirectory) {
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere / "share" / std::string(kId));
  fs::create_directories(root_ / "qualification-home");
  // The expected path still matches as text, and it even leads to an existing directory through
  // the link. Only looking at each folder itself, without following it, reveals the difference.
  fs::create_directory_symlink(elsewhere, root_ / "qualification-home" / ".local");
  EXPECT_EQ(
      qualification::checked_mac_installation(executable(root_), kId, data_dir(root_)).error(),
      kUnexpected);

  // Removes the link, not the directory it points to, so that a real `.local` can take its place.
  fs::remove(root_ / "qualification-home" / ".local");
  fs::create_directories(root_ / "qualification-home" / ".local" / "share");
  // A missing data directory is accepted, but something else under its name is not.
  write_file(data_dir(root_), "a file where the data directory goes");
  EXPECT_EQ(
      qualification::checked_mac_installation(executable(root_), kId, data_dir(root_)).error(),
      kUnexpected);
}

// The variable is set to an empty text on purpose, and removed afterwards so that it does not
// reach tests that run later in the same process.
class AcknowledgementTest : public QualificationTest {
 protected:
  void SetUp() override { ::setenv(qualification::kEnvironmentVariable, "", 1); }
  void TearDown() override { ::unsetenv(qualification::kEnvironmentVariable); }
};

TEST_F(AcknowledgementTest, ACompletedShutdownLeavesOnePrivateSettledFile) {
  ASSERT_TRUE(qualification::enabled());  // an empty value counts: only presence matters
  ASSERT_TRUE(qualification::acknowledge_in(base_, true).has_value());
  const fs::path written = base_ / (".qualified-quit-" + std::to_string(::getpid()));
  EXPECT_EQ(qualification::acknowledgement_path(base_), written);
  EXPECT_EQ(read_file(written), "settled");
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Created new: a second acknowledgement never replaces the first.
  EXPECT_EQ(qualification::acknowledge_in(base_, true).error(), std::string(texts::kCleanup));
  // A missing directory fails with the same text as a file that already exists.
  EXPECT_EQ(qualification::acknowledge_in(std::nullopt, true).error(),
            std::string(texts::kCleanup));
}

TEST_F(AcknowledgementTest, NothingIsWrittenForAnIncompleteShutdownOrOutsideQualification) {
  // The variable is still set here, so the incomplete shutdown alone causes the refusal. Below it
  // is the other way round: the shutdown is complete and only the variable is absent.
  EXPECT_EQ(qualification::acknowledge_in(base_, false).error(), std::string(texts::kSaving));
  ::unsetenv(qualification::kEnvironmentVariable);
  EXPECT_FALSE(qualification::enabled());
  EXPECT_EQ(qualification::acknowledge_in(base_, true).error(), std::string(texts::kSaving));
  // The fixture only composes `root_` and never creates it, so an empty `base_` shows that neither
  // refused call left a file behind, not even a partial one.
  EXPECT_TRUE(fs::is_empty(base_));
}

}  // namespace
}  // namespace caldermoss::maintenance
