// Per-user places found through links: a home reached through a link names the same private
// tree as its real spelling, the data directory itself is never resolved, and the places are
// found once.

#include "framework/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/path.hpp"
#include "file_access/private_records.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::platform {
namespace {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;

constexpr std::string_view kId = "com.example.app";

PathResolver::EnvFn env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  };
}

void make_private(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

class PlatformLinkedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = file_access::canonicalize(temp_.path()).value();
    // The real home on another disk, reached through /mnt as a user's session names it.
    make_private(disk() / "home" / ".local" / "share" / std::string(kId));
    make_private(disk() / "data" / std::string(kId));
    fs::create_directory_symlink(disk(), root_ / "mnt");
  }
  fs::path disk() const { return root_ / "disk"; }
  fs::path linked() const { return root_ / "mnt"; }

  test_support::TempDir temp_;
  fs::path root_;
};

TEST_F(PlatformLinkedPaths, APlaceBelowALinkIsNamedByItsRealPathAndPassesAsPrivate) {
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    fs::path data;
  } cases[] = {
      {"HOME through a link",
       {{"HOME", (linked() / "home").string()}},
       disk() / "home" / ".local" / "share" / std::string(kId)},
      {"XDG_DATA_HOME through a link",
       {{"HOME", (disk() / "home").string()}, {"XDG_DATA_HOME", (linked() / "data").string()}},
       disk() / "data" / std::string(kId)},
  };
  for (const auto& c : cases) {
    const PathResolver paths(std::string(kId), env_of(c.env));
    ASSERT_TRUE(paths.app_data_dir()) << c.what;
    EXPECT_EQ(*paths.app_data_dir(), c.data) << c.what;
    EXPECT_TRUE(private_records::private_directory(*paths.app_data_dir())) << c.what;
  }
  // The other bases follow the real home, where they do not exist yet too.
  const PathResolver paths(std::string(kId), env_of({{"HOME", (linked() / "home").string()}}));
  EXPECT_EQ(*paths.home_dir(), disk() / "home");
  EXPECT_EQ(*paths.resolve(BaseDirectory::cache), disk() / "home" / ".cache");
  EXPECT_EQ(*paths.resolve(BaseDirectory::app_log),
            disk() / "home" / ".local" / "state" / std::string(kId) / "logs");
}

// The data directory is below the base, so a link in its place keeps its own name and is
// refused where it is used.
TEST_F(PlatformLinkedPaths, ADataDirectoryThatIsALinkIsKeptAndRefused) {
  make_private(disk() / "elsewhere");
  fs::create_directories(disk() / "linked-data");
  fs::create_directory_symlink(disk() / "elsewhere", disk() / "linked-data" / std::string(kId));
  const PathResolver paths(std::string(kId),
                           env_of({{"HOME", (disk() / "home").string()},
                                   {"XDG_DATA_HOME", (linked() / "linked-data").string()}}));
  ASSERT_TRUE(paths.app_data_dir());
  EXPECT_EQ(*paths.app_data_dir(), disk() / "linked-data" / std::string(kId));
  EXPECT_EQ(private_records::private_directory(*paths.app_data_dir()).error().kind(),
            file_access::Fault::Kind::UnsafePath);
}

// A link changed after start-up does not move what the run names.
TEST_F(PlatformLinkedPaths, PlacesAreFoundOnceWhenTheResolverIsMade) {
  const PathResolver paths(std::string(kId), env_of({{"HOME", (linked() / "home").string()}}));
  fs::remove(linked());
  make_private(root_ / "other" / "home");
  fs::create_directory_symlink(root_ / "other", linked());
  EXPECT_EQ(*paths.app_data_dir(), disk() / "home" / ".local" / "share" / std::string(kId));
  EXPECT_EQ(*paths.home_dir(), disk() / "home");
}

}  // namespace
}  // namespace caldermoss::platform
