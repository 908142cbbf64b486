// The real program on fixture installations in a throw-away test install root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "installation_fixture.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility {
namespace {

namespace fs = std::filesystem;
namespace fixture = test_fixture;
using test_support::TempDir;
using test_support::write_file;

// Every entry below `root` with its kind and content, as one text: equal texts mean nothing was
// changed, added or removed.
std::string tree_listing(const fs::path& root) {
  // Directory iteration has no fixed order, and the listings are compared as plain strings, so the
  // map sorts the entries by relative path first.
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string what;
    // The link test has to come first: `is_directory` follows links, so a link to a folder would
    // otherwise be listed as "dir" and a changed target would go unseen. The iterator does not
    // descend into linked folders by default.
    if (it->is_symlink())
      what = "link " + fs::read_symlink(p).string();
    else if (it->is_directory())
      what = "dir";
    else
      what = "file " + *digest::sha256_hex(test_support::read_file(p));
    entries[fs::relative(p, root).string()] = what;
  }
  std::string out;
  for (const auto& [name, what] : entries)
    out += name + ": " + what + "\n";
  return out;
}

// A status of -1 stays when the program could not be run or ended without an exit code. It equals
// neither 0 nor 1, the two statuses the tests expect, so such a run fails the case.
struct Answer {
  int status = -1;
  std::string output;  // both streams
};

class TestRoot : public ::testing::Test {
 protected:
  void SetUp() override { build("caldermoss-macos-installer-ab12CD"); }

  // Signing comes after everything is written, because a file changed later no longer matches, as
  // the "patched after signing" case relies on. Only the home folder is made, not the data
  // directory, so a test can notice when the program creates one.
  void build(const std::string& name) {
    root_ = dir_ / name;
    fixture::write_installation(utility_install());
    fixture::install_programs(utility_install());
    fixture::sign(utility_install());
    fixture::write_installation(bundle(), "the app\n");
    fixture::sign(bundle());
    fs::create_directories(home());
  }

  fs::path utility_install() const { return root_ / "Applications" / "Caldermoss Utility.app"; }
  fs::path bundle() const { return root_ / "Applications" / "Caldermoss.app"; }
  fs::path home() const { return root_ / "qualification-home"; }
  fs::path data_dir() const {
    return home() / ".local" / "share" / std::string(fixture::kIdentifier);
  }

  // Runs the installed program with `flag` as its first argument and a second one that must not
  // matter. With `test_profile` false the profile variable is left out and everything else stays
  // the same.
  Answer utility(const std::string& flag, bool test_profile = true) const {
    process::LaunchOptions options;
    const fs::path program = utility_install() / "bin" / "caldermoss-utility";
    options.executable = program;
    options.argv = {program.native(), flag, "ignored"};
    options.environment = {"HOME=" + home().native(), "PATH=/usr/bin:/bin"};
    if (test_profile)
      options.environment.emplace_back("CALDERMOSS_CHECK_INSTALLED_PROFILE=");
    options.out = process::Stdio::pipe();
    options.err = process::Stdio::pipe();
    auto result = process::run(std::move(options), {.time_limit = std::chrono::seconds(120)});
    if (!result || !result->status.code)
      return {};
    return Answer{*result->status.code, result->stdout_text + result->stderr_text};
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(TestRoot, VerifyingTheInstallationAnswersByStatusAndTouchesNothing) {
  // The listing starts at `dir_`, one level above the root, so a file written beside the root
  // would show up too.
  const std::string before = tree_listing(dir_.path());
  const Answer verified = utility("--verify-caldermoss-installation");
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.output, "");
  // Not even the data directory or the library lock is made.
  EXPECT_EQ(tree_listing(dir_.path()), before);

  // The same untouched installation now gets 1, so the 0 above depends on the profile variable as
  // well as on the signature.
  EXPECT_EQ(utility("--verify-caldermoss-installation", false).status, 1);
}

TEST_F(TestRoot, AnInstallationThatDoesNotMatchItsManifestIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> damage;
  };
  const std::vector<Case> cases = {
      {"a program patched after signing",
       [](auto& b) { write_file(b / "bin" / "app", "the app, patched\n"); }},
      {"the manifest edited to match",
       [](auto& b) {
         const fs::path manifest = b / "share" / "caldermoss" / "installation.manifest.json";
         std::string text = test_support::read_file(manifest);
         // Puts the digest of the patched program in place of the signed one, so program and
         // manifest agree and only the signature can tell. If the manifest did not contain the old
         // digest, `find` would give `npos` and `replace` would throw, so the case cannot pass
         // with an unedited manifest.
         const std::string good = *digest::sha256_hex("the app\n");
         const std::string bad = *digest::sha256_hex("the app, patched\n");
         text.replace(text.find(good), good.size(), bad);
         write_file(manifest, text);
         write_file(b / "bin" / "app", "the app, patched\n");
       }},
      {"signed by someone else", [](auto& b) { fixture::sign(b, fixture::kOtherKey); }},
      {"no manifest",
       [](auto& b) { fs::remove(b / "share" / "caldermoss" / "installation.manifest.json"); }},
      {"no bundle", [](auto& b) { fs::remove_all(b); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly signed bundle. Without this, the damage of one case, or the
    // removed manifest, would make the next one be refused for the wrong reason.
    fs::remove_all(bundle());
    fixture::write_installation(bundle(), "the app\n");
    fixture::sign(bundle());
    c.damage(bundle());
    // Taken after the damage: a refusal must leave even the damaged bundle exactly as it was
    // found.
    const std::string before = tree_listing(dir_.path());
    const Answer refused = utility("--verify-caldermoss-installation");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(tree_listing(dir_.path()), before);
  }
}

TEST_F(TestRoot, CheckingTheUtilityNeedsTheAppGoneAndTheLibraryFree) {
  // The application is still in the test root's Applications folder.
  std::string before = tree_listing(dir_.path());
  EXPECT_EQ(utility("--verify-caldermoss-utility").status, 1);
  EXPECT_EQ(tree_listing(dir_.path()), before);

  // A running copy holds the library, and there is no verified copy to ask to quit.
  fs::remove_all(bundle());
  fs::create_directories(data_dir());
  write_file(data_dir() / "library.lock", "");
  fs::permissions(data_dir() / "library.lock", fs::perms::owner_read | fs::perms::owner_write);
  // A read-only descriptor is enough for `flock`. `O_CLOEXEC` keeps the program started below from
  // inheriting it, and `held` keeps the lock until the test ends, past that run.
  const unique_fd::UniqueFd held(
      ::open((data_dir() / "library.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_SH | LOCK_NB), 0);
  // This is what a successful check deletes, as the next test shows, so finding it still there
  // proves that no cleanup ran.
  fs::create_directories(data_dir() / "product-operations");
  write_file(data_dir() / "product-operations" / "consent.json", "{}");
  // The test itself has changed the tree since the first listing, so a new one is needed.
  before = tree_listing(dir_.path());
  EXPECT_EQ(utility("--verify-caldermoss-utility").status, 1);
  EXPECT_EQ(tree_listing(dir_.path()), before);
}

TEST_F(TestRoot, CheckingTheUtilityClearsTheDataOnceTheAppIsGone) {
  fs::remove_all(bundle());
  fs::create_directories(data_dir());
  fs::create_directories(data_dir() / "product-operations");
  write_file(data_dir() / "product-operations" / "consent.json", "{}");
  // The cleanup may remove data from the home folder but must leave the installation it runs from
  // alone.
  const std::string own_before = tree_listing(utility_install());
  const Answer checked = utility("--verify-caldermoss-utility");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.output, "");
  EXPECT_FALSE(fs::exists(data_dir() / "product-operations"));
  EXPECT_EQ(tree_listing(utility_install()), own_before);
}

class BadTestRoot : public TestRoot {
 protected:
  // Replaces the base `SetUp`, so no valid root is built. The name differs from the valid one only
  // in its last character, "_" where the other has "D".
  void SetUp() override { build("caldermoss-macos-installer-ab12C_"); }
};

TEST_F(BadTestRoot, AUtilityOutsideAValidTestRootVerifiesNothing) {
  EXPECT_EQ(utility("--verify-caldermoss-installation").status, 1);
  EXPECT_EQ(utility("--verify-caldermoss-utility").status, 1);
}

}  // namespace
}  // namespace caldermoss::utility
