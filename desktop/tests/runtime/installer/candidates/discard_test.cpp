/*
 * Runs discard_verified on a real temporary data directory: a staged tree that fits the verified
 * manifest is removed, while an extra file, a stop request, a link or a wrong digest makes the
 * call fail. Each test builds a Staged, lays out files under its dir, changes one thing and calls
 * discard().
 */
#include "runtime/installer/candidates/discard.hpp"

#include <gtest/gtest.h>

#include "candidate_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::discard {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;

struct Staged {
  test_support::TempDir data;
  candidates::testing::SignedRuntime runtime = candidates::testing::signed_runtime();
  fs::path dir = data.path() / "managed-runtime/staging" / runtime.requirement.version_key();
  std::stop_source cancelled;
  candidates::Deadline deadline =
      candidates::Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));

  // Reads the members at call time, so a test may change runtime.verified or cancelled between two
  // calls.
  candidates::Result<void> discard() {
    return discard_verified(data.path(), runtime.requirement, runtime.verified,
                            cancelled.get_token(), deadline);
  }
};

TEST(DiscardVerified, RemovesAConsistentStagedCopy) {
  Staged s;
  ASSERT_TRUE(s.discard());  // nothing staged yet
  candidates::testing::write_tree(s.dir, s.runtime.verified.manifest);
  test_bundle::write_bytes(s.dir / std::string(store::kManifestFileName), s.runtime.text);
  ASSERT_TRUE(s.discard());
  EXPECT_FALSE(fs::exists(s.dir));
  EXPECT_TRUE(fs::is_directory(s.dir.parent_path()));
}

TEST(DiscardVerified, KeepsWhatIsNotPurelyTheStagedCopy) {
  Staged s;
  candidates::testing::write_tree(s.dir, s.runtime.verified.manifest);
  test_support::write_file(s.dir / "user-notes.txt", "keep me");
  EXPECT_EQ(s.discard().error(), codes::payload_entry_unexpected);
  EXPECT_TRUE(fs::exists(s.dir / "user-notes.txt"));

  fs::remove(s.dir / "user-notes.txt");
  // A stop request cannot be withdrawn, so the link case below starts with a new stop_source.
  s.cancelled.request_stop();
  EXPECT_EQ(s.discard().error(), codes::setup_cancelled);
  EXPECT_TRUE(fs::exists(s.dir));

  // A link in place of the staging directory is never followed into.
  s.cancelled = std::stop_source();
  test_support::TempDir elsewhere;
  candidates::testing::write_tree(elsewhere.path(), s.runtime.verified.manifest);
  fs::remove_all(s.dir);
  fs::create_directory_symlink(elsewhere.path(), s.dir);
  EXPECT_FALSE(s.discard());
  // The link target holds a full matching tree, so a call that went through the link would find
  // something to delete.
  EXPECT_TRUE(fs::exists(elsewhere.path() / "components"));
}

TEST(DiscardVerified, RefusesAManifestOfAnotherRequirement) {
  Staged s;
  candidates::testing::write_tree(s.dir, s.runtime.verified.manifest);
  // Only the digest changes; the tree on disk still fits the manifest.
  s.runtime.verified.sha256 = std::string(64, 'f');
  EXPECT_EQ(s.discard().error(), codes::requirement_mismatch);
  EXPECT_TRUE(fs::exists(s.dir));
}

}  // namespace
}  // namespace caldermoss::runtime::discard
