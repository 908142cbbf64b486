/*
 * Drives send() against a local HTTPS server whose replies are scripted per method and path, then
 * checks both the result the caller gets and the requests the server recorded. Each test scripts
 * its replies first, builds a Request through get(), adjusts it and sends it. Failures are told
 * apart by kind, by the status already received, and by the stopped and connect_failed flags.
 * Tests of interrupted exchanges use the server's request count to know when a request is in
 * flight. Two tests stand outside the fixture class: one for the server's own shutdown, one for
 * parsing a declared length.
 */
#include "shared/outside_http/outside_http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "async_runtime/clock.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::outside_http {
namespace {

using test_support::HttpsFixture;
using test_support::ScriptedReply;

class OutsideHttp : public ::testing::Test {
 protected:
  // Only these settings name the fixture's CA file. A default Settings{} makes the same server
  // fail certificate verification, which other tests use on purpose.
  Settings trusted() const { return Settings{fake.ca_file()}; }
  // A cap of 0 asks for the status only, so a test that wants the body must pass a cap or set
  // body_cap or on_chunk.
  Request get(std::string path, std::size_t cap = 0) const {
    Request r;
    r.url = fake.base_url() + path;
    r.max_body_bytes = cap;
    r.time_limit = std::chrono::seconds(10);
    return r;
  }
  // GoogleTest builds a new object for each TEST_F, so scripted replies and the request count
  // start afresh, and the exact counts below rely on that.
  HttpsFixture fake;
};

TEST(HttpsFixtureLifetime, AFixtureDroppedAsSoonAsItIsMadeStops) {
  // Its server thread may not have begun to listen yet; the drop must still end it.
  auto done = std::make_shared<std::promise<void>>();
  auto churned = done->get_future();
  // The promise is captured by shared pointer because a detached thread may outlive this test
  // body; a reference to a local would then dangle.
  std::thread churn([done] {
    for (int i = 0; i < 40; ++i)
      HttpsFixture fixture;
    done->set_value();
  });
  const bool stopped = churned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Joined before the verdict: a thread still ending holds TLS state the leak check would see.
  // Only a fixture that hangs is left behind, and then the test has failed already.
  if (stopped)
    churn.join();
  else
    churn.detach();
  EXPECT_TRUE(stopped) << "a fixture dropped as it was made did not stop";
}

TEST(DeclaredLength, IsTheContentLengthWhenItIsDigitsWithin64Bits) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> length;
  };
  // Header names match in any case. 18446744073709551615 is 2^64 - 1 and fits; one more gives no
  // length instead of wrapping to 0. An empty value is also no length, which differs from a
  // declared 0.
  const std::vector<Case> cases = {
      {{{"content-length", "1024"}}, 1024},
      {{{"Content-Length", "0"}}, 0},
      {{{"content-length", "18446744073709551615"}}, UINT64_MAX},
      {{{"content-length", "18446744073709551616"}}, std::nullopt},
      {{{"content-length", ""}}, std::nullopt},
      {{{"content-length", "+5"}}, std::nullopt},
      {{{"content-length", "5, 5"}}, std::nullopt},
      {{{"content-type", "video/mp4"}}, std::nullopt},
  };
  // The failure message reads the first header, so every row needs at least one.
  for (const auto& c : cases)
    EXPECT_EQ(declared_length(c.headers), c.length) << c.headers.front().second;
}

TEST_F(OutsideHttp, SendsTheCredentialHeaderAndReadsTheBody) {
  fake.reply("POST", "/graphql", 200, R"({"ok":true})");
  Request r = get("/graphql", 1024);
  r.method = Method::post;
  r.body = R"({"query":"q"})";
  r.headers.emplace_back("Content-Type", "application/json");
  // The credential travels in its own field as a SecretString, apart from the ordinary headers,
  // yet must reach the server as a normal Authorization header.
  r.credential_header.emplace("Authorization", secret::SecretString::copy_of("Bearer tok-123"));

  auto reply = send(trusted(), r);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok-123");
  EXPECT_EQ(seen[0].body, R"({"query":"q"})");
  // Nothing that would invite a compressed body, and no proxy headers.
  EXPECT_EQ(seen[0].headers.count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[0].headers.count("Proxy-Authorization"), 0u);
}

TEST_F(OutsideHttp, BodyCapIsExactAndStatusOnlyModeSkipsTheBody) {
  fake.reply("GET", "/four", 200, "abcd");
  fake.reply("GET", "/denied", 401, std::string(100000, 'x'));

  auto exact = send(trusted(), get("/four", 4));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, "abcd");

  // The same four bytes that fit a cap of 4 exceed a cap of 3. The error still carries status 200,
  // since the head had arrived before the body broke the cap.
  auto over = send(trusted(), get("/four", 3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FailureKind::body_too_large);
  EXPECT_EQ(over.error().status, 200);

  // With a cap of 0, a 100000-byte body counts as skipped, not as too large, so the exchange
  // succeeds with an empty body.
  auto status_only = send(trusted(), get("/denied"));
  ASSERT_TRUE(status_only) << status_only.error().description;
  EXPECT_EQ(status_only->status, 401);
  EXPECT_TRUE(status_only->body.empty());
}

TEST_F(OutsideHttp, RedirectsAreNotFollowedAndBodiesNotDecoded) {
  fake.reply("GET", "/moved", 302, "", {{"Location", "/elsewhere"}});
  fake.reply("GET", "/elsewhere", 200, "followed");
  // The body is not valid gzip, so an attempt to decode it would fail or change the bytes.
  fake.reply("GET", "/packed", 200, "not-really-gzip", {{"Content-Encoding", "gzip"}});

  auto moved = send(trusted(), get("/moved", 1024));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  // A followed redirect would have left a second request, for /elsewhere.
  EXPECT_EQ(fake.requests().size(), 1u);

  auto packed = send(trusted(), get("/packed", 1024));
  ASSERT_TRUE(packed) << packed.error().description;
  EXPECT_EQ(packed->body, "not-really-gzip");
}

TEST_F(OutsideHttp, RefusesPlainHttpUntrustedServersAndSlowReplies) {
  fake.reply("GET", "/slow", 200, "", {}, std::chrono::seconds(20));

  Request plain = get("/x");
  plain.url = "http://127.0.0.1:1/x";
  auto refused = send(trusted(), plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::transport);

  auto untrusted = send(Settings{}, get("/x"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, FailureKind::transport);
  // Must run before the slow request below, which does reach the server. An untrusted certificate
  // fails in the TLS handshake, before any request is sent.
  EXPECT_TRUE(fake.requests().empty());

  Request slow = get("/slow");
  // 300 ms against a reply held for 20 s, so the limit runs out first.
  slow.time_limit = std::chrono::milliseconds(300);
  auto elapsed = send(trusted(), slow);
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().kind, FailureKind::timed_out);
}

TEST_F(OutsideHttp, ReadsReplyHeadersAndChoosesTheCapByStatus) {
  fake.reply("DELETE", "/files/a", 200, "gone", {{"X-Goog-Upload-Size-Received", "42"}});
  fake.reply("PUT", "/big-refusal", 500, std::string(64, 'e'));

  Request del = get("/files/a", 16);
  del.method = Method::delete_;
  auto deleted = send(trusted(), del);
  ASSERT_TRUE(deleted) << deleted.error().description;
  EXPECT_EQ(fake.requests().back().method, "DELETE");
  // Lookup ignores case: the server sent X-Goog-Upload-Size-Received. An absent header gives
  // nullopt, not an empty string.
  EXPECT_EQ(deleted->header("x-goog-upload-size-received"), "42");
  EXPECT_EQ(deleted->header("X-Missing"), std::nullopt);

  // A success may be large while a refusal stays small: the cap follows the status.
  Request put = get("/big-refusal");
  put.method = Method::put;
  put.body = "{}";
  // The refusal is 64 bytes. Status 500 picks 63, so it is one byte over; the success cap of 1024
  // would have let it through.
  put.body_cap = [](std::uint16_t status) -> std::size_t { return status < 300 ? 1024 : 63; };
  auto refused = send(trusted(), put);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::body_too_large);
  EXPECT_EQ(refused.error().status, 500);
  // The caps are now reversed: 64 fits exactly, while using the success cap of 1 would fail.
  put.body_cap = [](std::uint16_t status) -> std::size_t { return status < 300 ? 1 : 64; };
  auto kept = send(trusted(), put);
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->body.size(), 64u);
}

TEST_F(OutsideHttp, StopAndTheCallersDeadlineEndAPendingExchange) {
  fake.reply("GET", "/never", 200, "", {}, std::chrono::seconds(30));

  std::stop_source stop;
  Request stopped = get("/never");
  stopped.time_limit = std::chrono::seconds(30);
  stopped.stop = stop.get_token();
  // Waits until the server has the request, so the stop hits an exchange in progress and not one
  // yet to begin. Declared after the stop source it refers to, the thread is joined before that
  // source is destroyed.
  std::jthread stopper([&] {
    test_support::eventually([&] { return !fake.requests().empty(); });
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto abandoned = send(trusted(), stopped);
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(abandoned.error().stopped);
  EXPECT_EQ(abandoned.error().kind, FailureKind::transport);
  // Ten seconds is well below both the 30 s time limit and the 30 s reply delay, so only the stop
  // can explain an earlier return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

  // The deadline runs on the caller's clock: a manual one ends the wait when moved.
  async_runtime::ManualClock clock;
  Request bounded = get("/never");
  bounded.time_limit = std::chrono::seconds(30);
  bounded.deadline = async_runtime::Deadline::after(clock, std::chrono::seconds(300));
  std::jthread mover([&] {
    // The stopped exchange above was the first request, so the count reaches 2 when this one
    // arrives. Advancing 301 s then passes the 300 s deadline without a real wait.
    test_support::eventually([&] { return fake.requests().size() == 2; });
    clock.advance(std::chrono::seconds(301));
  });
  auto elapsed = send(trusted(), bounded);
  ASSERT_FALSE(elapsed);
  EXPECT_EQ(elapsed.error().kind, FailureKind::timed_out);

  Request nowhere = get("/x");
  nowhere.url = "https://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/x";
  auto refused = send(trusted(), nowhere);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect_failed);
  // Here the connection opens and the certificate check fails, so connect_failed stays false,
  // unlike the closed port above.
  EXPECT_FALSE(send(Settings{}, get("/x")).error().connect_failed);
}

TEST_F(OutsideHttp, AStreamingCallerSeesTheHeadThenTakesTheBodyPieceByPiece) {
  const std::string big(3'000'000, 'z');
  fake.reply("GET", "/artefact", 200, big, {{"X-Kind", "archive"}});
  fake.reply("GET", "/slow", 200, "", {}, std::chrono::seconds(30));

  std::string got;
  std::size_t pieces = 0;
  int heads = 0;
  Request r = get("/artefact");
  // Returning true lets the exchange go on to the body. The headers are wrapped in a Response only
  // to borrow its case-insensitive lookup.
  r.on_head = [&](std::uint16_t status, const auto& headers) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ((Response{status, {}, headers}.header("x-kind")), "archive");
    ++heads;
    return true;
  };
  r.on_chunk = [&](std::string_view chunk) {
    got.append(chunk);
    ++pieces;
    return true;
  };
  // The request's cap is 0, yet all 3,000,000 bytes must reach on_chunk: a streaming caller does
  // not get status-only treatment.
  auto whole = send(trusted(), r);
  ASSERT_TRUE(whole) << whole.error().description;
  EXPECT_TRUE(whole->body.empty()) << "the body went to the caller only";
  EXPECT_EQ(got, big);
  EXPECT_EQ(heads, 1);
  EXPECT_GT(pieces, 1u);

  // A head or a piece refused ends the exchange as a broken body.
  r.on_chunk = [](std::string_view) { return false; };
  auto refused = send(trusted(), r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::body_broken);

  Request waiting = get("/slow");
  waiting.time_limit = std::chrono::seconds(30);
  // The caller gives up once the fake has the request in hand.
  const auto earlier = fake.requests().size();
  // True while the count is unchanged; the arrival of this request raises it and turns the answer
  // to false, which is reported as stopped.
  waiting.keep_going = [&] { return fake.requests().size() == earlier; };
  const auto began = std::chrono::steady_clock::now();
  auto abandoned = send(trusted(), waiting);
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(abandoned.error().stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace caldermoss::outside_http
