/*
 * Runs transfer against a local HTTPS server with scripted replies and checks the result, the
 * bytes written and the progress reported. The fixture trusts the server's own CA file and gives
 * each run a newly created output file, which written() reads back. Wrong replies, idle servers
 * and cancellation each have their expected error. Time limits are tested with an injected clock,
 * so no test has to sit out a real delay.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"
#include "updates/installation/staging/staging.hpp"

namespace caldermoss::updates::staging {
namespace {

using unique_fd::UniqueFd;

// Jumps past any idle limit after its first reading.
class JumpingClock final : public async_runtime::Clock {
 public:
  async_runtime::TimePoint now() const override {
    // The first reading gives zero hours and each later one gives one hour, so the jump happens
    // once and time then stands still.
    return async_runtime::TimePoint{} +
           (reads_++ == 0 ? std::chrono::hours(0) : std::chrono::hours(1));
  }
  // Returns at once with the state of the condition, without waiting for a notification.
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                  async_runtime::TimePoint, std::stop_token,
                  const std::function<bool()>& ready) const override {
    return ready();
  }

 private:
  mutable int reads_ = 0;
};

class Transfer : public ::testing::Test {
 protected:
  Transfer() { options_.http.extra_ca_file = server_.ca_file(); }

  // Can be called repeatedly in a test. The previous file is removed first, because O_EXCL makes
  // open fail when the name exists.
  std::expected<std::uint64_t, UpdateError> run(const std::string& target, std::uint64_t size,
                                                const std::string& sha,
                                                const ProgressSink& progress = {}) {
    const auto path = dir_.path() / "file.part";
    std::filesystem::remove(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return transfer(server_.base_url() + target, fd.get(), size, sha, cancelled_.get_token(),
                    progress, options_);
  }
  std::string written() { return test_support::read_file(dir_.path() / "file.part"); }

  test_support::HttpsFixture server_;
  test_support::TempDir dir_;
  TransferOptions options_;
  std::stop_source cancelled_;
};

TEST_F(Transfer, StreamsTheExactArtefactAndReportsProgress) {
  const std::string body(3 * kChunkBytes + 11, 'u');
  server_.reply("GET", "/a/updater.bin", 200, body);
  std::vector<std::uint64_t> reports;
  // The first two values are the bytes already done and the overall total. Reports therefore start
  // from 1000 and end at 1000 plus the body size, while the total passed along stays 5000000.
  ProgressSink progress{1000, 5000000, [&](std::uint64_t done, std::uint64_t total) {
                          EXPECT_EQ(total, 5000000u);
                          reports.push_back(done);
                        }};

  EXPECT_EQ(run("/a/updater.bin", body.size(), *digest::sha256_hex(body), progress), body.size());
  EXPECT_EQ(written(), body);
  ASSERT_FALSE(reports.empty());
  // Equal neighbours are allowed; the count just must not go back.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 1000 + body.size());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto encoding = requests[0].headers.find("accept-encoding");
  ASSERT_NE(encoding, requests[0].headers.end());
  // Size and digest describe the raw artefact, so the request asks for an unencoded body.
  EXPECT_EQ(encoding->second, "identity");
}

TEST_F(Transfer, RefusesAnythingButTheExpectedBytes) {
  const std::string body = "the updater archive";
  const std::string sha = *digest::sha256_hex(body);
  std::string upper = sha;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = body;
  other[3] = 'X';

  test_support::ScriptedReply encoded;
  encoded.body = body;
  // The body is the plain expected one, so the header alone is the reason for refusal.
  encoded.headers = {{"Content-Encoding", "gzip"}};
  test_support::ScriptedReply longer;
  longer.body = body + "!";
  // A chunked reply declares no length, so the extra byte can only be noticed while the body
  // arrives.
  longer.chunked = true;
  server_.reply("GET", "/ok", 200, body);
  server_.reply("GET", "/missing", 404, body);
  // The target would serve the right bytes, so the refusal shows that the redirect is not
  // followed.
  server_.reply("GET", "/moved", 302, "", {{"Location", "/ok"}});
  server_.reply("GET", "/encoded", encoded);
  server_.reply("GET", "/longer", longer);
  // Same length with one byte changed, which only the digest can tell.
  server_.reply("GET", "/other", 200, other);

  struct Case {
    const char* target;
    std::uint64_t size;
    std::string sha;
    UpdateError error;
    bool nothing_written;
  };
  const std::vector<Case> cases = {
      {"/missing", body.size(), sha, UpdateError::artifact_invalid, true},
      {"/moved", body.size(), sha, UpdateError::artifact_invalid, true},
      {"/encoded", body.size(), sha, UpdateError::artifact_invalid, true},
      // A declared length other than the expected size stops it before a byte is written.
      {"/ok", body.size() + 1, sha, UpdateError::artifact_invalid, true},
      {"/longer", body.size(), sha, UpdateError::artifact_invalid, false},
      {"/other", body.size(), sha, UpdateError::artifact_invalid, false},
      {"/ok", body.size(), upper, UpdateError::artifact_invalid, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.target, c.size, c.sha), std::unexpected(c.error)) << c.target;
    // Where the flag is false the fault shows only once data flows, so the file may hold bytes. A
    // caller must not use it after an error.
    if (c.nothing_written) {
      EXPECT_EQ(written(), "") << c.target;
    }
  }
}

TEST_F(Transfer, TransportFailuresAndIdleServers) {
  // No connection is expected to succeed, so the descriptor -1 is never written to.
  EXPECT_EQ(transfer("https://127.0.0.1:1/x", -1, 1, std::string(64, '0'), cancelled_.get_token(),
                     {}, options_),
            std::unexpected(UpdateError::transfer_failed));
  EXPECT_EQ(transfer("http://127.0.0.1:1/x", -1, 1, std::string(64, '0'), cancelled_.get_token(),
                     {}, options_),
            std::unexpected(UpdateError::transfer_failed));

  // The server says nothing; the idle limit passes on the injected clock, not in real time.
  server_.reply("GET", "/silent", 200, "late", {}, std::chrono::seconds(30));
  JumpingClock clock;
  // options_ keeps only a pointer, so the clock must live until the run below has returned.
  options_.clock = &clock;
  // Measured on the real clock: the reply is held back for 30 seconds, so finishing within 10
  // proves that the injected clock ended the wait.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("/silent", 4, *digest::sha256_hex(std::string("late"))),
            std::unexpected(UpdateError::deadline_exceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Transfer, CancelEndsAWaitForTheServerPromptly) {
  server_.reply("GET", "/silent", 200, "late", {}, std::chrono::seconds(30));
  // Runs on another thread so that this one can cancel it. The lambda captures by reference, and
  // the future's destructor waits for the thread, so the fixture outlives it even if an assertion
  // below returns early.
  auto result = std::async(std::launch::async, [&] {
    return run("/silent", 4, *digest::sha256_hex(std::string("late")));
  });
  // Once the server has seen the request, the transfer is past its start, so the stop hits the
  // wait for the reply.
  ASSERT_TRUE(test_support::eventually([&] { return !server_.requests().empty(); }));
  cancelled_.request_stop();
  // Five seconds is far below the 30 second delay, so being ready by then is due to the
  // cancellation and not the reply.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), std::unexpected(UpdateError::cancelled));
}

}  // namespace
}  // namespace caldermoss::updates::staging
