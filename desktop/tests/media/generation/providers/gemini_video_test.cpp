/*
 * Checks how a finished video is fetched from a Gemini host, from single parsers up to whole
 * attempts. The table tests feed operation states, file metadata and addresses straight to the
 * parsing functions. DownloadBench adds a local HTTPS server for the download step, and VeoBench
 * and RetrievalBench run a full attempt through a MediaRunner with one flow in its table. Their
 * handlers count the polls and hold the result back until enough have been made. Failures are
 * compared by code and mostly also by diagnostic: HTTP status, stage, reason and RPC code.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "attempt_fixture.hpp"
#include "https_fixture/https_fixture.hpp"
#include "media/generation/delivery/delivery.hpp"
#include "media/generation/download/download.hpp"
#include "media/generation/generated_file/generated_file.hpp"
#include "media/generation/providers/omni/retrieval/omni_retrieval.hpp"
#include "media/generation/providers/veo/veo.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "stepping_clock/stepping_clock.hpp"

namespace caldermoss::media_generation {
namespace {

using contracts::FailureCode;
using delivery::DeliveryDiagnostic;
using delivery::DeliveryReason;
using delivery::DeliveryStage;
using delivery::RpcCode;
using test_support::HttpsFixture;
using test_support::ScriptedReply;

const secret::SecretString kKey = secret::SecretString::copy_of("gm-key-42");

// Keeps the download in memory under a byte limit. A chunk that does not fit is refused whole, so
// bytes never exceeds the limit and the subtraction in room() cannot wrap.
class MemoryWriter final : public together_http::OutputWriter {
 public:
  explicit MemoryWriter(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t room() const override { return limit_ - bytes.size(); }
  std::expected<void, contracts::MediaFailure> write(std::string_view chunk) override {
    if (chunk.size() > room())
      return std::unexpected(contracts::MediaFailure(FailureCode::output_too_large));
    bytes.append(chunk);
    return {};
  }
  std::string bytes;

 private:
  std::uint64_t limit_;
};

// done counts only as the boolean true; the string "true" means still pending. Once done, an error
// member means failure even when it is null, and its code must be a number: 3 gives
// request_rejected but "3" only provider_failed. Without an error there must be exactly one
// sample, and a filtered count above zero turns the missing video into safety_blocked.
TEST(VeoOperations, OnlyADoneOperationWithOneVideoGivesItsAddress) {
  const struct {
    const char* op;
    std::optional<FailureCode> code;  // none: pending or done
    // Has a meaning only in rows without a code; the loop does not look at it for a failure.
    bool done;
  } cases[] = {
      {R"({"done":"true"})", {}, false},
      {R"({})", {}, false},
      {R"({"done":true,"error":null})", FailureCode::provider_failed, false},
      {R"({"done":true,"error":{"message":"Blocked by SAFETY filters"}})",
       FailureCode::safety_blocked, false},
      {R"({"done":true,"error":{"code":3,"message":"bad"}})", FailureCode::request_rejected, false},
      {R"({"done":true,"error":{"code":"3","message":"bad"}})", FailureCode::provider_failed,
       false},
      {R"({"done":true})", FailureCode::output_invalid, false},
      {R"({"done":true,"response":{"generateVideoResponse":{"generatedSamples":[
           {"video":{"uri":"a"}},{"video":{"uri":"b"}}]}}})",
       FailureCode::output_invalid, false},
      {R"({"done":true,"response":{"generateVideoResponse":{"raiMediaFilteredCount":2}}})",
       FailureCode::safety_blocked, false},
      {R"({"done":true,"response":{"generateVideoResponse":{"raiMediaFilteredCount":0}}})",
       FailureCode::output_invalid, false},
      {R"({"done":true,"response":{"generateVideoResponse":{"generatedSamples":[
           {"video":{"uri":"https://x/v"}}]}}})",
       {},
       true},
  };
  for (const auto& c : cases) {
    const auto state = veo::parse_operation(json::Value::parse(c.op));
    // Maps success to an empty optional, so that rows with and without a failure share one
    // comparison.
    EXPECT_EQ(state ? std::nullopt : std::optional(state.error().code), c.code) << c.op;
    if (state) {
      EXPECT_EQ(std::holds_alternative<veo::Done>(*state), c.done) << c.op;
    }
  }
}

// The address must have the API's own host and port, a non-empty id without a dot, and the
// :download ending. alt=media may be left out or even repeated, but another value, another
// parameter or a fragment means no id.
TEST(ProviderDownload, FileIdsComeOnlyFromTheApisDownloadAddresses) {
  const std::string base = "https://api.example.com";
  const struct {
    std::string address;
    std::optional<std::string> id;
  } cases[] = {
      {base + "/v1beta/files/abc-1:download", "abc-1"},
      {base + "/v1beta/files/abc-1:download?alt=media", "abc-1"},
      {base + "/v1beta/files/abc-1:download?alt=media&alt=media", "abc-1"},
      {base + "/v1beta/files/abc-1:download?alt=json", {}},
      {base + "/v1beta/files/abc-1:download?alt=media&key=1", {}},
      {base + "/v1beta/files/abc-1:download#x", {}},
      {"https://api.example.com:8443/v1beta/files/abc-1:download", {}},
      {"https://other.example.com/v1beta/files/abc-1:download", {}},
      {base + "/v1beta/files/:download", {}},
      {base + "/v1beta/files/a.b:download", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download::provider_file_id(base, c.address), c.id) << c.address;
}

TEST(ProviderDownload, RedirectsGoOnlyToTheProvidersHosts) {
  // The first entry is matched as a whole host name, the second as an ending. The ending starts
  // with a dot, so a.b.content.example.org matches it while content.example.org does not.
  const download::DownloadHosts hosts{"store.example.net", ".content.example.org"};
  const struct {
    const char* target;
    // True for the API's own host on any path. A listed host needs https on the default port,
    // where writing :443 out makes no difference but :8443 does.
    bool allowed;
  } cases[] = {
      {"https://api.example.com/other", true},     {"https://store.example.net/v?sig=1", true},
      {"https://store.example.net:443/v", true},   {"https://a.b.content.example.org/v", true},
      {"https://content.example.org/v", false},  // the suffix includes its dot
      {"https://store.example.net:8443/v", false}, {"http://store.example.net/v", false},
      {"https://evil.example.com/v", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download::redirect_allowed("https://api.example.com", hosts, *url::parse(c.target)),
              c.allowed)
        << c.target;
}

// The server comes before the transport because the transport's initializer asks it for its
// address and its CA file. Without that CA file the client would have no reason to accept the
// server's certificate.
struct DownloadBench {
  HttpsFixture fixture;
  transport::MediaTransport transport{fixture.base_url(), [&] {
                                        outside_http::Settings s;
                                        s.extra_ca_file = fixture.ca_file();
                                        return s;
                                      }()};
  download::FetchSettings settings;

  // path is appended to the server's base address and must give a valid URL, since the parse
  // result is dereferenced directly.
  std::expected<void, contracts::MediaFailure> fetch(const std::string& path,
                                                     MemoryWriter& writer) {
    return download::fetch(transport, settings, *url::parse(fixture.base_url() + path), kKey,
                           writer, {});
  }
};

// A 302 whose Location is sent exactly as given, so a test can use an absolute, a rooted or a
// relative target.
ScriptedReply moved(std::string location) {
  ScriptedReply r;
  r.status = 302;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The status is left at its default, which is 200, as the diagnostic for /big below shows.
ScriptedReply video(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  r.content_type = "video/mp4";
  return r;
}

// Three redirects may be followed and a fourth may not. The first fetch goes from the file to /r1,
// /r2 and /r3, which is three; starting at /r0 puts one more in front of the same chain.
TEST(ProviderDownload, TheKeyTravelsOnlyToTheApiAndRedirectsAreCounted) {
  DownloadBench b;
  b.fixture.reply("GET", "/v1beta/files/v:download?alt=media", moved("/r1"));
  // A relative target without a slash, resolved against /r1 to give /r2. The next one is a full
  // address on the same host.
  b.fixture.reply("GET", "/r1", moved("r2"));
  b.fixture.reply("GET", "/r2", moved(b.fixture.base_url() + "/r3"));
  b.fixture.reply("GET", "/r3", video("0123456789"));
  // The body has ten bytes, so filling the writer to its last byte must still count as success.
  MemoryWriter writer(10);  // exactly the room
  const auto fetched = b.fetch("/v1beta/files/v:download?alt=media", writer);
  ASSERT_TRUE(fetched) << static_cast<int>(fetched.error().code) << " "
                       << static_cast<int>(fetched.error().diagnostic->reason);
  EXPECT_EQ(writer.bytes, "0123456789");
  // All these hops stay on the API's host, so the key has to be sent again after each redirect.
  for (const auto& r : b.fixture.requests())
    EXPECT_EQ(r.headers.find("x-goog-api-key")->second, "gm-key-42") << r.target;

  b.fixture.reply("GET", "/r0", moved("/v1beta/files/v:download?alt=media"));
  MemoryWriter four(10);
  const auto limit = b.fetch("/r0", four);
  ASSERT_FALSE(limit);
  // The diagnostic carries no HTTP status, although the reply that broke the limit was a 302.
  EXPECT_EQ(limit.error().diagnostic,
            (DeliveryDiagnostic{std::nullopt, DeliveryStage::redirect,
                                DeliveryReason::redirect_limit, std::nullopt}));
}

TEST(ProviderDownload, FailuresSayWhereAndWhy) {
  DownloadBench b;
  // Refused from the Location alone, before the foreign host is contacted.
  b.fixture.reply("GET", "/foreign", moved("https://evil.example.com/v.mp4"));
  // A control character in the target makes the redirect invalid.
  b.fixture.reply("GET", "/control", moved("/r\x01"));
  // A redirect without a Location gets the same diagnostic as one with a bad target.
  b.fixture.reply("GET", "/bare", 302, "");
  b.fixture.reply("GET", "/denied", 403, R"({"error":{"status":"PERMISSION_DENIED"}})");
  // The RPC status is matched in its exact upper-case spelling. In lower case it yields no RPC
  // code, yet the 403 alone still makes it a credential failure.
  b.fixture.reply("GET", "/lower", 403, R"({"error":{"status":"permission_denied"}})");
  b.fixture.reply("GET", "/quota", 429, "{}");
  b.fixture.reply("GET", "/missing", 404, R"({"error":{"status":"NOT_FOUND"}})");
  // Eleven bytes for a writer with room for ten. The status is 200, so the failure is placed in
  // the stream and not in the request.
  b.fixture.reply("GET", "/big", video("01234567890"));
  const struct {
    const char* path;
    FailureCode code;
    DeliveryDiagnostic diagnostic;
  } cases[] = {
      {"/foreign",
       FailureCode::download_failed,
       {std::nullopt, DeliveryStage::redirect, DeliveryReason::redirect_rejected, std::nullopt}},
      {"/control",
       FailureCode::download_failed,
       {std::nullopt, DeliveryStage::redirect, DeliveryReason::redirect_rejected, std::nullopt}},
      {"/bare",
       FailureCode::download_failed,
       {std::nullopt, DeliveryStage::redirect, DeliveryReason::redirect_rejected, std::nullopt}},
      {"/denied",
       FailureCode::credential_invalid,
       {403, DeliveryStage::request, DeliveryReason::credential_rejected,
        RpcCode::permission_denied}},
      {"/lower",
       FailureCode::credential_invalid,
       {403, DeliveryStage::request, DeliveryReason::credential_rejected, std::nullopt}},
      {"/quota",
       FailureCode::quota_exhausted,
       {429, DeliveryStage::request, DeliveryReason::quota_exhausted, std::nullopt}},
      {"/missing",
       FailureCode::download_failed,
       {404, DeliveryStage::request, DeliveryReason::http_status, RpcCode::not_found}},
      {"/big",
       FailureCode::output_too_large,
       {200, DeliveryStage::stream, DeliveryReason::too_large, std::nullopt}},
  };
  for (const auto& c : cases) {
    MemoryWriter writer(10);
    const auto done = b.fetch(c.path, writer);
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().code, c.code) << c.path;
    EXPECT_EQ(done.error().diagnostic, c.diagnostic) << c.path;
    // No failure leaves partial data behind, not even /big, whose body exceeds the room by a
    // single byte.
    EXPECT_TRUE(writer.bytes.empty()) << c.path;
  }
}

// A Gemini host whose operation is pending for a few polls and then names its video.
struct VeoBench {
  static constexpr const char* kOperation = "models/veo-3.1-generate-preview/operations/op1";

  VeoBench() {
    // Runs on the server's side for each request. Returning false passes the request on to the
    // scripted replies, which is how the download address below gets its answer.
    fixture.handle([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != std::string("/v1beta/") + kOperation)
        return false;
      // The operation's JSON is sent whatever the status is, so a test with a failing status shows
      // that the status decides and not the body.
      res.status = poll_status;
      nlohmann::json op{{"name", kOperation}};
      // polls counts from zero and is raised after the comparison. With pending at 2, the first
      // two polls see an unfinished operation and the third sees the video.
      if (polls++ >= pending) {
        op["done"] = true;
        // Exactly one sample, since parse_operation refuses a finished operation with two.
        op["response"]["generateVideoResponse"]["generatedSamples"] = nlohmann::json::array(
            {{{"video", {{"uri", fixture.base_url() + "/v1beta/files/vid1:download?alt=media"}}}}});
      }
      res.set_content(op.dump(), "application/json");
      return true;
    });
    fixture.reply("GET", "/v1beta/files/vid1:download?alt=media", video(test_support::tiny_mp4()));
    attempt.claim.operation = contracts::Operation::veo_reconcile;
    attempt.claim.modality = contracts::Modality::video;
    attempt.claim.model = contracts::MediaModel::veo_3_1;
    attempt.claim.mode = contracts::MediaMode::text_to_video;
    attempt.claim.provider_operation = kOperation;
    // 1 << 20 is 1048576 bytes, far more than the tiny video needs.
    attempt.output(contracts::OutputFormat::mp4, 1 << 20);
  }
  // The handler captures this and uses members that are destroyed before the server is, so it has
  // to be taken out first.
  ~VeoBench() { fixture.handle(nullptr); }

  std::expected<runner::RunSuccess, contracts::MediaFailure> run() {
    outside_http::Settings http;
    http.extra_ca_file = fixture.ca_file();
    auto flow = std::make_shared<veo::VeoFlow>(transport::MediaTransport(fixture.base_url(), http),
                                               download::FetchSettings{});
    runner::FlowTable table;
    table.set(contracts::Operation::veo_reconcile, flow);
    runner::RunnerTimings timings;
    // One millisecond between polls, so that the pending replies cost next to no time.
    timings.poll_interval = std::chrono::milliseconds(1);
    return attempt.run(runner::MediaRunner(std::move(table), timings));
  }

  HttpsFixture fixture;
  // Atomic because the server's handler raises it while the test reads it.
  std::atomic<int> polls{0};
  int pending = 2;
  int poll_status = 200;
  testing::Attempt attempt;
};

TEST(VeoAttempt, AFollowedOperationEndsInTheStagedVideo) {
  VeoBench b;
  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  EXPECT_EQ(done->output.sha256, *digest::sha256_hex(test_support::tiny_mp4()));
  // The handle is cut from the download address: .../v1beta/files/vid1:download?alt=media becomes
  // files/vid1.
  EXPECT_EQ(done->outcome.provider_video_handle, "files/vid1");
  // Two pending polls and the one that names the video.
  EXPECT_EQ(b.polls.load(), 3);
  // The operation was already submitted before this attempt, so following it reports no submission
  // phase, only the download.
  EXPECT_EQ(b.attempt.host.reports(), std::vector<std::string>{"downloading"});
  EXPECT_EQ(b.attempt.submitted.load(), contracts::kProviderHolds);
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::retained);
}

// A refused key (401) or used-up quota (429) is reported as such. For 500 and 400 the code is
// outcome_unknown, because a failed poll does not tell how the operation itself ended.
TEST(VeoAttempt, OnlyKeyQuotaAndCancelFailuresOfAPollKeepTheirCode) {
  const struct {
    int status;
    FailureCode code;
  } cases[] = {{500, FailureCode::outcome_unknown},
               {401, FailureCode::credential_invalid},
               {429, FailureCode::quota_exhausted},
               {400, FailureCode::outcome_unknown}};
  for (const auto& c : cases) {
    VeoBench b;
    b.poll_status = c.status;
    const auto done = b.run();
    ASSERT_FALSE(done) << c.status;
    EXPECT_EQ(done.error().code, c.code) << c.status;
    EXPECT_FALSE(std::filesystem::exists(b.attempt.directory() / "output.mp4"));
  }
}

// name must match the requested file, while source and mimeType are checked only when present. A
// missing state means not ready yet, but an unknown one such as GONE, or one that is no string,
// makes the metadata invalid.
TEST(GeneratedFiles, MetadataNamesTheExpectedVideoAndItsState) {
  const auto diag = [](DeliveryStage stage, DeliveryReason reason,
                       std::optional<RpcCode> rpc = std::nullopt) {
    return DeliveryDiagnostic{std::nullopt, stage, reason, rpc};
  };
  const struct {
    const char* metadata;
    std::optional<FailureCode> code;
    std::optional<DeliveryDiagnostic> diagnostic;
    // Read only for rows without a code, where it tells an active file from one still processing.
    bool ready;
  } cases[] = {
      {R"({"name":"files/f1","state":"ACTIVE"})", {}, {}, true},
      {R"({"name":"files/f1","state":"PROCESSING","source":"GENERATED","mimeType":"video/mp4"})",
       {},
       {},
       false},
      {R"({"name":"files/f1"})", {}, {}, false},
      {R"({"name":"files/f2","state":"ACTIVE"})", FailureCode::output_invalid,
       diag(DeliveryStage::metadata, DeliveryReason::identity_mismatch), false},
      {R"({"name":"files/f1","state":"ACTIVE","mimeType":"image/png"})",
       FailureCode::output_invalid,
       diag(DeliveryStage::metadata, DeliveryReason::identity_mismatch), false},
      {R"({"name":"files/f1","state":"ACTIVE","source":"UPLOADED"})", FailureCode::output_invalid,
       diag(DeliveryStage::metadata, DeliveryReason::identity_mismatch), false},
      {R"({"name":"files/f1","state":"GONE"})", FailureCode::download_failed,
       diag(DeliveryStage::metadata, DeliveryReason::metadata_invalid), false},
      {R"({"name":"files/f1","state":2})", FailureCode::download_failed,
       diag(DeliveryStage::metadata, DeliveryReason::metadata_invalid), false},
      {R"({"name":"files/f1","state":"FAILED","error":{"code":8}})", FailureCode::provider_failed,
       diag(DeliveryStage::wait, DeliveryReason::file_failed, RpcCode::resource_exhausted), false},
      {R"({"name":"files/f1","state":"FAILED","error":{"code":17}})", FailureCode::provider_failed,
       diag(DeliveryStage::wait, DeliveryReason::file_failed), false},
      {R"([])", FailureCode::download_failed,
       diag(DeliveryStage::metadata, DeliveryReason::metadata_invalid), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> expiry;
    // A FAILED file takes its RPC code from the error's number: 8 is resource_exhausted, while 17
    // has no match and leaves the diagnostic without one.
    const auto state = generated_file::parse_metadata(json::Value::parse(c.metadata), "f1", expiry);
    EXPECT_EQ(state ? std::nullopt : std::optional(state.error().code), c.code) << c.metadata;
    if (!state) {
      EXPECT_EQ(state.error().diagnostic, c.diagnostic) << c.metadata;
    } else {
      EXPECT_EQ(std::holds_alternative<generated_file::Ready>(*state), c.ready) << c.metadata;
    }
  }
  std::optional<std::string> expiry;
  (void)generated_file::parse_metadata(json::Value::parse(R"({"name":"files/f1","state":"FAILED",
                             "expirationTime":"2027-01-02T03:04:05.5+01:00"})"),
                                       "f1", expiry);
  // The expiry is handed out even though this file has failed. It is converted to UTC with its
  // fraction kept: 03:04:05.5 at +01:00 is 02:04:05.5Z.
  EXPECT_EQ(expiry, "2027-01-02T02:04:05.5Z");
}

// A reference may be the bare files/ name, the file's address or its download address. alt=media
// is accepted only together with :download; a fragment, another port or host, or a dot in the id
// gives no id.
TEST(GeneratedFiles, ReferencesNameAFileOnTheApi) {
  const std::string base = "https://api.example.com";
  const struct {
    std::string reference;
    std::optional<std::string> id;
  } cases[] = {
      {"files/f1", "f1"},
      {base + "/v1beta/files/f1", "f1"},
      {base + "/v1beta/files/f1:download?alt=media", "f1"},
      {base + "/v1beta/files/f1?alt=media", {}},
      {base + "/v1beta/files/f1#x", {}},
      {"https://api.example.com:444/v1beta/files/f1", {}},
      {"https://other.example.com/v1beta/files/f1", {}},
      {"files/f.1", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(generated_file::generated_file_id(base, c.reference), c.id) << c.reference;
}

// A Gemini host whose generated file is processing for a few reads and then active.
struct RetrievalBench {
  RetrievalBench() {
    fixture.handle([this](const httplib::Request& req, httplib::Response& res) {
      // The path must match in full, so the :download request falls through to the scripted video
      // and does not count as a read.
      if (req.path != "/v1beta/files/out1")
        return false;
      res.status = metadata_status;
      nlohmann::json m{{"name", "files/out1"},
                       {"source", "GENERATED"},
                       {"mimeType", "video/mp4"},
                       {"expirationTime", "2027-02-01T00:00:00Z"}};
      // reads is raised after the comparison: with processing at 2, reads 0 and 1 answer
      // PROCESSING and the third answers ACTIVE.
      m["state"] = reads++ < processing ? "PROCESSING" : "ACTIVE";
      // Any status other than 200 sends error_body in place of the metadata.
      res.set_content(metadata_status == 200 ? m.dump() : error_body, "application/json");
      return true;
    });
    fixture.reply("GET", "/v1beta/files/out1:download?alt=media", video(test_support::tiny_mp4()));
    attempt.claim.operation = contracts::Operation::omni_retrieve;
    attempt.claim.modality = contracts::Modality::video;
    attempt.claim.model = contracts::MediaModel::gemini_omni_flash;
    attempt.claim.mode = contracts::MediaMode::text_to_video;
    // The file to deliver is also the only entry in the claim's list of files.
    attempt.claim.retrieval = contracts::RetrievalClaim{"files/out1", {"files/out1"}, {}, {}};
    attempt.output(contracts::OutputFormat::mp4, 1 << 20);
  }
  // The handler uses members that go away before the server does, so it is removed first, as in
  // VeoBench.
  ~RetrievalBench() { fixture.handle(nullptr); }

  // An empty base means the local server; a test passes another address to make the connection
  // itself fail.
  std::expected<runner::RunSuccess, contracts::MediaFailure> run(std::string base = {}) {
    outside_http::Settings http;
    http.extra_ca_file = fixture.ca_file();
    auto flow = std::make_shared<omni_retrieval::OmniRetrieveFlow>(
        transport::MediaTransport(base.empty() ? fixture.base_url() : base, http),
        download::FetchSettings{});
    runner::FlowTable table;
    table.set(contracts::Operation::omni_retrieve, flow);
    runner::RunnerTimings timings;
    timings.poll_interval = poll;
    timings.generated_file_wait = wait;
    timings.clock = clock;
    return attempt.run(runner::MediaRunner(std::move(table), timings));
  }

  HttpsFixture fixture;
  std::atomic<int> reads{0};
  int processing = 2;
  int metadata_status = 200;
  std::string error_body = "{}";
  async_runtime::Duration poll = std::chrono::milliseconds(1);
  async_runtime::Duration wait = std::chrono::seconds(30);
  // Not owned: a clock that a test puts here must outlive the run.
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  testing::Attempt attempt;
};

TEST(OmniRetrieval, AProcessingFileIsAwaitedAndDelivered) {
  RetrievalBench b;
  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  EXPECT_EQ(done->output.sha256, *digest::sha256_hex(test_support::tiny_mp4()));
  // Two reads while processing and one that finds the file active.
  EXPECT_EQ(b.reads.load(), 3);
  // Taken from the metadata's expirationTime and kept among the attempt's facts.
  EXPECT_EQ(b.attempt.facts.output_expires_at, "2027-02-01T00:00:00Z");
  // Here cleanup is left pending, whereas the followed Veo operation above ends as retained.
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::pending);
  EXPECT_EQ(b.attempt.host.reports(), std::vector<std::string>{"downloading"});
  EXPECT_EQ(b.attempt.submitted.load(), contracts::kProviderHolds);
}

TEST(OmniRetrieval, DeliveryFailuresSayWhereAndWhy) {
  {
    // A file that never leaves processing: its wait runs out after three reads, whatever the
    // machine's speed, each pause jumping the clock to its end.
    const test_support::SteppingClock stepping;
    RetrievalBench b;
    b.processing = 1'000'000;
    b.clock = &stepping;
    b.poll = std::chrono::minutes(1);
    // With a minute between reads, the reads at 0, 60 and 120 seconds fall inside the 150, and a
    // fourth at 180 would not.
    b.wait = std::chrono::seconds(150);
    const auto done = b.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().diagnostic,
              (DeliveryDiagnostic{std::nullopt, DeliveryStage::wait,
                                  DeliveryReason::processing_timeout, std::nullopt}));
    EXPECT_EQ(b.reads.load(), 3);
    // The expiry was in the metadata of the unfinished file and survives the timeout, so the
    // caller still learns how long the file can be had.
    EXPECT_TRUE(b.attempt.facts.output_expires_at);
    EXPECT_FALSE(std::filesystem::exists(b.attempt.directory() / "output.mp4"));
  }
  const struct {
    int status;
    const char* body;
    FailureCode code;
    DeliveryDiagnostic diagnostic;
  } cases[] = {
      {404,
       "{}",
       FailureCode::download_failed,
       {404, DeliveryStage::metadata, DeliveryReason::not_found, std::nullopt}},
      {403,
       R"({"error":{"status":"PERMISSION_DENIED"}})",
       FailureCode::credential_invalid,
       {403, DeliveryStage::metadata, DeliveryReason::credential_rejected,
        RpcCode::permission_denied}},
      {403,
       R"({"error":{"status":"permission_denied"}})",
       FailureCode::credential_invalid,
       {403, DeliveryStage::metadata, DeliveryReason::credential_rejected, std::nullopt}},
  };
  // The status decides the failure code: 404 is not_found at the metadata stage, 403 a refused
  // key. The body only adds the RPC code, and only in its upper-case spelling.
  for (const auto& c : cases) {
    RetrievalBench b;
    b.metadata_status = c.status;
    b.error_body = c.body;
    const auto done = b.run();
    ASSERT_FALSE(done) << c.body;
    EXPECT_EQ(done.error().code, c.code) << c.body;
    EXPECT_EQ(done.error().diagnostic, c.diagnostic) << c.body;
  }
}

TEST(OmniRetrieval, AFirstContactThatCannotConnectLeavesNothingSent) {
  RetrievalBench b;
  // Finds a port where nothing listens. Binding to port 0 lets the system choose a free one,
  // getsockname reads which it was, and closing the socket frees it again, so a connection to it
  // is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order, so ntohs has to turn it round before it is written
  // into the address.
  const auto done = b.run("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().diagnostic, (DeliveryDiagnostic{std::nullopt, DeliveryStage::metadata,
                                                         DeliveryReason::transport, std::nullopt}));
  // No connection means that no request left the machine, so the marker must not have moved.
  // Compare the delivered attempt above, which ends at kProviderHolds.
  EXPECT_EQ(b.attempt.submitted.load(), contracts::kNotSent);
}

}  // namespace
}  // namespace caldermoss::media_generation
