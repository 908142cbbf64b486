// The actions over the real services, on a user's home in a temporary directory: the real
// profile, lease, checker, cleanup and Trash.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "core/flow.hpp"
#include "core/utility.hpp"
#include "digest/digest.hpp"
#include "installation_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::utility::core {
namespace {

namespace fs = std::filesystem;
namespace fixture = test_fixture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Builds one text for a whole tree, so that two states can be compared with a single string check.
// The map sorts the paths, because the iterator gives them in no fixed order. A changed byte shows
// as another hash and a new or missing entry as another line, while permissions and times do not
// show.
std::string tree_listing(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // The link check comes first because is_directory() follows links: a link to a folder would
    // otherwise be listed as "dir".
    std::string what = it->is_symlink()     ? "link"
                       : it->is_directory() ? "dir"
                                            : "file " + *digest::sha256_hex(read_file(it->path()));
    entries[fs::relative(it->path(), root).string()] = what;
  }
  std::string out;
  for (const auto& [name, what] : entries)
    out += name + ": " + what + "\n";
  return out;
}

// The real services, with the utility running from a signed installation of its own.
class FromOwnInstallation : public System {
 public:
  explicit FromOwnInstallation(fs::path self) : self_(std::move(self)) {}
  // Replaces this one answer; every other service is inherited from System as it is.
  std::optional<fs::path> own_executable() override { return self_; }

 private:
  fs::path self_;
};

class UserHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the runner could lead away from the paths that data() and the Trash
    // checks build under HOME.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             kTestProfileVariable})
      ::unsetenv(name);
    // Copied before setenv, which may invalidate the pointer getenv gave. An unset HOME is kept as
    // nullopt, not as an empty string, so TearDown can unset it again.
    saved_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home().c_str(), 1);
    fixture::write_installation(own());
    fixture::install_programs(own());
    // Signing follows the last write to each installation, since content changed afterwards no
    // longer matches the manifest.
    fixture::sign(own());
    fixture::write_installation(bundle(), "the app\n");
    fixture::sign(bundle());
    fs::create_directories(data());
    fs::create_directories(data() / "product-operations");
    write_file(data() / "product-operations" / "consent.json", "{}");
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path own() const { return dir_ / "Caldermoss Utility.app"; }
  fs::path bundle() const { return home() / "Applications" / "Caldermoss.app"; }
  fs::path data() const { return home() / ".local" / "share" / std::string(kBundleIdentifier); }
  Outcome uninstall() {
    FromOwnInstallation env(own() / "bin" / "caldermoss-utility");
    return run(kUninstall, false, env);
  }

  TempDir dir_;
  std::optional<std::string> saved_home_;
};

TEST_F(UserHome, UninstallClearsTheDataAndMovesTheVerifiedCopyToTheTrash) {
  const Outcome outcome = uninstall();
  EXPECT_EQ(outcome.message, kTrashed);
  EXPECT_TRUE(outcome.success);
  EXPECT_FALSE(fs::exists(bundle()));
  EXPECT_FALSE(fs::exists(data() / "product-operations"));
  const fs::path trash = home() / ".local" / "share" / "Trash";
  EXPECT_EQ(read_file(trash / "files" / "Caldermoss.app" / "bin" / "app"), "the app\n");
  EXPECT_TRUE(fs::exists(trash / "info" / "Caldermoss.app.trashinfo"));
}

TEST_F(UserHome, UninstallOfACopyThatDoesNotMatchItsManifestRemovesNothing) {
  // Written after SetUp has signed the bundle, so this one file departs from its manifest.
  write_file(bundle() / "bin" / "app", "the app, patched\n");
  // Taken after the patch and over the whole temporary directory, so a Trash folder made by the
  // refused run would show too.
  const std::string before = tree_listing(dir_.path());
  const Outcome outcome = uninstall();
  EXPECT_EQ(outcome.message, checks::kNotVerified);
  EXPECT_FALSE(outcome.success);
  // Only the library lock may have been made by the probe.
  fs::remove(data() / "library.lock");
  EXPECT_EQ(tree_listing(dir_.path()), before);
}

}  // namespace
}  // namespace caldermoss::utility::core
