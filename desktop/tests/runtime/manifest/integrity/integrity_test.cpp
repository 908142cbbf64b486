/*
 * Checks an installed runtime tree against its manifest, together with the path guards and the
 * file hashing used for such checks. The fixture extracts a real archive into a root, and tests
 * then alter the tree or the manifest and check again. matches_payload has three outcomes: true
 * for a match, false for listed content that is missing or altered, and an error for an entry of
 * the wrong kind, a link out of place or an unlisted entry. verify_installed turns that false into
 * an error of its own. Stop token and deadline are passed through, and either can end a check
 * early.
 */
#include "runtime/manifest/integrity/integrity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "bundle_writer.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::integrity {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using namespace test_bundle;
using contracts::RuntimeBundleManifest;

// A complete installed tree, made by extracting a real bundle.
class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TarEntry> entries = {
        file("rt/bin/tool", "#!/bin/sh\n", 0755),
        file("rt/lib/data.txt", "data"),
        symlink("rt/bin/alias", "tool"),
        directory("rt/cache"),
    };
    std::string bytes = tar_bytes(entries, Compression::zstd);
    write_bytes(temp_ / "bundle.tar.zst", bytes);
    // The manifest is built from the same entries and archive bytes that are extracted next, so an
    // untouched tree has to match it.
    manifest_ = manifest_for(records_of(entries), bytes);
    ASSERT_TRUE(archive::extract_runtime_archive_until(temp_ / "bundle.tar.zst", root(), manifest_,
                                                       cancelled_.get_token(), std::nullopt));
    // This file is not one of the archive's entries, yet the check accepts it directly in the
    // root. A case below shows that the same name one level down is refused.
    test_support::write_file(root() / std::string(kManifestFileName), "{}");
  }

  fs::path root() const { return temp_ / "root"; }
  Result<bool> matches() {
    return matches_payload(root(), manifest_, cancelled_.get_token(),
                           async_runtime::Deadline::never());
  }

  test_support::TempDir temp_;
  RuntimeBundleManifest manifest_;
  std::stop_source cancelled_;
};

TEST_F(IntegrityTest, CompleteTreeMatches) {
  EXPECT_EQ(matches(), Result<bool>(true));
  EXPECT_TRUE(verify_installed(root(), manifest_, cancelled_.get_token(),
                               async_runtime::Deadline::never()));
}

// One alteration and the outcome it must lead to. The manifest is passed along with the root
// because one case has to change both sides to agree with each other.
struct Change {
  const char* name;
  std::function<void(const fs::path& root, RuntimeBundleManifest& manifest)> apply;
  Result<bool> expected;
};

TEST_F(IntegrityTest, ChangedTreesAreDifferencesOrErrors) {
  auto fails = [](RuntimeSetupError code) { return Result<bool>(std::unexpected(code)); };
  // It lies beside the root, not in it, so a directory moved here has really left the tree.
  const fs::path outside = temp_ / "outside";
  // Cases expecting false differ only in listed content, and those expecting an error break the
  // layout. Changing "data" to "DATA" keeps the size at 4 bytes, so the content itself has to be
  // compared to notice it.
  const std::vector<Change> changes = {
      {"listed file missing", [](auto& r, auto&) { fs::remove(r / "rt/lib/data.txt"); }, false},
      {"execute bit changed",
       [](auto& r, auto&) {
         // All three execute bits go while the bytes stay the same, so the file mode must be part
         // of the comparison.
         fs::permissions(r / "rt/bin/tool",
                         fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       },
       false},
      {"content changed, same size",
       [](auto& r, auto&) { test_support::write_file(r / "rt/lib/data.txt", "DATA"); }, false},
      {"link target missing", [](auto& r, auto&) { fs::remove(r / "rt/bin/tool"); }, false},
      {"file replaced by a directory",
       [](auto& r, auto&) {
         fs::remove(r / "rt/lib/data.txt");
         fs::create_directory(r / "rt/lib/data.txt");
       },
       fails(codes::path_invalid)},
      {"link retargeted",
       [](auto& r, auto&) {
         // The new target exists and lies inside the tree. It is refused because it is not the
         // target the manifest lists for this link.
         fs::remove(r / "rt/bin/alias");
         fs::create_symlink("../lib/data.txt", r / "rt/bin/alias");
       },
       fails(codes::path_invalid)},
      {"directory replaced by a link to a copy",
       [outside](auto& r, auto&) {
         // The files reached through the link are the very ones that were extracted, so only the
         // link in place of a real directory can cause the error.
         fs::rename(r / "rt/lib", outside);
         fs::create_directory_symlink(outside, r / "rt/lib");
       },
       fails(codes::path_invalid)},
      {"listed link leading out of the tree",
       [](auto& r, RuntimeBundleManifest& m) {
         // The link sits in rt/bin, two levels down, so three ".." steps leave the root and end at
         // the bundle beside it, a file that does exist.
         fs::remove(r / "rt/bin/alias");
         fs::create_symlink("../../../bundle.tar.zst", r / "rt/bin/alias");
         // Entry 2 is the record of rt/bin/alias. With link and manifest now in agreement, a plain
         // comparison of targets would pass, and only the rule that links stay inside the tree
         // refuses it.
         m.components[0].files[2].target = "../../../bundle.tar.zst";
       },
       fails(codes::path_invalid)},
      {"stray file in the root", [](auto& r, auto&) { test_support::write_file(r / "stray", "x"); },
       fails(codes::payload_entry_unexpected)},
      {"stray file under a cache root",
       [](auto& r, auto&) { test_support::write_file(r / "rt/cache/entry", "x"); }, true},
      {"stray link under a cache root",
       [](auto& r, auto&) { fs::create_symlink("x", r / "rt/cache/link"); },
       fails(codes::payload_entry_unexpected)},
      {"empty stray directory", [](auto& r, auto&) { fs::create_directory(r / "rt/empty"); }, true},
      {"manifest name below the root",
       [](auto& r, auto&) {
         test_support::write_file(r / "rt" / std::string(kManifestFileName), "{}");
       },
       fails(codes::payload_entry_unexpected)},
      {"missing file and stray file",
       [](auto& r, auto&) {
         // On its own the missing file would give false. The stray one is an error, and the error
         // must win over the plain difference.
         fs::remove(r / "rt/lib/data.txt");
         test_support::write_file(r / "rt/lib/other", "x");
       },
       fails(codes::payload_entry_unexpected)},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    TearDown();
    // Both places are cleared before SetUp extracts again, as leftovers would mix with the next
    // case. SetUp also assigns a new manifest, which undoes the change made to a link target.
    fs::remove_all(root());
    fs::remove_all(outside);
    SetUp();
    change.apply(root(), manifest_);
    auto result = matches();
    // If one side is a value and the other an error, this line reports it and neither branch below
    // runs.
    EXPECT_EQ(result.has_value(), change.expected.has_value());
    if (result && change.expected) {
      EXPECT_EQ(*result, *change.expected);
      auto verified = verify_installed(root(), manifest_, cancelled_.get_token(),
                                       async_runtime::Deadline::never());
      // verify_installed succeeds exactly where matches_payload gives true; a false comes back as
      // active_integrity_failed.
      EXPECT_EQ(verified.has_value(), *change.expected);
      if (!verified) {
        EXPECT_EQ(verified.error(), codes::active_integrity_failed);
      }
    } else if (!result && !change.expected) {
      EXPECT_EQ(result.error(), change.expected.error()) << result.error().text();
    }
  }
}

TEST_F(IntegrityTest, PartialTreeAllowsMissingFilesButNotMisplacedLinks) {
  auto partial = [&] {
    return validate_partial_paths(root(), manifest_, cancelled_.get_token(),
                                  async_runtime::Deadline::never());
  };
  // rt/bin/alias now points at nothing. The complete check calls that a difference, but a partial
  // tree may still be waiting for the target.
  fs::remove(root() / "rt/bin/tool");
  fs::remove(root() / "rt/lib/data.txt");
  EXPECT_TRUE(partial());

  // The link stands where a regular file is listed and its target does not exist. It must be
  // judged as an entry of its own, or it would pass for a missing file.
  fs::create_symlink("elsewhere", root() / "rt/lib/data.txt");
  ASSERT_FALSE(partial());
  EXPECT_EQ(partial().error(), codes::path_invalid);

  // The link has to go first, otherwise its error could hide the one for the stray file.
  fs::remove(root() / "rt/lib/data.txt");
  test_support::write_file(root() / "rt/lib/stray", "x");
  ASSERT_FALSE(partial());
  EXPECT_EQ(partial().error(), codes::payload_entry_unexpected);
}

TEST_F(IntegrityTest, CancellationAndDeadlineStopTheCheck) {
  cancelled_.request_stop();
  EXPECT_EQ(matches(), Result<bool>(std::unexpected(codes::setup_cancelled)));
  // A stop request cannot be taken back, so a new source is needed; with the old one the deadline
  // check below would end as cancelled.
  cancelled_ = std::stop_source();

  async_runtime::ManualClock clock;
  auto deadline = async_runtime::Deadline::after(clock, std::chrono::seconds(1));
  // The clock moves by exactly the allowed second, so a deadline counts as passed at the moment it
  // is reached, not just after it.
  clock.advance(std::chrono::seconds(1));
  auto timed = matches_payload(root(), manifest_, cancelled_.get_token(), deadline);
  EXPECT_EQ(timed, Result<bool>(std::unexpected(codes::verification_timed_out)));
}

TEST(IntegrityDigest, HashesRegularFilesOnly) {
  test_support::TempDir dir;
  std::stop_source cancelled;
  auto never = async_runtime::Deadline::never();
  test_support::write_file(dir / "big", std::string(200 * 1024, 'x'));
  EXPECT_EQ(hash_checked(dir / "big", cancelled.get_token(), never),
            Result<std::string>(sha256_hex(std::string(200 * 1024, 'x'))));

  // The target is the file hashed just above, so the refusal comes from the link itself.
  fs::create_symlink("big", dir / "link");
  EXPECT_EQ(hash_checked(dir / "link", cancelled.get_token(), never).error(), codes::io_failed);
  // A pipe is opened without blocking and refused instead of waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(hash_checked(dir / "pipe", cancelled.get_token(), never).error(), codes::path_invalid);

  cancelled.request_stop();
  EXPECT_EQ(hash_checked(dir / "big", cancelled.get_token(), never).error(),
            codes::setup_cancelled);
}

TEST(IntegrityGuards, EntriesBelowARoot) {
  test_support::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  test_support::write_file(root / "file", "x");
  fs::create_directory_symlink("a", root / "link");

  using Expected = std::variant<fs::path, std::monostate, RuntimeSetupError>;
  struct Case {
    fs::path root;
    const char* relative;
    Expected expected;  // a path, no path, or an error
  };
  // The parents of an entry must be real directories, but the entry itself need not exist:
  // root/a/b is returned although b was never made. A link is refused even when it points inside
  // the root, and "a/../b" even though it would stay there. A missing root is an error, while a
  // missing parent is not.
  const std::vector<Case> cases = {
      {root, "a/b", root / "a/b"},
      {root, "./a/b", root / "./a/b"},
      {root, "missing/b", std::monostate{}},
      {root, "link/b", codes::path_invalid},
      {root, "file/b", codes::path_invalid},
      {root, "a/../b", codes::path_invalid},
      {root, "/etc/passwd", codes::path_invalid},
      {dir / "absent", "a", codes::io_failed},
      {root / "file", "a", codes::path_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = optional_entry(c.root, c.relative);
    if (const auto* path = std::get_if<fs::path>(&c.expected)) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, *path);
    } else if (std::holds_alternative<std::monostate>(c.expected)) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
      // confined_entry has no empty result, so the missing parent that optional_entry reports as
      // "no path" becomes io_failed here.
      EXPECT_EQ(confined_entry(c.root, c.relative).error(), codes::io_failed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<RuntimeSetupError>(c.expected));
    }
  }

  EXPECT_TRUE(real_directory(root));
  // The link leads to a real directory and is refused all the same, with the code also used for a
  // file; only a missing path gives io_failed.
  EXPECT_EQ(real_directory(root / "link").error(), codes::path_invalid);
  EXPECT_EQ(real_directory(root / "file").error(), codes::path_invalid);
  EXPECT_EQ(real_directory(root / "missing").error(), codes::io_failed);
}

}  // namespace
}  // namespace caldermoss::runtime::integrity
