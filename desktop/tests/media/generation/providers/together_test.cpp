/*
 * Checks the Together video provider from its parsing functions up to whole attempts. The first
 * tests call the job parser, the scope digest, claim validation and the request body builder
 * directly, mostly through tables in which an empty optional means that nothing is refused. The
 * later ones run a real flow and runner against a local fake server, then compare the requests the
 * fake saw, the reports the host got and the files left in the attempt directory. One baseline
 * claim feeds both halves, and each case changes it before use. The bench holds the fake, the
 * settings that point at it and the attempt, so a case has to finish its changes before it calls
 * the runner.
 */
#include "media/generation/providers/together/together.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "attempt_fixture.hpp"
#include "media/generation/providers/together/capability/together_capability.hpp"
#include "media/generation/providers/together/flow/together_flow.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"

namespace caldermoss::media_generation {
namespace {

using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaMode;
using contracts::Operation;
using contracts::OutputFormat;
using json::Value;

Value doc(const char* text) {
  return Value::parse(text);
}

// Rows fall in three groups: a parse error, a job that parsed but is in the failed state, and a
// job that parsed and is still pending. A failed job needs a string message, while its code may be
// absent; a missing message or a numeric code makes the whole object unreadable instead of giving
// a failed job.
TEST(TogetherJobs, JobObjectsAreReadStrictly) {
  const struct {
    const char* job;
    std::optional<FailureCode> unreadable;  // the parse failure, if any
    std::optional<FailureCode> failed;      // the failed job's code, if any
    // Empty when the job states no cost. A stated cost of 0 must come back as 0.0, which is not
    // equal to an empty optional, and -1 makes the job unreadable.
    std::optional<double> cost;
  } cases[] = {
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"queued"})", {}, {}, {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"in_progress","outputs":null})",
       {},
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"queued","outputs":"x"})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"queued","outputs":{"cost":-1}})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"queued","outputs":{"cost":0}})",
       {},
       {},
       0.0},
      {R"({"id":"j1","model":"ByteDance/Seedance-2","status":"queued"})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j.1","model":"ByteDance/Seedance-2.5","status":"queued"})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"failed",
           "error":{"message":"m","code":"moderationBlocked"}})",
       {},
       FailureCode::safety_blocked,
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"failed",
           "error":{"message":"m","code":"invalidDuration"}})",
       {},
       FailureCode::request_rejected,
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"failed","error":{"message":"m"}})",
       {},
       FailureCode::provider_failed,
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"failed",
           "error":{"code":"moderationBlocked"}})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"failed",
           "error":{"message":"m","code":3}})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"cancelled"})",
       {},
       FailureCode::provider_failed,
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"completed",
           "outputs":{"video_url":"https://192.0.2.1/v.mp4"}})",
       FailureCode::download_failed,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"completed","outputs":{}})",
       FailureCode::output_invalid,
       {},
       {}},
      {R"({"id":"j1","model":"ByteDance/Seedance-2.5","status":"done"})",
       FailureCode::output_invalid,
       {},
       {}},
  };
  // The second argument is the job id that was asked for. The rows use "j1" throughout, except the
  // one with "j.1", which is refused.
  for (const auto& c : cases) {
    const auto job = together::parse_job(doc(c.job), "j1");
    if (c.unreadable) {
      ASSERT_FALSE(job) << c.job;
      EXPECT_EQ(job.error().code, *c.unreadable) << c.job;
      // A failed parse holds no job, so the checks below would read a value that is not there.
      continue;
    }
    ASSERT_TRUE(job) << c.job;
    EXPECT_EQ(job->cost, c.cost) << c.job;
    // get_if gives null for any state other than Failed, so a pending job compares as an empty
    // optional and a row cannot pass with an unexpected failure.
    const auto* failed = std::get_if<together::Failed>(&job->state);
    EXPECT_EQ(failed ? std::optional(failed->code) : std::nullopt, c.failed) << c.job;
  }
  // A well-formed answer about another job is refused: "j2" came back where "j1" was asked for.
  EXPECT_FALSE(together::parse_job(doc(R"({"id":"j2","model":"ByteDance/Seedance-2.5",
                                            "status":"queued"})"),
                                   "j1"));
  // Here no expected id is passed and the id is accepted as it stands. The URL names a host,
  // unlike the table row with a bare IP address, which ends in download_failed.
  const auto done = together::parse_job(doc(R"({"id":"j1","model":"ByteDance/Seedance-2.5",
      "status":"completed","outputs":{"video_url":"https://cdn.example.com/v.mp4","cost":1.5}})"));
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<together::Completed>(done->state).video_url, "https://cdn.example.com/v.mp4");
}

TEST(TogetherJobs, TheScopeFramesTheOrganisationByItsLength) {
  // Both pairs join to the same text "abc". Only the length placed in front tells them apart, so
  // without it two different accounts would share one scope.
  const auto ab_c = together::scope(doc(R"({"organization_id":"ab","project_id":"c"})"));
  const auto a_bc = together::scope(doc(R"({"organization_id":"a","project_id":"bc"})"));
  ASSERT_TRUE(ab_c && a_bc);
  EXPECT_NE(*ab_c, *a_bc);
  using namespace std::string_literals;
  // The hashed bytes are the organisation's length, 2, as eight big-endian bytes, then "ab" and
  // "c". The s suffix keeps the leading zero bytes, at which a plain C string would end. The
  // literal is split after \x02 because a, b and c are hex digits and would be read as part of the
  // escape.
  EXPECT_EQ(*ab_c, *digest::sha256_hex("\0\0\0\0\0\0\0\x02"s + "abc"));
  // An empty, missing or non-string id gives no scope at all, so no digest is ever made from half
  // an account.
  EXPECT_FALSE(together::scope(doc(R"({"organization_id":"a","project_id":""})")));
  EXPECT_FALSE(together::scope(doc(R"({"organization_id":"a"})")));
  EXPECT_FALSE(together::scope(doc(R"({"organization_id":1,"project_id":"p"})")));
}

// A claim that passes validation as it is, which the "text to video" row proves. A refusal in
// another row therefore comes from that row's edit. The bench starts its attempts from the same
// claim.
contracts::MediaNativeClaim video_claim() {
  contracts::MediaNativeClaim c;
  c.operation = Operation::together_video;
  c.modality = contracts::Modality::video;
  c.model = contracts::MediaModel::together_seedance;
  c.mode = MediaMode::text_to_video;
  c.prompt = "a lighthouse at dusk";
  c.output.format = OutputFormat::mp4;
  c.output.resolution = contracts::Resolution::p720;
  c.output.duration_seconds = 8;
  return c;
}

// Builds input metadata only; no file is written for the path. The digest is 64 lower-case hex
// digits, the form that the upper-case row breaks, and the default size of 10 bytes keeps size
// limits out of rows that test something else.
contracts::MediaInput input(InputRole role, InputKind kind, std::string mime,
                            std::uint64_t size = 10) {
  contracts::MediaInput in;
  in.role = role;
  in.kind = kind;
  in.mime_type = std::move(mime);
  in.byte_size = size;
  in.sha256 = std::string(64, 'a');
  in.path = "/staging/inputs/x";
  return in;
}

TEST(TogetherClaims, OnlyWhatTogetherCanRunPasses) {
  using Edit = std::function<void(contracts::MediaNativeClaim&)>;
  const auto image = [](InputRole r) { return input(r, InputKind::image, "image/png"); };
  const struct {
    const char* name;
    Edit edit;
    // Empty when the edited claim must pass.
    std::optional<FailureCode> refused;
  } cases[] = {
      {"text to video", [](auto&) {}, {}},
      {"1080p", [](auto& c) { c.output.resolution = contracts::Resolution::p1080; },
       FailureCode::request_rejected},
      {"aspect ratio", [](auto& c) { c.output.aspect_ratio = contracts::AspectRatio::wide; },
       FailureCode::request_rejected},
      {"quality", [](auto& c) { c.output.output_quality = 3; }, FailureCode::request_rejected},
      {"3 seconds", [](auto& c) { c.output.duration_seconds = 3; }, FailureCode::request_rejected},
      {"31 seconds", [](auto& c) { c.output.duration_seconds = 31; },
       FailureCode::request_rejected},
      {"no duration", [](auto& c) { c.output.duration_seconds.reset(); },
       FailureCode::request_rejected},
      {"mp3", [](auto& c) { c.output.format = OutputFormat::mp3; }, FailureCode::request_rejected},
      {"stored", [](auto& c) { c.store_interaction = true; }, FailureCode::request_rejected},
      {"one-character prompt", [](auto& c) { c.prompt = "a"; }, FailureCode::request_rejected},
      {"two spaces", [](auto& c) { c.prompt = "  "; }, FailureCode::request_rejected},
      {"10000 characters", [](auto& c) { c.prompt = std::string(10'000, 'x'); }, {}},
      {"10001 characters", [](auto& c) { c.prompt = std::string(10'001, 'x'); },
       FailureCode::request_rejected},
      {"5000 two-byte characters",
       [](auto& c) {
         // 5000 copies of a two-byte UTF-8 character make 10,000 bytes, the same byte length as
         // the longest ASCII prompt accepted above.
         c.prompt.clear();
         for (int i = 0; i < 5000; ++i)
           c.prompt += "\xc3\xa9";
       },
       {}},
      {"image to video",
       [&](auto& c) {
         c.mode = MediaMode::image_to_video;
         c.inputs = {image(InputRole::first_frame)};
       },
       {}},
      {"image to video from a last frame",
       [&](auto& c) {
         c.mode = MediaMode::image_to_video;
         // The input count and type match the passing row before it; only the role differs, so the
         // role alone causes the refusal.
         c.inputs = {image(InputRole::last_frame)};
       },
       FailureCode::request_rejected},
      {"keyframes",
       [&](auto& c) {
         c.mode = MediaMode::keyframes;
         c.inputs = {image(InputRole::first_frame), image(InputRole::last_frame)};
       },
       {}},
      {"keyframes with two first frames",
       [&](auto& c) {
         c.mode = MediaMode::keyframes;
         // Two frames are not enough for keyframes: one has to be the first and the other the
         // last.
         c.inputs = {image(InputRole::first_frame), image(InputRole::first_frame)};
       },
       FailureCode::request_rejected},
      {"webp reference",
       [&](auto& c) {
         c.mode = MediaMode::reference_to_video;
         c.inputs = {input(InputRole::style, InputKind::image, "image/webp")};
       },
       FailureCode::request_rejected},
      {"31 reference images",
       [&](auto& c) {
         c.mode = MediaMode::reference_to_video;
         // 31 inputs of 10 bytes come to 310 bytes, so it is the count that is refused here and
         // not the total size.
         c.inputs.assign(31, image(InputRole::style));
       },
       FailureCode::request_rejected},
      {"upper-case digest",
       [&](auto& c) {
         c.mode = MediaMode::image_to_video;
         c.inputs = {image(InputRole::first_frame)};
         // The length stays at 64, so only the letter case is wrong.
         c.inputs[0].sha256 = std::string(64, 'A');
       },
       FailureCode::request_rejected},
      {"inputs over 32 MiB",
       [&](auto& c) {
         c.mode = MediaMode::reference_to_video;
         // Five inputs of 7,000,000 bytes make 35,000,000, above 32 MiB, which is 33,554,432. Four
         // would make 28,000,000 and stay below it, so the sum is what counts.
         c.inputs.assign(
             5, input(InputRole::video_reference, InputKind::video, "video/mp4", 7'000'000));
       },
       FailureCode::request_rejected},
      {"reconcile",
       [](auto& c) {
         // A reconcile follows a job that already exists, so it passes with an empty prompt but
         // has to name both the job and the scope it belongs to.
         c.operation = Operation::together_reconcile;
         c.prompt.clear();
         c.provider_operation = "job-1";
         c.provider_scope = std::string(64, 'b');
       },
       {}},
      {"reconcile with an upper-case scope",
       [](auto& c) {
         c.operation = Operation::together_reconcile;
         c.provider_operation = "job-1";
         // 63 lower-case digits and one capital have the right length but the wrong case. A bad or
         // incomplete job reference is reported as credential_context_mismatch, not as
         // request_rejected.
         c.provider_scope = std::string(63, 'b') + "B";
       },
       FailureCode::credential_context_mismatch},
      {"reconcile without a job",
       [](auto& c) {
         c.operation = Operation::together_reconcile;
         c.provider_scope = std::string(64, 'b');
       },
       FailureCode::credential_context_mismatch},
      {"a new job naming a scope", [](auto& c) { c.provider_scope = std::string(64, 'b'); },
       FailureCode::request_rejected},
  };
  for (const auto& c : cases) {
    // A fresh claim for each row keeps one row's edit from reaching the next.
    auto claim = video_claim();
    c.edit(claim);
    const auto checked = together_capability::validate(claim);
    // A passing check becomes an empty optional and a refusal becomes its code, so one comparison
    // covers both kinds of row and also catches a wrong code.
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().code), c.refused) << c.name;
  }
}

TEST(TogetherClaims, TheBodyCarriesInputsAsDataUrlsInClaimOrder) {
  auto claim = video_claim();
  claim.mode = MediaMode::keyframes;
  claim.output.format = OutputFormat::webm;
  // The last frame comes first on purpose: the body has to keep the order of this list and label
  // each frame by its role, not sort them.
  const std::vector<together::TogetherInput> frames{
      {"image/png", "ab", InputKind::image, InputRole::last_frame},
      {"image/jpeg", "c", InputKind::image, InputRole::first_frame}};
  // The duration 8 is sent as the string "8". The input bytes are base64 encoded with padding, so
  // "ab" becomes "YWI=" and "c" becomes "Yw==".
  EXPECT_EQ(together::request_body(claim, frames), doc(R"({
      "model":"ByteDance/Seedance-2.5","prompt":"a lighthouse at dusk","resolution":"720p",
      "seconds":"8","output_format":"WEBM","media":{"frame_images":[
        {"input_image":"data:image/png;base64,YWI=","frame":"last"},
        {"input_image":"data:image/jpeg;base64,Yw==","frame":"first"}]}})"));

  // In reference mode the inputs are grouped by kind into separate arrays of plain data URLs, with
  // no role attached. The format is named only for webm here; for mp4 the field is left out.
  claim.mode = MediaMode::reference_to_video;
  claim.output.format = OutputFormat::mp4;
  const std::vector<together::TogetherInput> references{
      {"image/png", "i", InputKind::image, InputRole::style},
      {"audio/wav", "a", InputKind::audio, InputRole::audio_reference}};
  const auto body = together::request_body(claim, references);
  EXPECT_FALSE(body.contains("output_format"));
  EXPECT_EQ(body["media"], doc(R"({"reference_images":["data:image/png;base64,aQ=="],
                                   "reference_audios":["data:audio/wav;base64,YQ=="]})"));
}

// Kept apart from the gtest fixture so that a table test can build a new bench, with its own fake
// server, for each row.
struct TogetherBench {
  TogetherBench() {
    settings_.base = test_support::MediaFake::base_url();
    // The fake serves HTTPS with its own certificate, which the client accepts only if this CA
    // file is trusted.
    settings_.guard.http.extra_ca_file = fake_.ca_file();
    settings_.guard.allow_loopback_for_tests = true;
    settings_.guard.resolver = [port = fake_.port()](const std::string& host) {
      return host == "localhost" ? std::vector<together_http::Address>{{"127.0.0.1", port}}
                                 : std::vector<together_http::Address>{};
    };
    attempt_.claim = video_claim();
    // Caps the output at 1 MiB; rows that need another format or limit call this again.
    attempt_.output(OutputFormat::mp4, 1 << 20);
  }

  // Both operations share one flow object. The flow is made from the settings at the time of the
  // call, so changes to them must come first. The 1 ms poll interval keeps pending polls from
  // slowing the tests.
  runner::MediaRunner runner() const {
    auto flow = std::make_shared<together_flow::TogetherFlow>(settings_);
    runner::FlowTable table;
    table.set(Operation::together_video, flow).set(Operation::together_reconcile, flow);
    runner::RunnerTimings timings;
    timings.poll_interval = std::chrono::milliseconds(1);
    return runner::MediaRunner(std::move(table), timings);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }

  // The scope expected for the account that the fake reports. It goes through the same function
  // that the scope test pins to exact bytes.
  std::string scope() const {
    return *together::scope(doc(R"({"organization_id":"org-1","project_id":"proj-1"})"));
  }

  // Members are built in this order, so the fake already has its port and CA file when the
  // constructor body reads them. They are destroyed in reverse, which keeps the fake up until the
  // attempt is gone.
  test_support::TogetherFake fake_;
  together_flow::Settings settings_;
  testing::Attempt attempt_;
};

class TogetherAttempt : public ::testing::Test, public TogetherBench {};

TEST_F(TogetherAttempt, AVideoRunsFromSubmissionToTheStagedOutput) {
  ASSERT_TRUE(attempt_.leased());
  // Two pending answers and then a finished one, which makes the three job requests expected
  // below.
  fake_.pending_polls(2);
  attempt_.claim.mode = MediaMode::image_to_video;
  attempt_.add_input(InputRole::first_frame, InputKind::image, "image/png", "frame.png", "PNGDATA");

  const auto done = attempt_.run(runner());
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  const std::string video = fake_.video();
  // The staged record has to state the size and digest of exactly the bytes the fake served, and
  // the file on disk is then compared with the same bytes.
  EXPECT_EQ(done->output,
            (contracts::StagedOutput{"video/mp4", video.size(), *digest::sha256_hex(video)}));
  const auto output = attempt_.directory() / "output.mp4";
  EXPECT_EQ(test_support::read_file(output), video);
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The account is looked up before anything is submitted, and the file is fetched only after the
  // job has completed.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/whoami", "POST /v2/videos",
                                                 "GET /v2/videos/job-1", "GET /v2/videos/job-1",
                                                 "GET /v2/videos/job-1", "GET /files/job-1.mp4"}));
  const auto requests = fake_.requests();
  // Stops one short of the end: the last request is the download, which must not carry the API key
  // to the file's URL.
  for (std::size_t i = 0; i + 1 < requests.size(); ++i)
    EXPECT_EQ(requests[i].headers.find("Authorization")->second, "Bearer test-key-0001");
  EXPECT_EQ(requests.back().headers.count("Authorization"), 0u);
  const auto body = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(body["media"]["frame_images"][0]["input_image"], "data:image/png;base64,UE5HREFUQQ==");

  // Two pending polls still give a single provider_pending report, and submission_started comes
  // before it.
  EXPECT_EQ(attempt_.host.reports(),
            (std::vector<std::string>{"submission_started", "provider_pending:job-1:7:" + scope(),
                                      "downloading"}));
  EXPECT_EQ(attempt_.cleanup, contracts::ProviderCleanup::retained);
  EXPECT_EQ(attempt_.submitted.load(), contracts::kProviderHolds);
  EXPECT_EQ(attempt_.facts.provider_operation, "job-1");
  EXPECT_EQ(attempt_.facts.provider_scope, scope());
  EXPECT_EQ(attempt_.facts.cost_usd, 0.42);
}

TEST_F(TogetherAttempt, FailuresLeaveNoOutputBehind) {
  const struct {
    const char* name;
    // Takes the whole bench, so a row can change the fake's answers, the output limits or the
    // claim.
    std::function<void(TogetherBench&)> setup;
    FailureCode code;
  } cases[] = {
      {"moderated job", [](auto& t) { t.fake_.fails_with("moderationBlocked"); },
       FailureCode::safety_blocked},
      {"video over the cap", [](auto& t) { t.attempt_.output(OutputFormat::mp4, 16); },
       FailureCode::output_too_large},
      {"webm asked, mp4 served", [](auto& t) { t.attempt_.output(OutputFormat::webm, 1 << 20); },
       FailureCode::output_invalid},
      {"reconcile in another account",
       [](auto& t) {
         t.attempt_.claim.operation = Operation::together_reconcile;
         t.attempt_.claim.provider_operation = "job-1";
         // A well-formed scope of 64 hex digits, so it gets past validation and fails only when
         // compared with the account's real one.
         t.attempt_.claim.provider_scope = std::string(64, 'c');
       },
       FailureCode::credential_context_mismatch},
  };
  for (const auto& c : cases) {
    TogetherBench t;
    c.setup(t);
    const auto done = t.attempt_.run(t.runner());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().code, c.code) << c.name;
    // Matching on "output." covers both the mp4 and the webm name. Other files may stay in the
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator(t.attempt_.directory()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("output.")) << c.name;
  }
  // Repeats the last row to look at its traffic: the mismatch is found right after the account
  // lookup, before the job is polled or a file is fetched.
  TogetherBench mismatch;
  mismatch.attempt_.claim.operation = Operation::together_reconcile;
  mismatch.attempt_.claim.provider_operation = "job-1";
  mismatch.attempt_.claim.provider_scope = std::string(64, 'c');
  (void)mismatch.attempt_.run(mismatch.runner());
  EXPECT_EQ(mismatch.targets(), std::vector<std::string>{"GET /v1/whoami"});
}

TEST_F(TogetherAttempt, AReconcileFollowsTheNamedJobWithoutSubmitting) {
  attempt_.claim.operation = Operation::together_reconcile;
  attempt_.claim.prompt.clear();
  attempt_.claim.provider_operation = "job-1";
  // Has to equal the scope worked out from the fake's account, or the attempt stops with
  // credential_context_mismatch.
  attempt_.claim.provider_scope = scope();
  const auto done = attempt_.run(runner());
  ASSERT_TRUE(done);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /v1/whoami", "GET /v2/videos/job-1",
                                                 "GET /files/job-1.mp4"}));
  // No submission_started or provider_pending is reported, since nothing was submitted, yet the
  // marker still ends at kProviderHolds because the job exists at the provider.
  EXPECT_EQ(attempt_.host.reports(), std::vector<std::string>{"downloading"});
  EXPECT_EQ(attempt_.submitted.load(), contracts::kProviderHolds);
}

TEST_F(TogetherAttempt, ACancelBetweenPollsEndsTheAttemptAtOnce) {
  fake_.pending_polls(1000);
  auto flow = std::make_shared<together_flow::TogetherFlow>(settings_);
  runner::FlowTable table;
  table.set(Operation::together_video, flow);
  // Nothing advances this clock, so the ten-second pause cannot run out and only the cancel can
  // end it. The runner keeps a pointer to the clock, which must therefore outlive it.
  async_runtime::ManualClock clock;
  runner::RunnerTimings timings;
  timings.poll_interval = std::chrono::seconds(10);
  timings.clock = &clock;
  const runner::MediaRunner slow(std::move(table), timings);
  // The run blocks this thread, so the cancel has to come from another one. Waiting for a waiter
  // on the clock makes sure it lands during the pause and not before the submission.
  std::thread canceller([&] {
    clock.wait_for_waiters(1);  // parked in the pause after the submission
    attempt_.cancellation->cancel();
  });
  const auto done = attempt_.run(slow);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, FailureCode::canceled);
  EXPECT_FALSE(std::filesystem::exists(attempt_.directory() / "output.mp4"));
}

}  // namespace
}  // namespace caldermoss::media_generation
