/*
 * Checks that content verification accepts an open file only when its length and SHA-256 both
 * match, and that it gives up on cancellation or when its time runs out. The fixture writes each
 * content to a new temporary file and hands out a read-only descriptor at offset 0. Some tests
 * read that offset afterwards to learn how much of the file was consumed.
 */
#include "app_updates/staging/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "digest/digest.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::app_updates::staging {
namespace {

using unique_fd::UniqueFd;

// Moves a quarter of an hour on every reading, so the check runs out of time after a few chunks.
class HurriedClock final : public async_runtime::Clock {
 public:
  // The count goes up before it is multiplied, so the first reading is 15 minutes, the second 30
  // and the third 45.
  async_runtime::TimePoint now() const override {
    return async_runtime::TimePoint{} + std::chrono::minutes(15) * ++reads_;
  }
  // Never sleeps or looks at the deadline: it answers at once with whatever the predicate says.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                  async_runtime::TimePoint, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  // Mutable because now() is const yet has to advance the time.
  mutable int reads_ = 0;
};

class VerifyContent : public ::testing::Test {
 protected:
  // The counter gives each file its own name, so a later content does not overwrite one whose
  // descriptor is still open. The returned object owns the descriptor and must outlive the check
  // that uses its raw number.
  UniqueFd file(const std::string& bytes) {
    const auto path = dir_.path() / ("f" + std::to_string(++files_));
    test_support::write_file(path, bytes);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  test_support::TempDir dir_;
  int files_ = 0;
  std::atomic<bool> cancelled_{false};
};

TEST_F(VerifyContent, AcceptsOnlyTheExactBytes) {
  // Three chunks and a bit, so the running total crosses chunk boundaries.
  const std::string content(3 * kChunkBytes + 17, 'r');
  const std::string sha = *digest::sha256_hex(content);
  std::string changed = content;
  // The change sits in the second chunk and keeps the length, so only the digest over all chunks
  // can reveal it.
  changed[kChunkBytes + 3] = 's';
  // The same digest in capitals names the same bytes but is expected to be refused: the comparison
  // is case-sensitive.
  std::string upper = sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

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
    EXPECT_EQ(verify_content(fd.get(), c.size, c.sha, cancelled_), c.expected) << c.name;
  }
}

TEST_F(VerifyContent, ALongerFileFailsBeforeAnyRead) {
  const std::string content = "abcdef";
  // Seven bytes are stored where six are declared. The digest fits the first six, so a check that
  // stopped reading at the declared size would accept the file.
  auto fd = file(content + "g");
  EXPECT_EQ(verify_content(fd.get(), content.size(), *digest::sha256_hex(content), cancelled_),
            std::unexpected(UpdateError::artifact_invalid));
  // Seeking by 0 from the current position reports the offset without moving it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST_F(VerifyContent, StopsWhenCancelledOrOutOfTime) {
  // Eight chunks leave plenty unread when the clock runs out, so stopping early is visible in the
  // offset.
  const std::string content(8 * kChunkBytes, 'x');
  const std::string sha = *digest::sha256_hex(content);
  {
    auto fd = file(content);
    HurriedClock clock;
    EXPECT_EQ(verify_content(fd.get(), content.size(), sha, cancelled_, clock),
              std::unexpected(UpdateError::deadline_exceeded));
    // Two quarter hours of reading passed before the limit: at most two chunks were read.
    EXPECT_LE(::lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(2 * kChunkBytes));
  }
  // The flag is set before the call, so the check must notice it ahead of the first chunk; the
  // offset of 0 below confirms that.
  cancelled_ = true;
  auto fd = file(content);
  EXPECT_EQ(verify_content(fd.get(), content.size(), sha, cancelled_),
            std::unexpected(UpdateError::cancelled));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace caldermoss::app_updates::staging
