/*
 * Tests the checks on staged content: verifying size and digest from a descriptor, removing a
 * verified file, copying in a repair file and cleaning up a whole stage. The first fixture feeds
 * numbered temporary files to verify_content and uses the file offset to see how much was read.
 * The second builds a release and a stage from the same file contents, so an untouched file
 * matches and a flipped bit does not. Its tests compare the directory listing after each call,
 * because what is left behind matters as much as the error.
 */
#include "updates/installation/staging/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::updates::staging {
namespace {

using unique_fd::UniqueFd;

// Moves a quarter of an hour on every reading, so the check runs out of time after a few chunks.
class HurriedClock final : public async_runtime::Clock {
 public:
  async_runtime::TimePoint now() const override {
    // The increment comes first, so readings give 15, 30, 45 minutes and so on.
    return async_runtime::TimePoint{} + std::chrono::minutes(15) * ++reads_;
  }
  // Never blocks. It only reports whether the condition already holds, so no real time passes.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                  async_runtime::TimePoint, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  // Mutable because now() is const but still has to advance the count.
  mutable int reads_ = 0;
};

class VerifyContent : public ::testing::Test {
 protected:
  // Each call writes a new file (f1, f2, ...) and returns a descriptor at offset 0, so no case
  // sees the read position of another.
  UniqueFd file(const std::string& bytes) {
    const auto path = dir_.path() / ("f" + std::to_string(++files_));
    test_support::write_file(path, bytes);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  test_support::TempDir dir_;
  int files_ = 0;
  std::stop_source cancelled_;
};

TEST_F(VerifyContent, AcceptsOnlyTheExactBytes) {
  // Three chunks and a bit, so the running total crosses chunk boundaries.
  const std::string content(3 * kChunkBytes + 17, 'r');
  const std::string sha = *digest::sha256_hex(content);
  std::string changed = content;
  // Lies in the second chunk, so a check that covered only the first one would miss it.
  changed[kChunkBytes + 3] = 's';
  // The same digest in upper case. The digest has to match in its lower-case form, so this one is
  // refused although the content is right.
  std::string upper = sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // On success the result is the number of bytes verified. The last row shows that an empty file
  // is valid when size 0 and the digest of no bytes are expected.
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t size;
    std::string sha;
    std::expected<std::uint64_t, UpdateError> expected;
  } cases[] = {
      {"exact", content, content.size(), sha, content.size()},
      {"one byte changed", changed, content.size(), sha,
       std::unexpected(UpdateError::artifact_invalid)},
      {"upper-case digest", content, content.size(), upper,
       std::unexpected(UpdateError::artifact_invalid)},
      {"one byte short", content.substr(1), content.size(), sha,
       std::unexpected(UpdateError::artifact_invalid)},
      {"empty", "", 0, *digest::sha256_hex(""), 0u},
  };
  for (const auto& c : cases) {
    auto fd = file(c.bytes);
    EXPECT_EQ(verify_content(fd.get(), c.size, c.sha, cancelled_.get_token()), c.expected)
        << c.name;
  }
}

TEST_F(VerifyContent, ALongerFileFailsBeforeAnyRead) {
  const std::string content = "abcdef";
  // Seven bytes against an expected size of six.
  auto fd = file(content + "g");
  EXPECT_EQ(verify_content(fd.get(), content.size(), *digest::sha256_hex(content),
                           cancelled_.get_token()),
            std::unexpected(UpdateError::artifact_invalid));
  // Reading would have moved the offset, so 0 proves the size was compared first.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST_F(VerifyContent, StopsWhenCancelledOrOutOfTime) {
  // Eight chunks are more than the hurried clock allows time for, so the check cannot finish
  // before the limit.
  const std::string content(8 * kChunkBytes, 'x');
  const std::string sha = *digest::sha256_hex(content);
  {
    auto fd = file(content);
    HurriedClock clock;
    EXPECT_EQ(verify_content(fd.get(), content.size(), sha, cancelled_.get_token(), clock),
              std::unexpected(UpdateError::deadline_exceeded));
    // Two quarter hours of reading passed before the limit: at most two chunks were read.
    EXPECT_LE(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(2 * kChunkBytes));
  }
  cancelled_.request_stop();
  auto fd = file(content);
  EXPECT_EQ(verify_content(fd.get(), content.size(), sha, cancelled_.get_token()),
            std::unexpected(UpdateError::cancelled));
  // The stop request was seen before the first read.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace caldermoss::updates::staging

namespace caldermoss::updates::staging {
namespace {

namespace fs = std::filesystem;

class StagedFiles : public ::testing::Test {
 protected:
  StagedFiles()
      : release_(release_fixture::release(files_)),
        stage_(*OwnedStage::directory(data_.path(), std::string(64, 'a'), true)) {}

  // Sets mode 0600, since the stage does not open files that others may read. Tests also call it
  // on an existing name to swap the content under it.
  void put(const std::string& name, const std::string& bytes) {
    test_support::write_file(stage_.path() / name, bytes);
    fs::permissions(stage_.path() / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Everything a finished stage holds, and a partial copy left by an interrupted download.
  void fill() {
    // These bytes match release_, which was built from files_, so a test has to alter a file
    // afterwards to cause a mismatch.
    put("catalog.json", release_.catalog_bytes());
    put("updater.bin", files_.updater);
    put("runtime.manifest.json", files_.manifest);
    put("runtime.tar.gz", files_.archive);
    put("updater.bin.part", "interrupted");
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(stage_.path()))
      out.push_back(entry.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lies in the data directory and not in the stage, so it does not show up in names().
  UniqueFd source(const std::string& bytes) {
    const auto path = data_.path() / "source";
    test_support::write_file(path, bytes);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  test_support::TempDir data_;
  // The declaration order matters: release_ is built from files_, and stage_ is opened under
  // data_, so both sources must be initialised first.
  release_fixture::Files files_;
  catalog::VerifiedRelease release_;
  OwnedStage stage_;
  std::stop_source cancelled_;
};

TEST_F(StagedFiles, RemovesOnlyAFileThatStillMatches) {
  put("runtime.manifest.json", files_.manifest);
  EXPECT_TRUE(
      remove_verified(stage_, release_, ArtifactKind::runtime_manifest, cancelled_.get_token()));
  EXPECT_FALSE(fs::exists(stage_.path() / "runtime.manifest.json"));
  // The file is gone by now. A missing file gives stage_invalid, while one with wrong content
  // gives artifact_invalid.
  EXPECT_EQ(
      remove_verified(stage_, release_, ArtifactKind::runtime_manifest, cancelled_.get_token())
          .error(),
      UpdateError::stage_invalid);

  std::string changed = files_.updater;
  changed[7] ^= 1;
  put("updater.bin", changed);
  EXPECT_EQ(
      remove_verified(stage_, release_, ArtifactKind::updater, cancelled_.get_token()).error(),
      UpdateError::artifact_invalid);
  // A file that does not match is left exactly as it was found.
  EXPECT_EQ(test_support::read_file(stage_.path() / "updater.bin"), changed);
}

TEST_F(StagedFiles, CopiesARepairFileOnlyWhenItIsTheRelease) {
  std::string changed = files_.archive;
  // One flipped bit keeps the size equal, so this row gets past a size check and is caught by the
  // digest.
  changed[4000] ^= 1;
  const struct {
    const char* name;
    std::string bytes;
    bool cancelled;
    std::expected<void, UpdateError> expected;
  } failures[] = {
      {"another size", files_.archive + "x", false, std::unexpected(UpdateError::artifact_invalid)},
      {"one byte changed", changed, false, std::unexpected(UpdateError::artifact_invalid)},
      {"cancelled", files_.archive, true, std::unexpected(UpdateError::cancelled)},
  };
  for (const auto& c : failures) {
    // A stop request cannot be withdrawn, so each row starts with a fresh source.
    cancelled_ = std::stop_source();
    if (c.cancelled)
      cancelled_.request_stop();
    EXPECT_EQ(copy_repair_file(stage_, release_, ArtifactKind::runtime_archive,
                               cancelled_.get_token(), source(c.bytes)),
              c.expected)
        << c.name;
    // A failed copy leaves neither the finished file nor a partial one.
    EXPECT_EQ(names(), std::vector<std::string>{}) << c.name;
  }
  cancelled_ = std::stop_source();

  ASSERT_TRUE(copy_repair_file(stage_, release_, ArtifactKind::runtime_archive,
                               cancelled_.get_token(), source(files_.archive)));
  EXPECT_EQ(names(), std::vector<std::string>{"runtime.tar.gz"});
  EXPECT_EQ(test_support::read_file(stage_.path() / "runtime.tar.gz"), files_.archive);

  // A second copy never replaces the first, and leaves nothing of itself.
  EXPECT_EQ(copy_repair_file(stage_, release_, ArtifactKind::runtime_archive,
                             cancelled_.get_token(), source(files_.archive))
                .error(),
            UpdateError::stage_invalid);
  EXPECT_EQ(names(), std::vector<std::string>{"runtime.tar.gz"});

  // A partial file left behind is not taken over.
  put("runtime.manifest.json.part", "left over");
  EXPECT_EQ(copy_repair_file(stage_, release_, ArtifactKind::runtime_manifest,
                             cancelled_.get_token(), source(files_.manifest))
                .error(),
            UpdateError::stage_invalid);
  EXPECT_EQ(test_support::read_file(stage_.path() / "runtime.manifest.json.part"), "left over");
}

TEST_F(StagedFiles, CleanupEmptiesAndRemovesTheStage) {
  fill();
  ASSERT_TRUE(cleanup(stage_, release_, cancelled_.get_token(), false));
  EXPECT_FALSE(fs::exists(stage_.path()));
  // The directory that holds the stages survives.
  EXPECT_TRUE(fs::is_directory(stage_.path().parent_path()));
}

TEST_F(StagedFiles, CleanupRemovesNothingFromAStageItDoesNotRecognise) {
  std::string catalog = release_.catalog_bytes();
  // The length stays the same, so the change shows only in the content.
  catalog[catalog.size() / 2] ^= 1;
  // An empty extra or catalog means that part of the stage is left as fill() wrote it.
  const struct {
    const char* name;
    std::string extra;
    std::string catalog;
    UpdateError error;
  } cases[] = {
      {"a file of its own", "notes.md", "", UpdateError::stage_invalid},
      {"a catalog one byte off", "", catalog, UpdateError::artifact_invalid},
  };
  for (const auto& c : cases) {
    fill();
    if (!c.extra.empty())
      put(c.extra, "x");
    if (!c.catalog.empty())
      put("catalog.json", c.catalog);
    // Taken after the row's changes, so an equal listing afterwards shows that not even the
    // matching files were removed.
    const auto before = names();
    EXPECT_EQ(cleanup(stage_, release_, cancelled_.get_token(), false).error(), c.error) << c.name;
    EXPECT_EQ(names(), before) << c.name;
    // fill() rewrites the catalog but knows nothing of the extra file, which would otherwise make
    // the next row fail for the wrong reason.
    if (!c.extra.empty())
      fs::remove(stage_.path() / c.extra);
  }
  cancelled_.request_stop();
  fill();
  EXPECT_EQ(cleanup(stage_, release_, cancelled_.get_token(), false).error(),
            UpdateError::cancelled);
}

TEST_F(StagedFiles, CleanupRemovesOurTemporaryFilesFirst) {
  // Partial files left by interrupted writes, the catalog's among them, never keep a stage.
  fill();
  put("catalog.json.part", "interrupted");
  put("runtime.tar.gz.part", "interrupted");
  ASSERT_TRUE(cleanup(stage_, release_, cancelled_.get_token(), false));
  EXPECT_FALSE(fs::exists(stage_.path()));

  // They go even when a finished file is kept for a repair.
  std::string changed = files_.archive;
  changed[0] ^= 1;
  // The cleanup above removed the directory the old handle refers to, so the stage has to be
  // created again.
  stage_ = *OwnedStage::directory(data_.path(), std::string(64, 'a'), true);
  fill();
  put("runtime.tar.gz", changed);
  put("runtime.tar.gz.part", "interrupted");
  put("catalog.json.part", "interrupted");
  ASSERT_TRUE(cleanup(stage_, release_, cancelled_.get_token(), true));
  // The catalog stays with the mismatching archive. The manifest and updater still matched and
  // were removed, as were the partial files.
  EXPECT_EQ(names(), (std::vector<std::string>{"catalog.json", "runtime.tar.gz"}));
}

TEST_F(StagedFiles, CleanupMayKeepARuntimeThatNoLongerMatches) {
  std::string changed = files_.archive;
  changed[0] ^= 1;
  fill();
  put("runtime.tar.gz", changed);
  // With the last argument true, a runtime file that does not match is kept and the call still
  // succeeds.
  ASSERT_TRUE(cleanup(stage_, release_, cancelled_.get_token(), true));
  EXPECT_EQ(names(), (std::vector<std::string>{"catalog.json", "runtime.tar.gz"}));

  fill();
  put("runtime.tar.gz", changed);
  // With false the same mismatch is an error.
  EXPECT_EQ(cleanup(stage_, release_, cancelled_.get_token(), false).error(),
            UpdateError::artifact_invalid);
  // Unlike the refusal of an unrecognised stage, this one comes after the matching files are gone.
  // A caller must not take the error to mean that nothing was removed.
  EXPECT_EQ(names(), (std::vector<std::string>{"catalog.json", "runtime.tar.gz"}));
}

}  // namespace
}  // namespace caldermoss::updates::staging
