/*
 * Exercises the staging and inspection of runtime candidates in temporary data directories. The
 * first tests take single checks: candidate against requirement, manifest digest, manifest
 * writing, ownership of a download and the store directory. The later ones run a whole staging,
 * from the two download files to a tree under managed-runtime/staging, and look at the result code
 * and at what is left on disk. In them entrypoint_missing is the sign that all earlier steps
 * passed, and a candidate comes back only with the trusted option set.
 */
#include "runtime/installer/candidates/candidates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "candidate_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::candidates {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using testing::signed_runtime;
using testing::SignedRuntime;
using update_runtime::RuntimeCandidateKind;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Reports 2 to the power of 50 bytes free, so that the tests do not depend on the space left on
// the machine.
Result<std::uint64_t> plenty(const fs::path&) {
  return std::uint64_t{1} << 50;
}

// A data directory with a matching manifest and archive already in it. The directory is declared
// first because the two paths are built from it, and members are initialised in the order of
// declaration.
struct Downloads {
  test_support::TempDir data;
  SignedRuntime runtime = signed_runtime();
  fs::path manifest = data / "update/manifest.json";
  fs::path archive = data / "update/runtime.tar.gz";

  Downloads() {
    fs::create_directories(manifest.parent_path());
    test_bundle::write_bytes(manifest, runtime.text);
    test_bundle::write_bytes(archive, runtime.archive);
  }
  fs::path stage_dir() const {
    return data.path() / "managed-runtime/staging" / runtime.requirement.version_key();
  }
  Result<RuntimeCandidate> stage(std::stop_token cancelled, const Deadline& deadline) const {
    return stage_candidate(data.path(), runtime.requirement, manifest, archive, cancelled, deadline,
                           plenty);
  }
  // Staging is not expected to fill this directory. The inspection test writes an installed
  // version there itself.
  fs::path version_dir() const {
    return data.path() / "managed-runtime/versions" / runtime.requirement.version_key();
  }
};

TEST(ValidateCandidate, BelongsToTheRequirementInEveryField) {
  const auto runtime = signed_runtime();
  const RuntimeCandidate good{1, RuntimeCandidateKind::installed, runtime.requirement.version_key(),
                              runtime.requirement};
  ASSERT_TRUE(validate_candidate(good, runtime.requirement));
  // The kind is no part of the match: a staged candidate belongs to the requirement just as an
  // installed one does.
  auto staged = good;
  staged.kind = RuntimeCandidateKind::staged;
  EXPECT_TRUE(validate_candidate(staged, runtime.requirement));

  struct Case {
    const char* name;
    std::function<void(RuntimeCandidate&)> change;
  };
  // Each case changes one thing. The last keeps the key and alters only the archive size, which
  // shows that an equal key is not enough.
  const Case cases[] = {
      {"schema 2", [](RuntimeCandidate& c) { c.schema_version = 2; }},
      {"key of another build", [](RuntimeCandidate& c) { c.key = "1.4.2-build-20260102"; }},
      {"key of another version", [](RuntimeCandidate& c) { c.key = "1.4.3-build-20260101"; }},
      {"other archive size", [](RuntimeCandidate& c) { c.requirement.runtime.compressed_bytes++; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so the changes do not add up.
    auto candidate = good;
    c.change(candidate);
    EXPECT_EQ(validate_candidate(candidate, runtime.requirement).error(),
              codes::requirement_mismatch)
        << c.name;
  }
  auto invalid = runtime.requirement;
  invalid.kind = "other";
  EXPECT_FALSE(validate_candidate(good, invalid));
}

TEST(VerifyRequirementManifest, ComparesTheFileDigestExactly) {
  auto runtime = signed_runtime();
  ASSERT_TRUE(verify_requirement_manifest(runtime.requirement, runtime.verified));
  auto upper = runtime.requirement;
  // In upper case the digest has the same value but another text, and the comparison is on text.
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& ch : upper.runtime.manifest_sha256)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(verify_requirement_manifest(upper, runtime.verified));
  runtime.verified.sha256 = std::string(64, 'f');
  EXPECT_EQ(verify_requirement_manifest(runtime.requirement, runtime.verified).error(),
            codes::requirement_mismatch);
}

TEST(WriteManifest, ReplacesAFileButNoOtherEntry) {
  test_support::TempDir dir;
  const fs::path target = dir / std::string(store::kManifestFileName);
  // The old text has 28 characters and the new one 3, so a write over it without truncation would
  // leave 25 old ones behind.
  test_support::write_file(target, "old contents that are longer");
  ASSERT_TRUE(write_manifest(dir.path(), "new"));
  EXPECT_EQ(test_support::read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(target);
  fs::create_directory(target);
  EXPECT_EQ(write_manifest(dir.path(), "x").error(), codes::path_invalid);
  fs::remove(target);
  test_support::write_file(dir / "elsewhere", "keep");
  fs::create_symlink(dir / "elsewhere", target);
  EXPECT_EQ(write_manifest(dir.path(), "x").error(), codes::path_invalid);
  // The write must not go through the link: the file it points to keeps its contents.
  EXPECT_EQ(test_support::read_file(dir / "elsewhere"), "keep");
}

TEST(OwnedArtifact, OnlyARegularFileReachedWithoutLinks) {
  test_support::TempDir root;
  test_support::TempDir outside;
  fs::create_directories(root / "d");
  test_support::write_file(root / "d/file", "x");
  test_support::write_file(outside / "file", "x");
  fs::create_symlink(root / "d/file", root / "link");
  fs::create_directory_symlink(root / "d", root / "linked-dir");

  auto ok = owned_artifact(root.path(), root / "d/file");
  ASSERT_TRUE(ok);
  // The result is the resolved path. Both sides are canonical because the temporary directory may
  // itself lie behind a link.
  EXPECT_EQ(*ok, fs::canonical(root / "d/file"));

  struct Case {
    fs::path artifact;
    RuntimeSetupError code;
  };
  // The link cases lead to a real file inside the root and are still refused, whether the link is
  // the last part or a directory on the way. A missing file is told apart by io_failed.
  const Case cases[] = {
      {outside / "file", codes::path_invalid},
      {root / "link", codes::path_invalid},
      {root / "d", codes::path_invalid},
      {root / "d/missing", codes::io_failed},
      {root / "linked-dir/file", codes::path_invalid},
  };
  for (const auto& c : cases) {
    auto got = owned_artifact(root.path(), c.artifact);
    ASSERT_FALSE(got) << c.artifact;
    EXPECT_EQ(got.error(), c.code) << c.artifact;
  }
}

TEST(CheckedStore, WantsARealDirectory) {
  test_support::TempDir dir;
  auto store = checked_store(dir.path());
  ASSERT_TRUE(store);
  // Opening the store also creates its staging directory. Other tests here rely on that.
  EXPECT_TRUE(fs::is_directory(store->staging_root()));
  fs::create_directory_symlink(dir.path(), dir / "link");
  EXPECT_EQ(checked_store(dir / "link").error(), codes::path_invalid);
  EXPECT_EQ(checked_store(dir / "missing").error(), codes::io_failed);
}

TEST(StageVerified, NeedsBothSizesATenthAndHeadroomFree) {
  auto runtime = signed_runtime();
  runtime.verified.manifest.archive.compressed_bytes = 100 * kMiB;
  runtime.verified.manifest.archive.installed_bytes = 300 * kMiB;
  // 100 and 300 MiB make 400, a tenth of that adds 40, and the remaining 256 MiB are the fixed
  // headroom: 696 in all.
  EXPECT_EQ(staging_bytes_needed(runtime.verified.manifest), 696 * kMiB);
  runtime.verified.manifest.archive.compressed_bytes = UINT64_MAX - 1;
  // A sum that would overflow stays at the largest value, so that no disk seems big enough.
  // Wrapping round would give a small figure and let the staging start.
  EXPECT_EQ(staging_bytes_needed(runtime.verified.manifest), UINT64_MAX);

  Downloads d;
  auto store = checked_store(d.data.path());
  ASSERT_TRUE(store);
  const std::uint64_t needed = staging_bytes_needed(d.runtime.verified.manifest);
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  // Together with the check for exactly the needed bytes below, this fixes the limit: one byte
  // less is refused, and the exact amount is enough.
  auto short_by_one = [&](const fs::path&) -> Result<std::uint64_t> { return needed - 1; };
  EXPECT_EQ(stage_verified(*store, d.runtime.requirement, d.runtime.verified, d.archive,
                           cancelled.get_token(), deadline, short_by_one)
                .error(),
            codes::disk_space_insufficient);
  auto unknown = [](const fs::path&) -> Result<std::uint64_t> {
    return std::unexpected(codes::disk_check_failed);
  };
  EXPECT_EQ(stage_verified(*store, d.runtime.requirement, d.runtime.verified, d.archive,
                           cancelled.get_token(), deadline, unknown)
                .error(),
            codes::disk_check_failed);
  // Both refusals came before anything was written.
  EXPECT_FALSE(fs::exists(d.stage_dir()));
  auto exactly = [&](const fs::path&) -> Result<std::uint64_t> { return needed; };
  // Enough room: staging goes on as far as the sample runtime allows.
  EXPECT_EQ(stage_verified(*store, d.runtime.requirement, d.runtime.verified, d.archive,
                           cancelled.get_token(), deadline, exactly)
                .error(),
            codes::entrypoint_missing);
}

// The sample runtime names none of the launch entry points, so an untrusted staging of it gets
// through extraction and the tree check and stops at the launch check.
TEST(StageCandidate, ExtractsAndChecksTheDownloadUnderTheLock) {
  Downloads d;
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  auto staged = d.stage(cancelled.get_token(), deadline);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), codes::entrypoint_missing);
  // The manifest is stored in the staged tree byte for byte as downloaded, because the
  // requirement's digest is taken over those bytes.
  EXPECT_EQ(test_support::read_file(d.stage_dir() / std::string(store::kManifestFileName)),
            d.runtime.text);
  // The failed staging leaves its tree in place, and that tree passes the full check against the
  // manifest.
  EXPECT_TRUE(verify_root_with(d.stage_dir(), d.runtime.requirement, cancelled.get_token(),
                               deadline, manifest::read_release_manifest_file));

  // The lock was released on that failure: a second attempt does not wait out its deadline.
  const auto short_deadline =
      Deadline::after(async_runtime::steady_clock(), std::chrono::milliseconds(500));
  EXPECT_EQ(d.stage(cancelled.get_token(), short_deadline).error(), codes::entrypoint_missing);
}

TEST(StageVerifiedWithProgress, ATrustedStagingReportsAndSkipsTheTreeCheck) {
  Downloads d;
  std::stop_source cancelled;
  auto store = checked_store(d.data.path());
  ASSERT_TRUE(store);
  std::vector<double> fractions;
  // Set to true only if a fraction was reported before the verifying callback ran, so it proves
  // the order of the two callbacks as well as the call.
  bool verifying = false;
  StageProgress progress{[&](double f) { fractions.push_back(f); },
                         [&] { verifying = !fractions.empty(); }};
  StageOptions options{cancelled.get_token(),
                       Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5)),
                       true};
  auto staged = stage_verified_with_progress(*store, d.runtime.requirement, d.runtime.verified,
                                             d.archive, options, progress, plenty);
  ASSERT_TRUE(staged) << staged.error().code();
  EXPECT_EQ(*staged,
            (RuntimeCandidate{1, RuntimeCandidateKind::staged, d.runtime.requirement.version_key(),
                              d.runtime.requirement}));
  ASSERT_FALSE(fractions.empty());
  // The fractions end at 0.9, the figure at which the verifying phase begins.
  EXPECT_DOUBLE_EQ(fractions.back(), 0.9);
  EXPECT_TRUE(verifying);

  // The same call over the tree left by the first one now fails at the launch check, so the option
  // alone makes the difference.
  options.trusted = false;
  EXPECT_EQ(stage_verified_with_progress(*store, d.runtime.requirement, d.runtime.verified,
                                         d.archive, options, progress, plenty)
                .error(),
            codes::entrypoint_missing);
}

TEST(StageCandidate, ResumesOverAConsistentLeftoverAndRefusesAStrayOne) {
  Downloads d;
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  // Called for its effect: it creates the store's directories before the leftover file is placed
  // in them.
  ASSERT_TRUE(checked_store(d.data.path()));
  const auto first = d.runtime.verified.manifest.components.front().files.front().path;
  fs::create_directories((d.stage_dir() / first).parent_path());
  // The leftover has the content and mode the manifest calls for, as an interrupted extraction
  // could have left it. Staging accepts it and completes the tree.
  test_bundle::write_bytes(d.stage_dir() / first, std::string(testing::kContent));
  fs::permissions(d.stage_dir() / first, fs::perms(0755));
  EXPECT_EQ(d.stage(cancelled.get_token(), deadline).error(), codes::entrypoint_missing);
  EXPECT_TRUE(verify_root_with(d.stage_dir(), d.runtime.requirement, cancelled.get_token(),
                               deadline, manifest::read_release_manifest_file));

  test_support::write_file(d.stage_dir() / "stray", "x");
  auto refused = d.stage(cancelled.get_token(), deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), codes::payload_entry_unexpected);
  // A refused staging does not delete the entry it does not know.
  EXPECT_TRUE(fs::exists(d.stage_dir() / "stray"));
}

TEST(StageCandidate, RefusesDownloadsItDoesNotOwnOrTrust) {
  Downloads d;
  test_support::TempDir outside;
  // The bytes are the right ones, so the refusal rests only on the file lying outside the data
  // directory.
  test_bundle::write_bytes(outside / "manifest.json", d.runtime.text);
  fs::create_symlink(d.archive, d.data / "linked.tar.gz");
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  auto stage = [&](const AppRuntimeRequirement& r, const fs::path& m, const fs::path& a) {
    return stage_candidate(d.data.path(), r, m, a, cancelled.get_token(), deadline, plenty);
  };
  EXPECT_EQ(stage(d.runtime.requirement, outside / "manifest.json", d.archive).error(),
            codes::path_invalid);
  EXPECT_EQ(stage(d.runtime.requirement, d.manifest, d.data / "linked.tar.gz").error(),
            codes::path_invalid);
  // Every field matches but the file is another one.
  auto other = d.runtime.requirement;
  // The version and build id stay the same, and with them the staging directory's name, so the
  // check after it covers this case too.
  other.runtime.manifest_sha256 = std::string(64, 'e');
  EXPECT_EQ(stage(other, d.manifest, d.archive).error(), codes::requirement_mismatch);
  EXPECT_FALSE(fs::exists(d.stage_dir()));
}

TEST(StageCandidate, ADamagedTreeIsRefused) {
  Downloads d;
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  auto store = checked_store(d.data.path());
  ASSERT_TRUE(store);
  // This staging is run to get an extracted tree. It ends at the launch check, with the files
  // already in place.
  ASSERT_EQ(stage_verified(*store, d.runtime.requirement, d.runtime.verified, d.archive,
                           cancelled.get_token(), deadline, plenty)
                .error(),
            codes::entrypoint_missing);
  ASSERT_TRUE(verify_root_with(d.stage_dir(), d.runtime.requirement, cancelled.get_token(),
                               deadline, manifest::read_release_manifest_file));
  const auto first = d.runtime.verified.manifest.components.front().files.front().path;
  // One letter differs and the length is still 12, so a check of sizes would miss it and only the
  // digest tells.
  test_bundle::write_bytes(d.stage_dir() / first, "twelve bytez");
  EXPECT_EQ(verify_root_with(d.stage_dir(), d.runtime.requirement, cancelled.get_token(), deadline,
                             manifest::read_release_manifest_file)
                .error(),
            codes::active_integrity_failed);
}

TEST(StageCandidate, StopsWhenCancelledOrPastTheDeadline) {
  Downloads d;
  std::stop_source cancelled;
  cancelled.request_stop();
  const auto later = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  EXPECT_EQ(d.stage(cancelled.get_token(), later).error(), codes::setup_cancelled);
  // A requested stop cannot be withdrawn, so the deadline part needs a new source.
  cancelled = std::stop_source();
  async_runtime::ManualClock clock;
  const auto deadline = Deadline::after(clock, std::chrono::seconds(1800));
  // The clock stands exactly on the deadline, 1800 of 1800 seconds, which already counts as timed
  // out. The manual clock makes this exact without waiting.
  clock.advance(std::chrono::seconds(1800));
  EXPECT_EQ(d.stage(cancelled.get_token(), deadline).error(), codes::verification_timed_out);
  // No version is installed here, which would otherwise give an empty result. The expired deadline
  // takes precedence.
  EXPECT_EQ(inspect_installed(d.data.path(), d.runtime.requirement, cancelled.get_token(), deadline)
                .error(),
            codes::verification_timed_out);
}

TEST(StageCandidate, WaitsForTheInstallLockUntilTheDeadline) {
  Downloads d;
  auto store = checked_store(d.data.path());
  ASSERT_TRUE(store);
  // The lock is held until the end of the test, so the staging cannot get it. Even a second holder
  // in the same process has to wait.
  auto held = store->acquire_lock();
  ASSERT_TRUE(held);
  std::stop_source cancelled;
  const auto deadline =
      Deadline::after(async_runtime::steady_clock(), std::chrono::milliseconds(300));
  EXPECT_EQ(d.stage(cancelled.get_token(), deadline).error(), codes::verification_timed_out);
}

TEST(InspectInstalled, FindsOnlyAnIntactVersion) {
  Downloads d;
  std::stop_source cancelled;
  const auto deadline = Deadline::after(async_runtime::steady_clock(), std::chrono::minutes(5));
  auto absent =
      inspect_installed(d.data.path(), d.runtime.requirement, cancelled.get_token(), deadline);
  ASSERT_TRUE(absent);
  // There are two layers: the outer result says that the inspection worked, the inner one whether
  // a version was found. A missing version is not an error.
  EXPECT_FALSE(*absent);

  testing::write_tree(d.version_dir(), d.runtime.verified.manifest);
  // write_tree lays out only the files the manifest lists, so the manifest itself has to be added
  // for the version to be complete.
  test_bundle::write_bytes(d.version_dir() / std::string(store::kManifestFileName), d.runtime.text);
  auto found =
      inspect_installed(d.data.path(), d.runtime.requirement, cancelled.get_token(), deadline);
  ASSERT_TRUE(found) << found.error().code();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->candidate.kind, RuntimeCandidateKind::installed);
  EXPECT_EQ((*found)->candidate.key, d.runtime.requirement.version_key());
  EXPECT_EQ((*found)->archive_file_name, "runtime.tar.gz");

  const auto first = d.runtime.verified.manifest.components.front().files.front().path;
  test_bundle::write_bytes(d.version_dir() / first, "twelve bytez");
  auto damaged =
      inspect_installed(d.data.path(), d.runtime.requirement, cancelled.get_token(), deadline);
  ASSERT_TRUE(damaged);
  // A damaged version is reported like a missing one, as an empty result without an error code.
  EXPECT_FALSE(*damaged);
}

}  // namespace
}  // namespace caldermoss::runtime::candidates
