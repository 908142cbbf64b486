/*
 * Tests how the utility finds an installed bundle, tells two locations apart, reads a team
 * identifier, runs the checker program and verifies a bundle. The tests work on real files in
 * temporary folders. Those for run_codesign() mostly use a small shell script as the checker,
 * while the VerifyInstalledApp fixture signs installations and uses the real one. Refusals are
 * compared by their text through failure_of(), so a case refused with another text fails.
 */
#include "checks/checks.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "installation_fixture.hpp"
#include "maintenance/files/messages.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::utility::checks {
namespace {

namespace fs = std::filesystem;
namespace fixture = test_fixture;
namespace texts = maintenance::texts;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const std::string kUnexpected(texts::kUnexpectedEntry);
const std::string kNotVerifiedText(kNotVerified);

// Gives a word for a value, so that an unexpected success shows up as a readable mismatch and
// error() is not called on a result that has none.
std::string failure_of(const auto& result) {
  return result ? std::string("success") : result.error();
}

TEST(FindInstalledApp, ScansEveryFolderAndRefusesWhatIsNotPlainlyABundle) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& system, const fs::path& home)> arrange;
    std::string expected;  // "none", "system", "home" or a failure text
  };
  const std::vector<Case> cases = {
      {"no folders at all", [](auto&, auto&) {}, "none"},
      {"a missing home folder is skipped",
       [](auto& system, auto&) { fs::create_directories(system / "Caldermoss.app"); }, "system"},
      {"only the home folder has it",
       [](auto& system, auto& home) {
         fs::create_directories(system);
         fs::create_directories(home / "Caldermoss.app");
       },
       "home"},
      {"two copies",
       [](auto& system, auto& home) {
         fs::create_directories(system / "Caldermoss.app");
         fs::create_directories(home / "Caldermoss.app");
       },
       std::string(kTwoCopies)},
      {"the first folder is a link, even with the bundle in the second",
       [](auto& system, auto& home) {
         fs::create_directories(home / "Caldermoss.app");
         // The first candidate is itself a link to the second. Following it would find the bundle,
         // so this shows that the link is refused instead.
         fs::create_directory_symlink(home, system);
       },
       kUnexpected},
      {"a later damaged folder is still reported",
       [](auto& system, auto& home) {
         fs::create_directories(system / "Caldermoss.app");
         // home becomes a file where a folder is expected. The good bundle in the first folder
         // must not hide this, so the scan has to go on after a match.
         fs::create_directories(home.parent_path());
         write_file(home, "not a folder");
       },
       kUnexpected},
      {"a plain file named like the bundle",
       [](auto& system, auto&) {
         fs::create_directories(system);
         write_file(system / "Caldermoss.app", "x");
       },
       kNotVerifiedText},
      {"a link named like the bundle",
       [](auto& system, auto& home) {
         fs::create_directories(system);
         fs::create_directories(home / "real");
         fs::create_directory_symlink(home / "real", system / "Caldermoss.app");
       },
       kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path system = dir / "Applications";
    const fs::path home = dir / "home" / "Applications";
    c.arrange(system, home);
    const std::vector<fs::path> candidates = {system, home};
    const auto found = find_installed_app(candidates);
    // These three words stand for a successful search; anything else in expected is the exact
    // error text.
    if (c.expected == "none" || c.expected == "system" || c.expected == "home") {
      ASSERT_TRUE(found) << found.error();
      if (c.expected == "none") {
        EXPECT_FALSE(found->has_value());
        continue;
      }
      ASSERT_TRUE(found->has_value());
      const fs::path bundle = (c.expected == "system" ? system : home) / "Caldermoss.app";
      struct stat st {};
      // lstat() describes the entry itself. The location must carry its inode and device, which
      // later tell a replaced bundle from the same one.
      ASSERT_EQ(::lstat(bundle.c_str(), &st), 0);
      EXPECT_EQ((*found)->path, bundle);
      EXPECT_EQ((*found)->inode, st.st_ino);
      EXPECT_EQ((*found)->device, static_cast<std::int64_t>(st.st_dev));
    } else {
      EXPECT_EQ(failure_of(found), c.expected);
    }
  }
}

TEST(SameAppLocation, AReplacedBundleIsAnotherLocationWhateverItsPath) {
  TempDir dir;
  const fs::path apps = dir / "Applications";
  fs::create_directories(apps / "Caldermoss.app");
  const std::vector<fs::path> candidates = {apps};
  const auto before = find_installed_app(candidates);
  ASSERT_TRUE(before && before->has_value());

  AppLocation spelled = **before;
  // A doubled and a trailing slash still name the same folder, and the inode and device are copied
  // unchanged.
  spelled.path = fs::path(apps.native() + "//Caldermoss.app/");
  EXPECT_TRUE(same_app_location(**before, spelled));

  // Both folders exist at once while swapping, so the new one cannot reuse the old inode.
  fs::create_directories(dir / "new-copy");
  fs::rename(apps / "Caldermoss.app", dir / "old-copy");
  fs::rename(dir / "new-copy", apps / "Caldermoss.app");
  const auto after = find_installed_app(candidates);
  ASSERT_TRUE(after && after->has_value());
  // The path is equal before and after, so the difference has to come from the identity of the
  // folder.
  EXPECT_EQ((*after)->path, (*before)->path);
  EXPECT_FALSE(same_app_location(**before, **after));
}

TEST(TeamIdentifier, TheFirstTeamLineDecides) {
  // The accepted identifier has ten characters: nine or eleven, or a lower-case letter, give
  // nothing. Line ends may be CRLF or missing. The first line that begins with the key settles it,
  // so a good second line does not make up for "not set" or an empty value, and an indented key
  // does not count.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Executable=/x\nTeamIdentifier=AB12CD34EF\n", "AB12CD34EF"},
      {"Identifier=x\r\nTeamIdentifier=AB12CD34EF\r\n", "AB12CD34EF"},
      {"TeamIdentifier=AB12CD34EF", "AB12CD34EF"},
      {"TeamIdentifier=ab12CD34EF\n", std::nullopt},
      {"TeamIdentifier=AB12CD34E\n", std::nullopt},
      {"TeamIdentifier=AB12CD34EFG\n", std::nullopt},
      {"TeamIdentifier=not set\nTeamIdentifier=AB12CD34EF\n", std::nullopt},
      {"TeamIdentifier=\nTeamIdentifier=AB12CD34EF\n", std::nullopt},
      {"Team=AB12CD34EF\n  TeamIdentifier=AB12CD34EF\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [display, team] : cases)
    EXPECT_EQ(team_identifier(display), team) << display;
}

// A stand-in checker that records how it was called.
fs::path fake_checker(const fs::path& dir, std::string_view body) {
  const fs::path script = dir / "fake-codesign";
  write_file(script, "#!/bin/sh\n" + std::string(body));
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(RunCodesign, RunsTheCheckerWithItsArgumentsAndAnswersWithItsStandardError) {
  TempDir dir;
  const fs::path log = dir / "log";
  const fs::path checker =
      fake_checker(dir.path(), "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log.native() +
                                   "; done\ncat >> " + log.native() +
                                   "\nprintf 'to stdout'\nprintf 'TeamIdentifier=X\\n\\377' >&2\n");
  const std::string_view args[] = {"--display", "--verbose=4"};
  // The space shows that the path arrives as one argument and is not split by a shell.
  const auto answer = run_codesign(checker, args, "/some where/app");
  ASSERT_TRUE(answer) << answer.error();
  // Standard output is left out of the answer, and the octal byte 377, which is not valid UTF-8,
  // comes back as U+FFFD.
  EXPECT_EQ(*answer, "TeamIdentifier=X\n\uFFFD");
  EXPECT_EQ(read_file(log), "--display\n--verbose=4\n/some where/app\n");
}

TEST(RunCodesign, AnyFailureOfTheCheckerIsNotVerified) {
  TempDir dir;
  const std::string_view args[] = {"--display", "--verbose=4"};
  EXPECT_EQ(failure_of(run_codesign(dir / "missing", args, "/x")), kNotVerifiedText);
  // A well-formed team line on standard error does not count when the exit status is 1.
  const fs::path failing = fake_checker(dir.path(), "echo TeamIdentifier=AB12CD34EF >&2\nexit 1\n");
  EXPECT_EQ(failure_of(run_codesign(failing, args, "/x")), kNotVerifiedText);
  const fs::path killed = fake_checker(dir.path(), "kill -9 $$\n");
  EXPECT_EQ(failure_of(run_codesign(killed, args, "/x")), kNotVerifiedText);
}

TEST(RunCodesign, HandsTheOpenExecutableToTheChecker) {
  TempDir dir;
  write_file(dir / "app", "the opened file");
  const fs::path log = dir / "log";
  // The script reads descriptor 3, where run_codesign() has to place the file it is given.
  const fs::path checker = fake_checker(dir.path(), "cat <&3 > " + log.native() + "\n");
  const unique_fd::UniqueFd fd(::open((dir / "app").c_str(), O_RDONLY | O_CLOEXEC));
  // The path is swapped after the open: the checker still reads what was opened.
  fs::rename(dir / "app", dir / "app.old");
  write_file(dir / "app", "a replacement");
  const std::string_view args[] = {"--verify"};
  ASSERT_TRUE(run_codesign(checker, args, dir.path(), fd.get()));
  EXPECT_EQ(read_file(log), "the opened file");
}

TEST(CheckerPath, TestBuildsTakeTheOverride) {
  ::unsetenv(kCheckerOverrideVariable);
  // Without the variable the checker is the program caldermoss-codesign in the utility's own
  // folder.
  EXPECT_EQ(checker_path("/inst/bin/caldermoss-utility"), "/inst/bin/caldermoss-codesign");
  ::setenv(kCheckerOverrideVariable, "/fake/checker", 1);
  EXPECT_EQ(checker_path("/inst/bin/caldermoss-utility"), "/fake/checker");
  ::unsetenv(kCheckerOverrideVariable);
}

// The utility's own installation (a copy of the real utility and checker, signed with the
// development key) and a bundle beside it.
class VerifyInstalledApp : public ::testing::Test {
 protected:
  // An override left in the environment would replace the real checker, so it is cleared first.
  // own_ is signed after its programs are in place, because a later change to them would break the
  // seal. The bundle stays unsigned here: a test signs it in the way it needs.
  void SetUp() override {
    ::unsetenv(kCheckerOverrideVariable);
    fixture::write_installation(own_);
    fixture::install_programs(own_);
    fixture::sign(own_);
    fixture::write_installation(bundle_, "the app\n");
  }
  std::expected<VerifiedApp, std::string> verify() {
    return verify_installed_app(bundle_, own_ / "bin" / "caldermoss-utility");
  }

  // Comes first, because the two paths below are built from it.
  TempDir dir_;
  fs::path own_ = dir_ / "Caldermoss Utility.app";
  fs::path bundle_ = dir_ / "Applications" / "Caldermoss.app";
};

TEST_F(VerifyInstalledApp, AcceptsABundleSignedByTheUtilitysSignerAndHoldsItsExecutable) {
  fixture::sign(bundle_);
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->bundle, bundle_);
  // What is held is the file that was checked, whatever the path names afterwards.
  fs::remove(bundle_ / "bin" / "app");
  write_file(bundle_ / "bin" / "app", "swapped in later");
  char buffer[64] = {};
  const ssize_t n = ::pread(verified->executable.get(), buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "the app\n");
}

TEST_F(VerifyInstalledApp, RefusesWhatIsNotTheSignedUntouchedBundle) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> arrange;
    // A link among the checked entries, symbolic or hard, gives kUnexpected; changed, missing or
    // wrongly signed content gives kNotVerifiedText.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"changed after signing",
       [](auto& b) {
         fixture::sign(b);
         write_file(b / "bin" / "app", "the app, patched\n");
       },
       kNotVerifiedText},
      {"a sealed file added to after signing",
       [](auto& b) {
         fixture::sign(b);
         // Shows that the seal covers more than the app itself: another program in bin is changed
         // and the app is left alone.
         std::ofstream(b / "bin" / "caldermoss-utility", std::ios::app) << "more";
       },
       kNotVerifiedText},
      {"signed by another key under the same name",
       [](auto& b) { fixture::sign(b, fixture::kOtherKey); }, kNotVerifiedText},
      {"signed for another team", [](auto& b) { fixture::sign(b, fixture::kDevKey, "OTHERTEAM1"); },
       kNotVerifiedText},
      {"signed for another application",
       [](auto& b) { fixture::sign(b, fixture::kDevKey, fixture::kDevTeam, "com.example.other"); },
       kNotVerifiedText},
      {"never signed", [](auto&) {}, kNotVerifiedText},
      {"no bin folder", [](auto& b) { fs::remove_all(b / "bin"); }, kNotVerifiedText},
      {"no app",
       [](auto& b) {
         fixture::sign(b);
         fs::remove(b / "bin" / "app");
       },
       kNotVerifiedText},
      {"bin is a link",
       [](auto& b) {
         fixture::sign(b);
         fs::rename(b / "bin", b / "real-bin");
         // The target is relative to the bundle, so the link works and the files behind it are
         // unchanged; the link alone is the reason for the refusal.
         fs::create_directory_symlink("real-bin", b / "bin");
       },
       kUnexpected},
      {"app is a link",
       [](auto& b) {
         fixture::sign(b);
         fs::rename(b / "bin" / "app", b / "app");
         fs::create_symlink("../app", b / "bin" / "app");
       },
       kUnexpected},
      {"app has a second hard link",
       [](auto& b) {
         fixture::sign(b);
         // The content and the first name are untouched; what differs is the link count, now 2.
         fs::create_hard_link(b / "bin" / "app", b / "app-again");
       },
       kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may damage the bundle, so it is rebuilt unsigned for the next one.
    fs::remove_all(bundle_);
    fixture::write_installation(bundle_, "the app\n");
    c.arrange(bundle_);
    EXPECT_EQ(failure_of(verify()), c.expected);
  }
}

TEST_F(VerifyInstalledApp, AUtilityWithoutASignerVerifiesNothing) {
  fixture::sign(bundle_);
  // The bundle itself is signed correctly, so the refusal comes from the utility's side, which has
  // lost its signer file.
  fs::remove(own_ / "share" / "caldermoss" / "installation-signer.json");
  EXPECT_EQ(failure_of(verify()), kNotVerifiedText);
}

TEST_F(VerifyInstalledApp, TheCheckerRefusesAHandedFileThatIsNotTheBundlesApp) {
  fixture::sign(bundle_);
  // The bytes equal those of the bundle's app, so the refusal rests on which file was handed over
  // and not on its content.
  write_file(dir_ / "other", "the app\n");
  const unique_fd::UniqueFd other(::open((dir_ / "other").c_str(), O_RDONLY | O_CLOEXEC));
  // args holds a view of this string, so it has to live until both calls are done.
  const std::string required = requirement(fixture::kDevTeam);
  const std::string_view args[] = {"--verify",        "--deep", "--strict",
                                   kExecutableFdFlag, "-R",     required};
  const fs::path checker = own_ / "bin" / "caldermoss-codesign";
  EXPECT_EQ(failure_of(run_codesign(checker, args, bundle_, other.get())), kNotVerifiedText);
  const unique_fd::UniqueFd app(::open((bundle_ / "bin" / "app").c_str(), O_RDONLY | O_CLOEXEC));
  // The same call with the bundle's own app succeeds, which shows that the handed file was the
  // reason for the refusal above.
  EXPECT_TRUE(run_codesign(checker, args, bundle_, app.get()));
}

}  // namespace
}  // namespace caldermoss::utility::checks
