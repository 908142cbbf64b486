/*
 * Takes the updater through its stages: ordering versions, restoring an update from a JSON
 * document, verifying the signature, installing the archive, and starting a program once the
 * asking process has gone. The helpers fix a baseline of running version 1.4.0 on linux-x86_64,
 * and the tests change parts of it to reach one error kind at a time. Install cases work on a real
 * directory tree, and the restart cases fork a real process and read back what its successor
 * recorded.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "process_start/process_start.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"

namespace caldermoss::platform::updater {
namespace {

namespace fs = std::filesystem;
namespace tb = runtime::test_bundle;
namespace uf = update_fixture;

std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The target is the key under "platforms", so passing another one gives a well-formed document
// with no entry for the running platform.
std::string document(const std::string& version, const std::string& signature,
                     const std::string& target = "linux-x86_64") {
  nlohmann::json doc = {
      {"version", version},
      {"platforms",
       {{target, {{"url", "https://updates.example.test/u.tar.gz"}, {"signature", signature}}}}}};
  return doc.dump();
}

// The root stays empty for tests that do not install anything.
Settings settings(const fs::path& root = {}) {
  return {uf::updater_public_key(), "linux-x86_64",
          "https://updates.example.test/releases/1.5.0/feed-7.json", "1.4.0", root};
}

// Signs the archive for the same version the document names, so the result verifies against
// exactly these bytes. EXPECT is used because ASSERT needs a function returning void. The two
// dereferences pass through the expected and then the optional.
Update restored(const std::string& archive, const fs::path& root = {},
                const std::string& version = "1.5.0") {
  auto updater = Updater::build(settings(root));
  EXPECT_TRUE(updater);
  auto update = updater->restore(document(version, uf::minisign_signature(archive, version)));
  EXPECT_TRUE(update && *update);
  return std::move(**update);
}

TEST(Versions, OrderAsSemanticVersions) {
  // An order of nullopt means that one side is not a valid version. Numeric pre-release parts
  // compare as numbers, so rc.2 comes before rc.10 although text order would reverse them, and a
  // numeric part ranks below a word, so alpha is above 1. Build metadata does not count. A missing
  // patch number, a leading zero and an empty pre-release are invalid.
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"1.4.0", "1.4.0", 0},
      {"1.5.0", "1.4.9", 1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0-rc.1", "2.0.0", -1},
      {"2.0.0-rc.2", "2.0.0-rc.10", -1},
      {"2.0.0-alpha", "2.0.0-1", 1},
      {"1.4.0+build.5", "1.4.0", 0},
      {"1.4", "1.4.0", std::nullopt},
      {"01.4.0", "1.4.0", std::nullopt},
      {"1.4.0-", "1.4.0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(Restore, BuildsTheUpdateFromTheDocumentAlone) {
  auto updater = Updater::build(settings());
  ASSERT_TRUE(updater);
  const std::string signature = uf::minisign_signature("x", "1.5.0");
  auto update = updater->restore(document("1.5.0", signature));
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->version(), "1.5.0");
  EXPECT_EQ((*update)->current_version(), "1.4.0");
  EXPECT_EQ((*update)->target(), "linux-x86_64");
  EXPECT_EQ((*update)->download_url(), "https://updates.example.test/u.tar.gz");
  EXPECT_EQ((*update)->signature(), signature);

  // Not newer than the running version: no update.
  for (const char* version : {"1.4.0", "1.3.9", "1.4.0-rc.1"}) {
    // Having no update is a success holding an empty optional, not an error, so both layers are
    // checked. 1.4.0-rc.1 belongs here because a pre-release sorts before its release.
    auto none = updater->restore(document(version, signature));
    ASSERT_TRUE(none) << version;
    EXPECT_FALSE(*none) << version;
  }
  // In turn: not an object, no platforms, another platform only, a version that does not parse,
  // and JSON that breaks off. All give the same error kind.
  for (const std::string& bad : {std::string("[]"), std::string("{\"version\":\"1.5.0\"}"),
                                 document("1.5.0", signature, "darwin-aarch64"),
                                 document("one", signature), std::string("{\"version\":")}) {
    auto refused = updater->restore(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, ErrorKind::document_invalid) << bad;
  }
}

TEST(Restore, RefusesAKeyThatDoesNotDecodeOrAPlainEndpoint) {
  auto bad_key = settings();
  // Valid base64 around text that is not a key, so the failure comes from the decoded content and
  // not from the outer encoding.
  bad_key.public_key = uf::base64("untrusted comment: x\nnot a key\n");
  ASSERT_FALSE(Updater::build(bad_key));
  EXPECT_EQ(Updater::build(bad_key).error().kind, ErrorKind::key_invalid);

  // The key is valid again here, so build gets refused for its endpoint, which is reported as
  // document_invalid.
  auto plain = settings();
  plain.endpoint = "http://updates.example.test/feed.json";
  ASSERT_FALSE(Updater::build(plain));
  EXPECT_EQ(Updater::build(plain).error().kind, ErrorKind::document_invalid);
}

TEST(Verify, AcceptsOnlyTheSignedBytesByTheUpdaterKeyForThisVersion) {
  const std::string archive(100000, 'z');
  EXPECT_TRUE(restored(archive).verify(bytes_of(archive)));

  std::string changed = archive;
  // The length and the first 5000 bytes stay the same, so comparing sizes or a short prefix would
  // not notice the change.
  changed[5000] = 'y';
  auto updater = Updater::build(settings());
  ASSERT_TRUE(updater);
  // Each row spoils one thing. In "another version" the bytes and key are right, but the signature
  // was made for 1.5.1 while the document says 1.5.0, so the version must be covered by the
  // signature too.
  const struct {
    const char* name;
    std::string signature;
    std::string bytes;
  } cases[] = {
      {"one byte changed", uf::minisign_signature(archive, "1.5.0"), changed},
      {"another key", uf::minisign_signature(archive, "1.5.0", uf::stranger_key()), archive},
      {"the staging key", uf::minisign_signature(archive, "1.5.0", uf::updater_key(false), false),
       archive},
      {"another version", uf::minisign_signature(archive, "1.5.1"), archive},
      {"not minisign", uf::base64("hello"), archive},
      {"not base64", "!!!", archive},
  };
  for (const auto& c : cases) {
    auto update = updater->restore(document("1.5.0", c.signature));
    // restore accepts each of these documents, even with a signature that is not base64; judging
    // the signature is left to verify.
    ASSERT_TRUE(update && *update) << c.name;
    const auto verified = (*update)->verify(bytes_of(c.bytes));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().kind, ErrorKind::signature_invalid) << c.name;
  }
}

// Starts each test with an old installation. It includes a file that the new bundle lacks, which
// tells a replaced tree from a merged one.
class Install : public ::testing::Test {
 protected:
  Install() {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share/caldermoss");
    test_support::write_file(root_ / "bin/app", "old app");
    test_support::write_file(root_ / "share/caldermoss/old-only", "stale");
  }
  // Names everything next to the installation, so a staging or backup directory left behind would
  // show up. Directory order is unspecified, but comparing with a single expected name does not
  // depend on it.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  void expect_untouched() {
    EXPECT_EQ(test_support::read_file(root_ / "bin/app"), "old app");
    EXPECT_TRUE(fs::exists(root_ / "share/caldermoss/old-only"));
    EXPECT_EQ(beside(), std::vector<std::string>{"install"});
  }

  test_support::TempDir dir_;
  // Must follow dir_, whose path it is built from.
  fs::path root_ = dir_.path() / "install";
};

TEST_F(Install, SwapsTheBundleInForTheInstallation) {
  // The archive's top directory takes the place of the installation root: Caldermoss.app/bin/app
  // ends up as install/bin/app.
  const std::string archive = tb::tar_bytes(
      {tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/"),
       tb::file("Caldermoss.app/bin/app", "new app", 0755), tb::directory("Caldermoss.app/share/"),
       tb::directory("Caldermoss.app/share/caldermoss/"),
       tb::file("Caldermoss.app/share/caldermoss/data", "fresh"),
       tb::symlink("Caldermoss.app/share/caldermoss/app", "../../bin/app")},
      tb::Compression::gzip);
  ASSERT_TRUE(restored(archive, root_).install(bytes_of(archive)));
  EXPECT_EQ(test_support::read_file(root_ / "bin/app"), "new app");
  // Read through the symlink. From share/caldermoss, ../../bin/app leads back to the root's
  // bin/app, so this also shows that the relative link survived the move.
  EXPECT_EQ(test_support::read_file(root_ / "share/caldermoss/app"), "new app");
  EXPECT_EQ(test_support::read_file(root_ / "share/caldermoss/data"), "fresh");
  EXPECT_FALSE(fs::exists(root_ / "share/caldermoss/old-only"));
  EXPECT_EQ(fs::status(root_ / "bin/app").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(beside(), std::vector<std::string>{"install"});
}

TEST_F(Install, RefusesAnArchiveItDidNotVerifyOrCannotUnpack) {
  const std::string good =
      tb::tar_bytes({tb::directory("Caldermoss.app/"), tb::file("Caldermoss.app/app", "new")},
                    tb::Compression::gzip);
  // Signed for one archive, offered another of a different size or content.
  const Update update = restored(good, root_);
  // One candidate is a byte longer and the other has the same length with different content.
  // install is called without verify before it, so it has to check the signature itself and do so
  // before changing the tree.
  for (const std::string& other : {good + "x", std::string(good.size(), '\0')}) {
    const auto installed = update.install(bytes_of(other));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, ErrorKind::signature_invalid);
    expect_untouched();
  }

  // This archive is correctly signed, so it passes verification and is refused later, for its
  // entry outside the one top directory. The old installation must survive that later failure as
  // well.
  const std::string outside =
      tb::tar_bytes({tb::directory("Caldermoss.app/"), tb::file("Caldermoss.app/app", "new"),
                     tb::file("Other.app/x", "y")},
                    tb::Compression::gzip);
  const auto refused = restored(outside, root_).install(bytes_of(outside));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::install_failed);
  expect_untouched();
}

struct Asker {
  const char* name;
  bool interrupt_ignored_on_entry;  // as the process's start found it, not only at the fork
  // A hexadecimal mask as /proc prints it, where signal n is bit n-1: SIGINT is 2, so ignoring it
  // alone gives 2.
  const char* ignored;              // the successor's SigIgn
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const Asker& row, std::ostream* out) {
  *out << row.name;
}

class StartAfterExit : public ::testing::TestWithParam<Asker> {};

// The successor also starts as from a shell, whatever the process that asked ignored or blocked
// on its way out; only a SIGINT its own launcher ignored stays ignored, as it did for the asker.
TEST_P(StartAfterExit, TheProgramStartsOnlyOnceTheProcessThatAskedHasExitedWithDefaultSignals) {
  const Asker row = GetParam();
  test_support::TempDir dir;
  const fs::path out = dir.path() / "parent";
  // The process that asks stays a moment after asking; its successor notes whose child it is.
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  // The child leaves through _exit, so it does not run the test program's exit handlers or flush
  // buffers copied by the fork. Its exit status carries the result to the parent.
  if (asker == 0) {
    // SIGINT is ignored before begin is called, so that it counts as inherited from the launcher.
    // The loop below ignores it in both rows, but only this row expects the successor to keep it.
    if (row.interrupt_ignored_on_entry) {
      ::signal(SIGINT, SIG_IGN);
      if (!process_start::begin())
        ::_exit(1);
    }
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR2})
      ::signal(sig, SIG_IGN);
    // Blocked signals, like ignored ones, survive exec, so the successor would inherit them unless
    // they are reset. SIGUSR1 is blocked without being ignored, and SIGPIPE is both.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // The report is written under a temporary name and then renamed, so once `out` exists it is
    // complete. grep reads its own status, inherited from the shell.
    const std::string script = "{ echo $PPID; grep -E '^Sig(Blk|Ign):' /proc/self/status; } > '" +
                               out.string() + ".part' && mv '" + out.string() + ".part' '" +
                               out.string() + "'";
    // The asker then lingers for 300 ms, which gives a successor that did not wait the time to
    // record the asker as its parent.
    const bool started = start_after_exit("/bin/sh", {"sh", "-c", script}).has_value();
    ::usleep(300'000);
    ::_exit(started ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(asker, &status, 0), asker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(out); }));
  const std::string report = test_support::read_file(out);
  const auto line_end = report.find('\n');
  // The shell sets PPID when it starts, so a successor started too early would have the asker's
  // pid here.
  EXPECT_NE(std::stoi(report.substr(0, line_end)), asker)
      << "the successor ran while the process that asked was still there";
  EXPECT_EQ(report.substr(line_end + 1),
            std::string("SigBlk:\t0000000000000000\nSigIgn:\t") + row.ignored + "\n");
}

// The row name becomes part of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Signals, StartAfterExit,
    ::testing::Values(Asker{"IgnoredOnTheWayOut", false, "0000000000000000"},
                      Asker{"InterruptIgnoredOnEntry", true, "0000000000000002"}),
    [](const ::testing::TestParamInfo<Asker>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace caldermoss::platform::updater
