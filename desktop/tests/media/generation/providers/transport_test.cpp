/*
 * Checks how the Gemini transport turns HTTP answers into results and failure codes. The first
 * tests feed bodies straight to the parsers for errors, usage counters and refusals. The rest send
 * requests to a local HTTPS fixture with scripted replies and check the result, and for generation
 * requests also the submission marker, which records how far the request got. A reply has to be
 * scripted before the request that needs it is sent.
 */
#include "media/generation/transport/transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::transport {
namespace {

using test_support::HttpsFixture;
using test_support::ScriptedReply;
using enum FailureCode;

const secret::SecretString kKey = secret::SecretString::copy_of("gm-test-key-123");

// A port that was just free and that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind lets the system choose a free one and
  // getsockname reads it back. Closing the socket then leaves that port without a listener.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel stores the port in network byte order.
  return ntohs(addr.sin_port);
}

// Trusts the fixture's own CA, without which the TLS handshake with it would fail.
MediaTransport transport_for(const HttpsFixture& fixture) {
  outside_http::Settings http;
  http.extra_ca_file = fixture.ca_file();
  return MediaTransport(fixture.base_url(), http);
}

TEST(GeminiAnswers, RefusedAnswersAreClassifiedMessageFirst) {
  // The wording of the message comes before the HTTP status, and safety before credentials:
  // "blocked: API key" is safety_blocked although it also mentions a key. Message matching ignores
  // case, as "REGION" shows, but the error status does not: "SAFETY" is recognised and "safety" is
  // not. A body that is not JSON, or a message that is not a string, leaves the HTTP status to
  // decide.
  const struct {
    std::uint16_t status;
    const char* body;
    FailureCode code;
  } cases[] = {
      {500, R"({"error":{"status":"SAFETY"}})", safety_blocked},
      {500, R"({"error":{"status":"safety"}})", provider_failed},
      {400, R"({"error":{"message":"Blocked by Responsible AI"}})", safety_blocked},
      {400, R"({"error":{"message":"blocked: API key"}})", safety_blocked},
      {400, R"({"error":{"message":"User location is not supported"}})", region_unavailable},
      {400, R"({"error":{"message":"not in this REGION"}})", region_unavailable},
      {403, R"({"error":{"message":"API Key not valid"}})", credential_invalid},
      {403, R"({"error":{"message":"nope"}})", model_unavailable},
      {400, R"({"error":{"status":"UNAUTHENTICATED"}})", credential_invalid},
      {404, R"({"error":{"message":"Interaction not found"}})", conversation_expired},
      {404, R"({"error":{"message":"model not found"}})", model_unavailable},
      {409, "not json", request_rejected},
      {422, "", request_rejected},
      {401, "{}", credential_invalid},
      {402, "{}", quota_exhausted},
      {429, "{}", quota_exhausted},
      {302, "", provider_failed},
      {418, "{}", provider_failed},
      {503, R"({"error":{"message":7}})", provider_failed},
  };
  for (const auto& c : cases) {
    // outcome_unknown is the caller's fallback. No row expects it, so a refused answer must always
    // get its code from the answer itself.
    const auto result = parse_response(c.status, c.body, outcome_unknown);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().code, c.code) << c.status << " " << c.body;
  }
  // A 200 with an unreadable body says nothing about a cause, so here the caller's fallback is
  // used.
  EXPECT_EQ(parse_response(200, "", download_failed).error().code, download_failed);
  EXPECT_EQ(parse_response(200, R"({"id":"x"})", outcome_unknown).value()["id"], "x");
}

MediaUsage total_only(std::uint64_t n) {
  MediaUsage u;
  u.total_tokens = n;
  return u;
}

// The largest counter accepted is 9007199254740991, which is 2^53 - 1; one more is dropped, as are
// negative, fractional and string values. A bad counter is dropped by itself, and the usage is
// empty only when no usable counter is left.
TEST(GeminiAnswers, UsageCountersMustBeExactNonNegativeIntegers) {
  const struct {
    const char* interaction;
    std::optional<MediaUsage> usage;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
      {R"({"usage":{"output_tokens_by_modality":[{"modality":"text","tokens":5}]}})", std::nullopt},
      {R"({"usage":{"total_tokens":9007199254740991}})", total_only(9007199254740991ull)},
      {R"({"usage":{"total_tokens":9007199254740992,"total_input_tokens":-1,
           "total_output_tokens":1.5,"total_cached_tokens":"3"}})",
       std::nullopt},
      {R"({"usage":{"total_input_tokens":1,"total_output_tokens":2,"total_tokens":3,
           "total_cached_tokens":4,"total_thought_tokens":5,
           "output_tokens_by_modality":[{"modality":"text","tokens":1},
                                        {"modality":"video","tokens":6},
                                        {"modality":"video","tokens":7}]}})",
       MediaUsage{1, 2, 3, 4, 5, 6}},
      // Only the first video entry is looked at, usable or not.
      {R"({"usage":{"total_tokens":3,"output_tokens_by_modality":[
           {"modality":"video","tokens":-2},{"modality":"video","tokens":6}]}})",
       total_only(3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usage_from_interaction(Document::parse(c.interaction)), c.usage) << c.interaction;
}

// Only text or refusal entries inside a model_output step count. Text from the user does not, and
// neither does content that is not a list or an entry whose type is not a string.
TEST(GeminiAnswers, WordsInTheModelOutputAreARefusal) {
  const struct {
    const char* interaction;
    bool refusal;
  } cases[] = {
      {R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"no"}]}]})", true},
      {R"({"steps":[{"type":"model_output","content":[{"type":"video"},{"type":"refusal"}]}]})",
       true},
      {R"({"steps":[{"type":"user_input","content":[{"type":"text"}]}]})", false},
      {R"({"steps":[{"type":"model_output","content":{"type":"text"}}]})", false},
      {R"({"steps":[{"type":"model_output","content":[{"type":7},{"kind":"text"}]}]})", false},
      {R"({"steps":{}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_refusal(Document::parse(c.interaction)), c.refusal) << c.interaction;
}

TEST(GenerationRequest, TheMarkerTellsWhetherWorkMayBeAtTheProvider) {
  HttpsFixture fixture;
  const auto transport = transport_for(fixture);
  fixture.reply("POST", "/v1beta/interactions", 200, "");
  fixture.reply("POST", "/v1beta/redirected", 302, "", {{"Location", "https://example.com/"}});
  // This body is exactly 12 bytes long, which the limits of 12 and 11 below rely on.
  fixture.reply("POST", "/v1beta/fits", 200, R"({"id":"abc"})");

  SubmissionMarker marker{contracts::kNotSent};
  auto empty =
      send_generation(transport, transport.gemini(outside_http::Method::post, "interactions", kKey),
                      marker, {}, 1024);
  ASSERT_FALSE(empty);
  // The provider answered with success, so the work may exist there although the empty body names
  // no interaction. The code says that the outcome is unknown and the marker that the provider
  // holds it.
  EXPECT_EQ(empty.error().code, outcome_unknown);
  EXPECT_EQ(marker.load(), contracts::kProviderHolds);

  // Reset so that the next check cannot pass on the value left by the request before.
  marker = contracts::kNotSent;
  auto redirected =
      send_generation(transport, transport.gemini(outside_http::Method::post, "redirected", kKey),
                      marker, {}, 1024);
  EXPECT_EQ(redirected.error().code, provider_failed);
  EXPECT_EQ(marker.load(), contracts::kProviderHolds);

  marker = contracts::kNotSent;
  // A body of exactly the limit is accepted; with a limit of 11 the same 12 bytes are refused.
  auto exact = send_generation(
      transport, transport.gemini(outside_http::Method::post, "fits", kKey), marker, {}, 12);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["id"], "abc");
  auto over = send_generation(transport, transport.gemini(outside_http::Method::post, "fits", kKey),
                              marker, {}, 11);
  EXPECT_EQ(over.error().code, output_too_large);
  // The answer was dropped before it could be used, so the marker stays at sent without an answer.
  EXPECT_EQ(marker.load(), contracts::kSentUnanswered);

  // The key travels in its header, once per request, and never in the URL, where it could end up
  // in logs.
  for (const auto& r : fixture.requests()) {
    ASSERT_EQ(r.headers.count("x-goog-api-key"), 1u);
    EXPECT_EQ(r.headers.find("x-goog-api-key")->second, "gm-test-key-123");
    EXPECT_EQ(r.target.find("gm-test-key"), std::string::npos);
  }

  const std::string closed = "https://127.0.0.1:" + std::to_string(closed_port());
  outside_http::Settings http;
  http.extra_ca_file = fixture.ca_file();
  const MediaTransport nowhere(closed, http);
  // Starts from a different value, so the kNotSent below must have been written by the call
  // itself: a refused connection proves that nothing reached the provider.
  marker = contracts::kSentUnanswered;
  auto refused = send_generation(
      nowhere, nowhere.gemini(outside_http::Method::post, "interactions", kKey), marker, {}, 1024);
  EXPECT_EQ(refused.error().code, provider_failed);
  EXPECT_EQ(marker.load(), contracts::kNotSent);
}

TEST(GenerationRequest, AnUndeclaredLengthIsCutWhenItPassesTheLimit) {
  HttpsFixture fixture;
  ScriptedReply chunked;
  // 4096 letters and 9 bytes of JSON around them make 4105 bytes. A chunked reply states no length
  // up front, so the limit of 3000 can only be noticed while the body is being read.
  chunked.body = R"({"id":")" + std::string(4096, 'a') + R"("})";
  chunked.chunked = true;
  fixture.reply("POST", "/v1beta/interactions", chunked);
  const auto transport = transport_for(fixture);
  SubmissionMarker marker{contracts::kNotSent};
  auto over =
      send_generation(transport, transport.gemini(outside_http::Method::post, "interactions", kKey),
                      marker, {}, 3000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, output_too_large);
  EXPECT_EQ(marker.load(), contracts::kSentUnanswered);
  // The same oversized reply through send_read gives the caller's code instead of
  // output_too_large.
  auto read =
      send_read(transport, transport.gemini(outside_http::Method::post, "interactions", kKey), {},
                3000, outcome_unknown);
  EXPECT_EQ(read.error().code, outcome_unknown);
}

TEST(GenerationRequest, ACancelEndsAWaitingRequestAndLeavesTheMarkerSent) {
  HttpsFixture fixture;
  // The reply is held back for 30 seconds, so the request is still waiting when the cancel comes.
  fixture.reply("POST", "/v1beta/interactions", 200, "{}", {}, std::chrono::seconds(30));
  const auto transport = transport_for(fixture);
  std::stop_source cancel;
  std::thread canceller([&] {
    // Cancels only once the fixture has seen the request. An earlier cancel could stop it before
    // it was sent, and the marker would then differ.
    test_support::eventually([&] { return !fixture.requests().empty(); }, std::chrono::seconds(10));
    cancel.request_stop();
  });
  SubmissionMarker marker{contracts::kNotSent};
  auto result =
      send_generation(transport, transport.gemini(outside_http::Method::post, "interactions", kKey),
                      marker, cancel.get_token(), 1024);
  // Joined before the first ASSERT, which would otherwise return past a running thread.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, canceled);
  EXPECT_EQ(marker.load(), contracts::kSentUnanswered);
}

// An HTML page under status 200 gives no reason, so the caller's download_failed stands; a 429
// does give one and becomes quota_exhausted.
TEST(ReadRequest, FailuresTakeTheCallersCodeUnlessTheProviderSaidWhy) {
  HttpsFixture fixture;
  fixture.reply("GET", "/v1beta/operations/a", 200, "<html>");
  fixture.reply("GET", "/v1beta/operations/b", 429, "{}");
  const auto transport = transport_for(fixture);
  const auto read = [&](std::string_view resource) {
    return send_read(transport, transport.gemini(outside_http::Method::get, resource, kKey), {},
                     1024, download_failed);
  };
  EXPECT_EQ(read("operations/a").error().code, download_failed);
  EXPECT_EQ(read("operations/b").error().code, quota_exhausted);
}

// A 404 does not count as deleted, even though the interaction cannot be found; only the 200 does.
TEST(InteractionDelete, OnlyAConfirmedDeleteCounts) {
  HttpsFixture fixture;
  fixture.reply("DELETE", "/v1beta/interactions/kept", 404, "{}");
  fixture.reply("DELETE", "/v1beta/interactions/gone", 200, "{}");
  const auto transport = transport_for(fixture);
  EXPECT_FALSE(delete_interaction(transport, kKey, "kept"));
  EXPECT_TRUE(delete_interaction(transport, kKey, "gone"));
}

}  // namespace
}  // namespace caldermoss::media_generation::transport
