// Preview checkouts are removed only where and as they were made.

#include "previews/workspace_cleanup/workspace_cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "data_folder/data_folder.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::workspace_cleanup {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

// Gives each test its own temporary data root, with checkouts in `project-previews` beneath it.
// The functions under test take a path, the device and file numbers recorded for it, and the root.
class WorkspaceCleanupTest : public ::testing::Test {
 protected:
  // Links in the temporary directory's own path are resolved first, so the paths built here can be
  // compared exactly with those handed back.
  fs::path root() const { return fs::canonical(dir.path()); }
  fs::path checkouts() const { return root() / "project-previews"; }

  // A checkout with a little tree inside; its recorded numbers.
  std::pair<std::string, std::string> make_checkout(const fs::path& path) {
    // Also creates the checkouts directory when it is missing, so tests that call this need no
    // further set-up.
    fs::create_directories(path / "src" / "deep");
    test_support::write_file(path / "package.json", "{}");
    test_support::write_file(path / "src" / "deep" / "index.js", "x");
    return numbers(path);
  }
  // Uses `lstat`, so a link would give its own numbers and not its target's. They are returned as
  // plain decimal text, the form in which the functions under test take them.
  static std::pair<std::string, std::string> numbers(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return {std::to_string(st.st_dev), std::to_string(st.st_ino)};
  }

  test_support::TempDir dir;
};

TEST_F(WorkspaceCleanupTest, RetireEmptiesAndRemovesTheCheckoutButNotWhatItLinksTo) {
  const fs::path checkout = checkouts() / "preview-1";
  const auto [device, file] = make_checkout(checkout);
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  test_support::write_file(outside / "keep.txt", "keep");
  // Added after the numbers were recorded: changing what is inside a directory leaves its own
  // device and file number as they were, so the checkout still verifies.
  fs::create_directory_symlink(outside, checkout / "src" / "link");

  auto verified = verified_checkout(checkout, device, file, root());
  ASSERT_TRUE(verified) << caldermoss::source_fault::json_name(verified.error().kind());
  // The outer result tells a fault from an answer; the inner optional tells a checkout that was
  // found from a path with nothing there.
  ASSERT_TRUE(verified->has_value());
  EXPECT_EQ((*verified)->path(), checkout);

  ASSERT_TRUE(retire(checkout, device, file, root()));
  // `symlink_status` does not follow links, so even a dangling link left at the path would count
  // as still existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(checkout)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(checkouts()));
}

// The checkouts directory is not created here either, so a missing parent also counts as nothing
// there. That lets a removal be repeated after it has finished.
TEST_F(WorkspaceCleanupTest, NothingAtThePathIsNoneAndRetiresAtOnce) {
  const fs::path checkout = checkouts() / "preview-gone";
  auto verified = verified_checkout(checkout, "1", "2", root());
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->has_value());
  EXPECT_TRUE(retire(checkout, "1", "2", root()));
}

// Nothing is created on disk, so each refusal comes from the path alone. The one accepted place
// therefore answers with no checkout instead of a fault.
TEST_F(WorkspaceCleanupTest, OnlyPreviewNamesDirectlyInTheCheckoutsDirectoryPass) {
  const struct {
    const char* what;
    fs::path path;
    bool passes_place;
  } cases[] = {
      {"a name that is only the prefix", checkouts() / "preview-", true},
      {"a name beginning with previews", checkouts() / "previews1", false},
      {"a name without the hyphen", checkouts() / "preview", false},
      {"one level deeper", checkouts() / "preview-a" / "preview-b", false},
      {"beside the checkouts directory", root() / "preview-a", false},
      {"in another data root", root() / "other" / "project-previews" / "preview-a", false},
      {"not valid UTF-8", checkouts() / "preview-\xff", false},
  };
  // Both entry points are tried for the refused paths, since retiring must apply the same rule
  // about place as verifying does.
  for (const auto& c : cases) {
    auto verified = verified_checkout(c.path, "1", "2", root());
    if (c.passes_place) {
      ASSERT_TRUE(verified) << c.what;
      EXPECT_FALSE(verified->has_value()) << c.what;
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().kind(), Kind::UnsafePath) << c.what;
      EXPECT_EQ(retire(c.path, "1", "2", root()).error().kind(), Kind::UnsafePath) << c.what;
    }
  }
}

TEST_F(WorkspaceCleanupTest, AnotherObjectAtThePathIsRefusedAndLeftInPlace) {
  const fs::path elsewhere = root() / "elsewhere";
  // These numbers belong to the link's target. Following the link would make them match, so the
  // refusal below shows that the link itself is examined.
  const auto [elsewhere_device, elsewhere_file] = make_checkout(elsewhere);

  const fs::path linked = checkouts() / "preview-link";
  fs::create_directories(checkouts());
  fs::create_directory_symlink(elsewhere, linked);

  const fs::path recreated = checkouts() / "preview-recreated";
  // The recorded numbers are those of the first directory; the one made next at the same path is a
  // different object and must not inherit its claim.
  const auto [old_device, old_file] = make_checkout(recreated);
  // The old one is kept aside so the new one cannot be given its file number again.
  fs::rename(recreated, root() / "old-checkout");
  make_checkout(recreated);

  const fs::path zero = checkouts() / "preview-zero";
  // The directory and its numbers are right in this case and only the spelling changes. A device
  // 42 given as "042", or a file number 7 given as "+7", has the same numeric value but is still
  // refused.
  const auto [zero_device, zero_file] = make_checkout(zero);

  const fs::path file = checkouts() / "preview-file";
  test_support::write_file(file, "not a directory");
  // The numbers are the file's own, so the fault is its type and is reported as an unsafe path,
  // not as a changed source.
  const auto [file_device, file_inode] = numbers(file);

  const struct {
    const char* what;
    fs::path path;
    std::string device;
    std::string file;
    Kind fault;
  } cases[] = {
      {"a link to a directory elsewhere", linked, elsewhere_device, elsewhere_file,
       Kind::SourceChanged},
      {"a directory made again after the job began", recreated, old_device, old_file,
       Kind::SourceChanged},
      {"a device number with a leading zero", zero, "0" + zero_device, zero_file,
       Kind::SourceChanged},
      {"a file number with a sign", zero, zero_device, "+" + zero_file, Kind::SourceChanged},
      {"a regular file", file, file_device, file_inode, Kind::UnsafePath},
  };
  // Verifying and retiring must agree on the fault, and the object must still be there after both.
  // The check does not follow links, so for the first case it looks at the link and not its
  // target.
  for (const auto& c : cases) {
    auto verified = verified_checkout(c.path, c.device, c.file, root());
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().kind(), c.fault) << c.what;
    auto retired = retire(c.path, c.device, c.file, root());
    ASSERT_FALSE(retired) << c.what;
    EXPECT_EQ(retired.error().kind(), c.fault) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.what;
  }
  // Beyond the objects themselves, the contents behind the link and in the recreated directory
  // must also survive.
  EXPECT_TRUE(fs::exists(elsewhere / "package.json"));
  EXPECT_TRUE(fs::exists(recreated / "package.json"));
}

TEST_F(WorkspaceCleanupTest, ATreeDeeperThanTheLimitStopsTheRemovalAndACallLaterCarriesOn) {
  const fs::path checkout = checkouts() / "preview-deep";
  const auto [device, file] = make_checkout(checkout);
  fs::path deep = checkout / "nest";
  // Seventy levels below "nest" go past the removal's depth limit, while the small tree from
  // `make_checkout` stays within it.
  for (int i = 0; i < 70; ++i)
    deep /= "d";
  fs::create_directories(deep);
  auto retired = retire(checkout, device, file, root());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().kind(), Kind::LimitExceeded);
  // Only the checkout itself is sure to remain; some of its contents may already be gone. Because
  // the directory is the same one, its recorded numbers still match on the next call.
  EXPECT_TRUE(fs::exists(checkout));

  // Once the tree is within the limits again, the same inputs finish the work.
  fs::remove_all(checkout / "nest");
  EXPECT_TRUE(retire(checkout, device, file, root()));
  EXPECT_FALSE(fs::exists(checkout));
}

// The data folder moved aside once its checkout was retired, and a copy of it put at its path
// whose checkout is still there: that checkout is another copy's, and this copy's is gone.
TEST_F(WorkspaceCleanupTest, TheCheckoutIsLookedForInTheFolderHeld) {
  // The data folder sits one level below the temporary root, so it can be renamed to a sibling
  // while the root stays put.
  const fs::path data = root() / "data";
  const fs::path checkout = data / "project-previews" / "preview-1";
  const auto [device, file] = make_checkout(checkout);
  // An open directory descriptor keeps referring to the same directory after a rename. From here
  // on the folder held and the folder found at the path can differ.
  data_folder::hold(data, unique_fd::UniqueFd(::open(data.c_str(), O_RDONLY | O_DIRECTORY)));
  ASSERT_TRUE(retire(checkout, device, file, data));
  fs::rename(data, root() / "aside");
  (void)make_checkout(checkout);

  // A lookup by path would meet the copy's checkout. Through the held folder, now named "aside",
  // the checkouts directory is empty, so the answer is that nothing is there.
  auto verified = verified_checkout(checkout, device, file, data);
  ASSERT_TRUE(verified) << caldermoss::source_fault::json_name(verified.error().kind());
  EXPECT_FALSE(verified->has_value());
  EXPECT_TRUE(retire(checkout, device, file, data));
  // Retiring succeeds without touching the checkout that now stands at the path.
  EXPECT_TRUE(fs::exists(checkout / "src" / "deep" / "index.js"));
  EXPECT_TRUE(fs::is_empty(root() / "aside" / "project-previews"));
}

}  // namespace
}  // namespace caldermoss::previews::workspace_cleanup
