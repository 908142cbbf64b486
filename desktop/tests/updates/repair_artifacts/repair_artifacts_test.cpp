/*
 * Checks how a runtime manifest and archive are looked for in up to two named stages and then in a
 * packaged directory, and how a found pair is moved on into a target stage. The fixture builds
 * real stages under a temporary data directory and derives the release from the very bytes it
 * writes, so an intact pair matches it and one changed byte does not. Tests fill stages with put
 * or put_pair, then search with find, or ask verified_pair and available_stage about a stage
 * directly. Stages stay on disk within a test, so later expectations depend on what earlier steps
 * left there.
 */
#include "updates/repair_artifacts/repair_artifacts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "owned_files/owned_files.hpp"
#include "release_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::updates::repair_artifacts {
namespace {

namespace fs = std::filesystem;
namespace rf = release_fixture;
using catalog::ArtifactKind;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kNew(64, 'e');

// Reads from the descriptor's current offset to the end, so a second call on the same descriptor
// would return an empty string. A read error ends the loop like the end of the file, and then
// shows up as a mismatch in the caller's comparison.
std::string read_fd(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

class Repair : public ::testing::Test {
 protected:
  Repair() { fs::create_directories(embedded_); }

  // Passing true lets a test open an id that has no directory yet, as the retain test does with
  // kNew.
  OwnedStage stage(const std::string& id) {
    auto s = OwnedStage::directory(data_.path(), id, true);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  void put(const std::string& id, ArtifactKind kind, const std::string& bytes) {
    // A test may put the same kind twice, as when the intact archive of kB is replaced by a
    // damaged one. The result is ignored because on a first put there is no file to remove.
    auto s = stage(id);
    (void)s.unlink(staging_paths::file_name(kind));
    auto partial = s.create_partial(kind);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(owned_files::write_all(partial->get(), bytes));
    ASSERT_TRUE(s.promote(kind, partial->get()));
  }
  void put_pair(const std::string& id, const std::string& archive) {
    put(id, ArtifactKind::runtime_manifest, files_.manifest);
    put(id, ArtifactKind::runtime_archive, archive);
  }
  void put_embedded() {
    test_support::write_file(embedded_ / "runtime.manifest.json", files_.manifest);
    test_support::write_file(embedded_ / "runtime-1.tar.gz", files_.archive);
  }
  // The arguments a and b are stage ids in the order they are tried; the packaged directory comes
  // after them. The default archive name is the one put_embedded writes.
  std::expected<std::optional<RepairFiles>, UpdateError> find(
      std::optional<std::string_view> a, std::optional<std::string_view> b,
      std::string_view archive_name = "runtime-1.tar.gz") {
    return RepairFiles::find(data_.path(), {a, b}, embedded_, archive_name,
                             release_.required_runtime(), cancelled_.get_token());
  }
  // Changes one byte and keeps the length, so a size comparison cannot tell this archive from the
  // intact one.
  std::string damaged() const {
    std::string bytes = files_.archive;
    bytes[10] = 'X';
    return bytes;
  }

  test_support::TempDir data_;
  test_support::TempDir resources_;
  // Members are initialised in declaration order: this path needs resources_ above it, and
  // release_ needs files_. The constructor body then creates the directory, so it exists even when
  // a test packages nothing.
  fs::path embedded_ = resources_.path() / "runtime-bundles/embedded";
  rf::Files files_;
  VerifiedRelease release_ = rf::release(files_);
  std::stop_source cancelled_;
};

TEST_F(Repair, FindTakesTheFirstSourceThatHoldsTheRuntimesPair) {
  // Only a manifest in the first stage: the second one's pair is taken.
  put(kA, ArtifactKind::runtime_manifest, files_.manifest);
  put_pair(kB, files_.archive);
  auto found = find(kA, kB);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(read_fd((*found)->archive()), files_.archive);

  // A damaged archive with the packaged pair behind it: it is checked, refused, and the packaged
  // pair is used.
  put(kB, ArtifactKind::runtime_archive, damaged());
  put_embedded();
  found = find(kB, kB);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(read_fd((*found)->manifest()), files_.manifest);
  EXPECT_EQ(read_fd((*found)->archive()), files_.archive);

  // Nothing anywhere.
  fs::remove_all(embedded_);
  // value() throws on an error, so this line demands a successful search that found nothing, not a
  // failed one.
  EXPECT_EQ(find(std::nullopt, std::string_view(kNew)).value().has_value(), false);
}

TEST_F(Repair, ALastCandidateIsTakenUncheckedAndRetainRefusesItsMismatch) {
  put_pair(kA, damaged());
  auto found = find(kA, std::nullopt);
  ASSERT_TRUE(found && *found);

  const auto target = stage(kNew);
  // A mismatch is the value false, not an error. The found files are moved into the call, which is
  // why the test searches again before its second attempt.
  EXPECT_EQ(RepairFiles::retain(std::move(**found), target, release_, cancelled_.get_token()),
            false);
  EXPECT_EQ(target.entries().value(), std::vector<std::string>{});

  put_pair(kB, files_.archive);
  found = find(kB, std::nullopt);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(RepairFiles::retain(std::move(**found), target, release_, cancelled_.get_token()),
            true);
  EXPECT_EQ(verified_pair(target, release_, cancelled_.get_token()), true);
}

TEST_F(Repair, RefusesOddPackagedFilesAndNames) {
  EXPECT_EQ(find(std::nullopt, std::nullopt, "sub/runtime.tar.gz"),
            std::unexpected(UpdateError::runtime_invalid));
  EXPECT_EQ(find(std::nullopt, std::nullopt, ""), std::unexpected(UpdateError::runtime_invalid));
  test_support::write_file(resources_.path() / "elsewhere.json", files_.manifest);
  // The link leads to an intact manifest, so the refusal comes from the link itself and not from
  // the content behind it.
  fs::create_symlink(resources_.path() / "elsewhere.json", embedded_ / "runtime.manifest.json");
  EXPECT_EQ(find(std::nullopt, std::nullopt), std::unexpected(UpdateError::stage_invalid));
}

TEST_F(Repair, VerifiedPairAndAvailableStage) {
  put(kA, ArtifactKind::runtime_manifest, files_.manifest);
  EXPECT_EQ(verified_pair(stage(kA), release_, cancelled_.get_token()), false);
  put(kA, ArtifactKind::runtime_archive, damaged());
  EXPECT_EQ(verified_pair(stage(kA), release_, cancelled_.get_token()), false);
  put_pair(kB, files_.archive);
  EXPECT_EQ(verified_pair(stage(kB), release_, cancelled_.get_token()), true);

  const auto runtime = release_.required_runtime();
  // The damaged stage is followed by another one, so it is checked and passed over.
  auto chosen =
      available_stage(data_.path(), {kA, kB, std::nullopt}, runtime, cancelled_.get_token(), false);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->path().filename(), kB);
  // Alone, it is taken as present unless the caller asks for a check.
  chosen =
      available_stage(data_.path(), {kA, kA, std::nullopt}, runtime, cancelled_.get_token(), false);
  // The same id given twice does not count as having another stage behind it, so the damaged kA is
  // still taken unchecked.
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->path().filename(), kA);
  chosen = available_stage(data_.path(), {kA, std::nullopt, std::nullopt}, runtime,
                           cancelled_.get_token(), true);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);

  // A stage others may enter is not a stage.
  fs::permissions(stage(kA).path(), fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
  EXPECT_EQ(existing_stage(data_.path(), kA).error(), UpdateError::stage_invalid);
}

}  // namespace
}  // namespace caldermoss::updates::repair_artifacts
