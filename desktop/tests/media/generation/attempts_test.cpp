// Media attempts from their lease to their one result post, with a real supervisor running the
// development agent service, keys in a temporary vault and a scripted provider flow.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "agents/key_commands/commands.hpp"
#include "claims.hpp"
#include "digest/digest.hpp"
#include "media/generation/coordinator/coordinator.hpp"
#include "media/generation/native_events/native_events.hpp"
#include "media/generation/sidecar_host/sidecar_host.hpp"
#include "providers/keys/service/vault_requests.hpp"

namespace caldermoss::media_generation::coordinator {
namespace {

using nlohmann::json;
namespace claims = test_claims;
namespace fs = std::filesystem;

// Both keys are searched for in the agent service's log, so they must be texts that could not turn
// up there otherwise.
const std::string kOpenAiKey = "sk-media-attempt-test-000001";
const std::string kGeminiKey = "AIzaMediaAttemptTestKey-00001";
const std::string kId = claims::kId;
// A well-formed id whose staging directory does not exist unless a test creates it.
const std::string kOther = "11111111-2222-3333-4444-555555555555";
// The content is 4 + 124 = 128 bytes, so the flow's split at 64 writes exactly half before it
// waits.
const std::string kMp3 = std::string("\xFF\xFB\x90\x64", 4) + std::string(124, 'm');

// A provider flow that reports its submission, writes an mp3, and, when told to, waits for the
// attempt's cancel after writing half of it.
class ScriptedFlow final : public runner::MediaFlow {
 public:
  explicit ScriptedFlow(bool wait_for_cancel = false) : wait_(wait_for_cancel) {}

  // The runner calls this on the attempt's thread while the test looks on from its own. The method
  // is const, as the interface demands, so everything it records is mutable and kept under mutex_.
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings&) const override {
    {
      // The test's thread reads both values through keys() and cancelled(), possibly while this
      // runs.
      std::lock_guard lock(mutex_);
      keys_.emplace_back(context.api_key);
      cancellation_ = context.cancellation;
    }
    // The report comes before the marker is set. If it is refused, the attempt ends with the
    // marker untouched, so nothing is claimed to have been submitted.
    if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
      return std::unexpected(reported.error());
    // From here on a failure must be reported as submitted, because the provider now has the job.
    // The settling step reads this marker and not the flow's return value.
    context.submitted.store(contracts::kProviderHolds);
    state.cleanup = contracts::ProviderCleanup::retained;
    state.facts.provider_operation = "job-1";
    // The first half is written before the wait, so a canceled attempt has a partial output that
    // must be removed.
    if (auto written = writer.write(std::string_view(kMp3).substr(0, 64)); !written)
      return std::unexpected(written.error());
    if (wait_) {
      {
        // The count goes up under the lock and the notification follows, so a test that is about
        // to wait cannot miss it.
        std::lock_guard lock(mutex_);
        ++waiting_;
      }
      cv_.notify_all();
      // These are separate from mutex_ and cv_ so that a notification meant for the test cannot
      // touch this wait. The any variant is needed because only it can wait on a stop token.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // Only the attempt's cancel (or its deadline) ends this wait.
      cv.wait_for(lock, context.cancellation->token(), std::chrono::seconds(30),
                  [] { return false; });
      // The flow says canceled whatever ended the wait. Whether a deadline was the cause is
      // decided later, when the attempt is settled.
      return std::unexpected(MediaFailure(contracts::FailureCode::canceled));
    }
    if (auto written = writer.write(std::string_view(kMp3).substr(64)); !written)
      return std::unexpected(written.error());
    return runner::FlowSuccess{};
  }

  // This returns false after 20 seconds, less than the flow's own 30, so a test hears that the
  // count was not reached while an attempt that is waiting still waits.
  bool wait_until_waiting(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  // A copy is returned, because a reference would be read after the lock is released.
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Whether the attempt it last ran was told to stop.
  bool cancelled() const {
    // Before the first run there is no cancellation to ask, and the answer is false.
    std::lock_guard lock(mutex_);
    return cancellation_ && cancellation_->cancelled();
  }

 private:
  bool wait_;
  // This guards the count, the keys and the cancellation; wait_ is set once by the constructor and
  // needs no lock.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::size_t waiting_ = 0;
  mutable std::vector<std::string> keys_;
  // Shared ownership keeps the cancellation alive after the attempt is over, so cancelled() can
  // still be asked then.
  mutable std::shared_ptr<runner::AnalysisCancellation> cancellation_;
};

// A test scripts the claim with routes(), starts the agent service, builds a coordinator around a
// flow and calls run(), which returns after the attempt has settled. Tests that act in the middle
// use run_async() and wait for the flow or a request before they go on. The outcome is read from
// the posts in the agent service's log.
class MediaAttempts : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // An OpenAI key is stored for every test and a Gemini key is not, so the tests for a missing
    // key need no preparation.
    ASSERT_TRUE(provider_keys::vault_requests::save(vault, "openai",
                                                    secret::SecretString::copy_of(kOpenAiKey)));
    stage(kId);
  }

  fs::path attempt_dir(const std::string& id = kId) const {
    return data_dir() / "media-generation-staging" / id;
  }
  void stage(const std::string& id) { fs::create_directories(attempt_dir(id) / "inputs"); }

  json speech(const std::string& id = kId) const {
    return claims::speech(id, attempt_dir(id).string());
  }
  // The speech claim is turned into a Gemini one by changing five fields. The format and the
  // output path change together, so the file extension fits the format.
  json gemini_speech() const {
    json claim = speech();
    claim["operation"] = "gemini_speech";
    claim["model"] = "gemini-3.8-flash-tts";
    claim["speech"]["voice"] = "Kore";
    claim["output"]["format"] = "wav";
    claim["staging"]["outputPath"] = (attempt_dir() / "output.wav").string();
    return claim;
  }
  json claim_route(const json& claim, int delay_ms = 0, const std::string& id = kId) const {
    json r = route("POST", "/media-generation/native/" + id + "/claim", 200, claim);
    // The field is set only for a real delay, so ordinary routes keep their plain form.
    if (delay_ms > 0)
      r["delayMs"] = delay_ms;
    return r;
  }

  // One flow serves all four operations. As in the analysis tests, each call replaces the
  // coordinator, so no attempt may still be running on the old one and earlier references are no
  // longer valid.
  MediaGenerationCoordinator& coordinator(std::shared_ptr<const runner::MediaFlow> flow,
                                          CoordinatorSettings settings = {}) {
    runner::FlowTable flows;
    for (auto op : {contracts::Operation::openai_speech, contracts::Operation::gemini_speech,
                    contracts::Operation::omni_interaction, contracts::Operation::veo_reconcile})
      flows.set(op, flow);
    made = std::make_unique<MediaGenerationCoordinator>(
        std::make_shared<const runner::MediaRunner>(std::move(flows)), std::move(settings));
    return *made;
  }
  // This uses the coordinator that the last call to coordinator() built, so that call must come
  // first. It blocks until the attempt is over.
  std::expected<void, std::string> run(const std::string& id = kId) {
    return made->run_hosted(data_dir(), id, *supervisor, *gemini_keys, *keys, runtime);
  }
  // Runs the attempt on its own thread, for tests that act while it runs.
  std::jthread run_async(const std::string& id = kId) {
    // The return value is dropped, so such tests judge the attempt by its posted result. They join
    // the thread before reading it.
    return std::jthread([this, id] { (void)run(id); });
  }

  std::vector<json> posted(std::string_view what, const std::string& id = kId) {
    std::vector<json> out;
    for (const auto& r : received()) {
      // Parsing is told not to throw, so a body that is not JSON becomes a discarded value and
      // fails the comparison instead of ending the test with an exception.
      if (r["path"] == "/media-generation/native/" + id + "/" + std::string(what))
        out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
    }
    return out;
  }
  json result(const std::string& id = kId) {
    // An attempt must post exactly one result, so a second one fails every test that asks for the
    // result. This is also why tests with several cases delete the log in between.
    auto all = posted("result", id);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : all[0];
  }
  bool asked_for(const std::string& what, const std::string& id = kId) {
    return !posted(what, id).empty();
  }
  // Empty text stands for no stored key as well as for a failed lookup. A real revision is never
  // empty.
  std::string revision(const std::string& scope) {
    auto stored = provider_keys::vault_requests::metadata(vault, scope);
    return stored && *stored ? std::to_string((*stored)->revision) : std::string();
  }
  void expect_no_key_anywhere() {
    // The log holds everything that the agent service was sent, so one search covers every route.
    const std::string log = test_support::read_file(dir.path() / "log.jsonl");
    for (const auto& key : {kOpenAiKey, kGeminiKey})
      EXPECT_EQ(log.find(key), std::string::npos) << "a key reached the agent service";
    for (const auto& entry : fs::recursive_directory_iterator(attempt_dir())) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(test_support::read_file(entry.path()).find(kOpenAiKey), std::string::npos);
      }
    }
  }

  // The vault is declared ahead of both key services because their initializers read it, and
  // members are initialized in that order.
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  std::shared_ptr<provider_keys::ProviderKeyService> keys =
      provider_keys::ProviderKeyService::with_vault(vault, provider_keys::endpoints::built_in());
  std::shared_ptr<provider_keys::gemini::GeminiKeyService> gemini_keys =
      provider_keys::gemini::GeminiKeyService::with_vault(vault,
                                                          provider_keys::endpoints::built_in());
  // Declared last, so the coordinator is destroyed before the key services and the vault that its
  // attempts use.
  std::unique_ptr<MediaGenerationCoordinator> made;

 public:
  // This is public because the cancel cases reach it through a reference to the base fixture, and
  // a derived test class may not use protected members that way. It is true after any request; the
  // claim is the first an attempt makes.
  bool claim_arrived() { return !requested_paths().empty(); }
};

TEST_F(MediaAttempts, ASpeechAttemptPostsItsCompletedResultAndLeavesItsOutput) {
  // Only the claim is scripted. The phase and the result are accepted by the agent service's
  // built-in routes.
  routes(json::array({claim_route(speech())}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>();
  auto& media = coordinator(flow);
  ASSERT_TRUE(run());

  const std::string route = "/media-generation/native/" + kId + "/";
  // All requests are compared, so an attempt that claims twice or reports an extra phase fails
  // here.
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{route + "claim", route + "phase", route + "result"}));
  EXPECT_EQ(posted("claim")[0], json::object());
  EXPECT_EQ(posted("phase")[0], (json{{"phase", "submission_started"}}));
  // Both sides pass through the same JSON type, which sorts its fields, so this compares content
  // and not field order.
  EXPECT_EQ(result().dump(),
            json::parse(R"({"status":"completed","output":{"mimeType":"audio/mpeg","byteSize":)" +
                        std::to_string(kMp3.size()) + R"(,"sha256":")" + *digest::sha256_hex(kMp3) +
                        R"("},"providerCleanup":"retained","credentialRevision":")" +
                        revision("openai") + R"(","providerOperation":"job-1"})")
                .dump());

  const auto output = attempt_dir() / "output.mp3";
  EXPECT_EQ(test_support::read_file(output), kMp3);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The marker shows that the attempt was settled in its directory. It is expected after a cancel
  // as well as after a success.
  EXPECT_TRUE(fs::exists(attempt_dir() / "native.settled"));
  // The flow did receive the key, so the search that follows is not passing merely because no key
  // was ever read.
  EXPECT_EQ(flow->keys(), std::vector<std::string>{kOpenAiKey});
  expect_no_key_anywhere();
  EXPECT_TRUE(media.update_idle().value());
}

TEST_F(MediaAttempts, RefusalsBeforeTheClaimPostNothing) {
  start_sidecar();
  auto& media = coordinator(std::make_shared<ScriptedFlow>());
  // The id has the right shape, but its capital letters are not accepted.
  EXPECT_EQ(media
                .run_hosted(data_dir(), "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", *supervisor,
                            *gemini_keys, *keys, runtime)
                .error(),
            kInvalidAttemptText);
  // No staging directory for this one.
  EXPECT_EQ(run(kOther).error(), kStagingUnavailableText);
  // Registering the id by hand stands in for an attempt that is already running.
  ASSERT_TRUE(media.register_attempt(kId));
  EXPECT_EQ(run().error(), kAlreadyActiveText);
  (void)media.gate()->close();
  // kOther still has no staging directory, yet the answer is now the restart text, so the gate is
  // asked before the directory is looked for.
  EXPECT_EQ(run(kOther).error(), "Caldermoss is preparing to restart.");
  EXPECT_TRUE(requested_paths().empty());
  // An attempt refused as a duplicate must not touch the directory, which belongs to the attempt
  // that is running.
  EXPECT_FALSE(fs::exists(attempt_dir() / "native.lease")) << "the duplicate took a lease";
}

// Each case goes wrong after the claim was answered and before the flow starts. Such failures
// reach the agent service as a result, so run() itself succeeds.
TEST_F(MediaAttempts, FailuresAfterTheClaimArePostedWithTheirCode) {
  json veo = claims::veo();
  veo["attemptId"] = kId;
  veo["operation"] = "veo_predict";
  json mismatch = speech();
  // This is far from the revision of a key saved once into a new vault, so it cannot match by
  // accident.
  mismatch["expectedCredentialRevision"] = "999";
  // The claim is valid in itself but names kOther, while it is served to kId.
  json other = speech(kOther);
  struct Case {
    const char* what;
    json claim;
    std::string code;
  };
  const std::vector<Case> cases = {
      // Refused before it is checked or any key is read: no Gemini key is stored.
      {"a Veo submission", veo, "media_model_unavailable"},
      {"a claim for another attempt", other, "media_request_rejected"},
      {"a claim that is not one", json{{"attemptId", kId}}, "media_request_rejected"},
      {"a revision that is not the key's", mismatch, "media_credential_context_mismatch"},
      {"no key stored", gemini_speech(), "media_credential_missing"},
  };
  start_sidecar();
  auto& media = coordinator(std::make_shared<ScriptedFlow>());
  for (const auto& c : cases) {
    // Each case needs its own start: an empty directory with no markers of the last attempt, and
    // an empty log so that result() finds exactly one post.
    fs::remove_all(attempt_dir());
    stage(kId);
    std::filesystem::remove(dir.path() / "log.jsonl");
    routes(json::array({claim_route(c.claim)}));
    ASSERT_TRUE(run()) << c.what;
    const json posted_result = result();
    EXPECT_EQ(posted_result["status"], "failed") << c.what;
    EXPECT_EQ(posted_result["failureCode"], c.code) << c.what;
    EXPECT_EQ(posted_result["submitted"], false) << c.what;
    EXPECT_EQ(posted_result["providerCleanup"], "not_applicable") << c.what;
    // No key had been accepted for the attempt, so there is no revision to report.
    EXPECT_FALSE(posted_result.contains("credentialRevision")) << c.what;
    // The scripted flow reports a phase as its first act, so the absence of one shows that it
    // never ran.
    EXPECT_FALSE(asked_for("phase")) << c.what;
  }
  EXPECT_TRUE(media.update_idle().value());
}

TEST_F(MediaAttempts, ACancelAtEachPhaseEndsTheAttemptCanceledWithNoOutput) {
  start_sidecar();
  // claimed says whether the claim request may have been sent. submitted is a JSON value because
  // the field can be a boolean or the text "unknown".
  struct Case {
    const char* what;
    int claim_delay_ms;
    bool flow_waits;
    std::function<void(MediaGenerationCoordinator&, MediaAttempts&, const ScriptedFlow&)> cancel;
    bool claimed;
    json submitted;
  };
  const std::vector<Case> cases = {
      {"a cancel before the attempt registered", 0, false,
       [](MediaGenerationCoordinator& m, MediaAttempts&, const ScriptedFlow&) {
         // The cancel returns false because no such attempt is registered yet, but it is
         // remembered. The attempt that starts next ends as canceled without asking for its claim.
         EXPECT_FALSE(m.cancel(kId));
       },
       false, false},
      {"a cancel while the claim is stalled", 10000, false,
       [](MediaGenerationCoordinator& m, MediaAttempts& t, const ScriptedFlow&) {
         // Waiting until the claim has arrived puts the cancel inside the stalled request and not
         // before the attempt registers.
         ASSERT_TRUE(test_support::eventually([&] { return t.claim_arrived(); }));
         EXPECT_TRUE(m.cancel(kId));
       },
       true, false},
      {"a cancel during the provider work", 0, true,
       [](MediaGenerationCoordinator& m, MediaAttempts&, const ScriptedFlow& flow) {
         // By now half of the output is written and the submission marker is set, hence the
         // expected true for submitted.
         ASSERT_TRUE(flow.wait_until_waiting(1));
         EXPECT_TRUE(m.cancel(kId));
       },
       true, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(attempt_dir());
    stage(kId);
    std::filesystem::remove(dir.path() / "log.jsonl");
    routes(json::array({claim_route(speech(), c.claim_delay_ms)}));
    auto flow = std::make_shared<ScriptedFlow>(c.flow_waits);
    auto& media = coordinator(flow);
    const auto started = std::chrono::steady_clock::now();
    // The branch is chosen by the word "before" in the case's description, so rewording a
    // description can change how the case runs. An early cancel has to be finished before run() is
    // called, whereas the other two need the attempt on its own thread.
    if (std::string(c.what).find("before") != std::string::npos) {
      c.cancel(media, *this, *flow);
      ASSERT_TRUE(run());
    } else {
      auto attempt = run_async();
      c.cancel(media, *this, *flow);
      attempt.join();
    }
    // The stalled claim would take 10 seconds by itself, so staying under 8 shows that the cancel
    // cut the request short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.what;
    const json posted_result = result();
    EXPECT_EQ(posted_result["failureCode"], "media_canceled") << c.what;
    EXPECT_EQ(posted_result["submitted"], c.submitted) << c.what;
    EXPECT_EQ(asked_for("claim"), c.claimed) << c.what;
    // In the last case a partial file existed, so this also covers its removal.
    EXPECT_FALSE(fs::exists(attempt_dir() / "output.mp3")) << c.what;
    EXPECT_TRUE(fs::exists(attempt_dir() / "native.settled")) << c.what;
    EXPECT_TRUE(media.update_idle().value()) << c.what;
  }
}

TEST_F(MediaAttempts, AnAttemptWaitingForAWorkingPlaceCanBeCanceled) {
  stage(kOther);
  routes(json::array({claim_route(speech()), claim_route(speech(kOther), 0, kOther)}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  CoordinatorSettings settings;
  // With a single working place, the first attempt holds it for as long as its flow waits.
  settings.max_working = 1;
  auto& media = coordinator(flow, settings);
  auto first = run_async(kId);
  ASSERT_TRUE(flow->wait_until_waiting(1));
  auto second = run_async(kOther);
  // The claim is fetched before a working place is needed, so seeing it shows that the second
  // attempt has got past its claim while the place is taken.
  ASSERT_TRUE(test_support::eventually([&] { return asked_for("claim", kOther); }));
  EXPECT_TRUE(media.cancel(kOther));
  second.join();
  EXPECT_EQ(result(kOther)["failureCode"], "media_canceled");
  // The one recorded key belongs to the first attempt. The second was canceled without its flow
  // being called.
  EXPECT_EQ(flow->keys().size(), 1u) << "the second attempt reached its provider";
  // The first flow is still waiting, so it must be stopped before the join or the test would wait
  // out the flow's 30 seconds.
  media.cancel_all();
  first.join();
  EXPECT_EQ(result(kId)["failureCode"], "media_canceled");
}

// What a restart for an update does: the gate closes, then every attempt is told to stop, and
// the restart waits for idleness, which comes only once each result is posted.
TEST_F(MediaAttempts, ARestartClosesTheGateStopsTheAttemptsAndWaitsForTheirResults) {
  stage(kOther);
  json slow_result =
      route("POST", "/media-generation/native/" + kId + "/result", 200, {{"accepted", true}});
  // The half second between the arrival of the result and its answer is the window in which the
  // idle check below can be made.
  slow_result["delayMs"] = 500;
  routes(json::array({claim_route(speech()), slow_result}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  auto& media = coordinator(flow);
  auto attempt = run_async();
  ASSERT_TRUE(flow->wait_until_waiting(1));

  ASSERT_TRUE(media.gate()->close());
  // kOther has its directory in this test, so only the closed gate can refuse it.
  EXPECT_EQ(run(kOther).error(), "Caldermoss is preparing to restart.");
  EXPECT_FALSE(flow->cancelled()) << "closing the gate stopped work already admitted";
  // The gate is closed but an attempt is still admitted, so a restart has to wait.
  EXPECT_FALSE(media.update_idle().value());
  media.cancel_all();
  ASSERT_TRUE(test_support::eventually([&] { return asked_for("result"); }));
  EXPECT_FALSE(media.update_idle().value()) << "idle before the result was answered";
  attempt.join();
  EXPECT_TRUE(media.update_idle().value());
  EXPECT_EQ(result()["failureCode"], "media_canceled");
  // The refused attempt did not get as far as asking for its claim.
  EXPECT_FALSE(asked_for("claim", kOther));
}

TEST_F(MediaAttempts, APassedDeadlineEndsTheWorkAsATimeOut) {
  json claim = speech();
  // A deadline in the past gives a delay of zero, but the attempt still runs. The flow submits,
  // and its wait is ended at once by the deadline.
  claim["deadlineAt"] = "2020-01-01T00:00:00Z";
  routes(json::array({claim_route(claim)}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  auto& media = coordinator(flow);
  ASSERT_TRUE(run());
  const json posted_result = result();
  // The flow returned canceled. The timeout comes from settling, which knows that the deadline had
  // passed.
  EXPECT_EQ(posted_result["failureCode"], "media_timeout");
  // A timeout does not hide the submission: the provider may still be working on the job, so the
  // result must say that it was submitted and under which key.
  EXPECT_EQ(posted_result["submitted"], true);
  EXPECT_EQ(posted_result["credentialRevision"], revision("openai"));
  EXPECT_TRUE(media.update_idle().value());
}

TEST_F(MediaAttempts, AStalledAgentServiceCannotHoldAnAttempt) {
  json stalled_result =
      route("POST", "/media-generation/native/" + kId + "/result", 200, json{{"accepted", true}});
  // This route is kept for the second half. In the first half the claim stalls and the result is
  // answered normally.
  stalled_result["delayMs"] = 10000;
  routes(json::array({claim_route(speech(), 10000)}));
  start_sidecar();
  CoordinatorSettings settings;
  // Both limits are 300 milliseconds against answers delayed by 10 seconds, so either stall ends
  // by the limit and not by the reply.
  settings.claim_limit = std::chrono::milliseconds(300);
  settings.result_limit = std::chrono::milliseconds(300);
  auto& media = coordinator(std::make_shared<ScriptedFlow>(), settings);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run());
  // An unanswered claim is still closed with a posted result, which the agent service receives
  // although it never finished the claim.
  EXPECT_EQ(result()["failureCode"], "media_request_rejected");

  fs::remove_all(attempt_dir());
  stage(kId);
  routes(json::array({claim_route(speech()), stalled_result}));
  // When the result itself cannot be delivered there is nothing left to post, so the failure comes
  // back from run().
  EXPECT_EQ(run().error(), "Caldermoss is reconnecting automatically.");
  // Both attempts together must take less than one stalled answer would.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_TRUE(media.update_idle().value());
}

// The cases show how the single outcomes combine. Deleting everything gives deleted, a failure
// gives failed, and an object that cannot be accounted for gives unknown.
TEST_F(MediaAttempts, ACleanUpReportsWhatBecameOfEachProviderObject) {
  ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                  secret::SecretString::copy_of(kGeminiKey)));
  start_sidecar();
  struct Case {
    const char* what;
    std::optional<std::string> interaction;
    // There is one outcome per deletion, in order: three when an interaction is known, two when
    // only the files are.
    std::vector<DeleteOutcome> outcomes;
    bool same_revision;
    std::string cleanup;
  };
  const std::vector<Case> cases = {
      {"all deleted",
       "v1_abc",
       {DeleteOutcome::deleted, DeleteOutcome::deleted, DeleteOutcome::deleted},
       true,
       "deleted"},
      {"gone already, same key",
       "v1_abc",
       {DeleteOutcome::deleted, DeleteOutcome::not_found, DeleteOutcome::deleted},
       true,
       "deleted"},
      {"gone already, other key",
       "v1_abc",
       {DeleteOutcome::deleted, DeleteOutcome::not_found, DeleteOutcome::deleted},
       false,
       "unknown"},
      {"one failure among them",
       "v1_abc",
       {DeleteOutcome::failed, DeleteOutcome::deleted, DeleteOutcome::deleted},
       true,
       "failed"},
      {"no interaction known",
       std::nullopt,
       {DeleteOutcome::deleted, DeleteOutcome::deleted},
       true,
       "unknown"},
  };
  for (const auto& c : cases) {
    fs::remove_all(attempt_dir());
    stage(kId);
    std::filesystem::remove(dir.path() / "log.jsonl");
    json claim = claims::retrieval_claim("omni_cleanup");
    claim["staging"]["outputPath"] = (attempt_dir() / "output.mp4").string();
    if (c.interaction)
      claim["retrieval"]["interaction"] = *c.interaction;
    // "0" differs from the stored revision, so a "not found" answer no longer proves that the
    // object is gone: another key may simply not see it.
    claim["retrieval"]["credentialRevision"] = c.same_revision ? revision("gemini") : "0";
    routes(json::array({claim_route(claim)}));
    auto targets = std::make_shared<std::vector<std::string>>();
    CoordinatorSettings settings;
    // The outcomes are copied into the function and the target list is shared, so the test can
    // read the list after the coordinator has used its own copy of the function.
    settings.delete_object = [targets, outcomes = c.outcomes](
                                 std::string_view target, std::string_view key, std::stop_token) {
      EXPECT_EQ(key, kGeminiKey);
      targets->emplace_back(target);
      // The number of targets so far picks the outcome. A deletion more than expected makes at()
      // throw instead of reading past the end.
      return outcomes.at(targets->size() - 1);
    };
    coordinator(std::make_shared<ScriptedFlow>(), settings);
    ASSERT_TRUE(run()) << c.what;
    // The revision reported is the stored key's, even in the case where the claim names another.
    EXPECT_EQ(result(), (json{{"status", "cleanup_finished"},
                              {"providerCleanup", c.cleanup},
                              {"credentialRevision", revision("gemini")}}))
        << c.what;
    // The interaction is deleted ahead of the files, and the output file ahead of the input.
    std::vector<std::string> expected;
    if (c.interaction)
      expected.push_back("interactions/" + *c.interaction);
    expected.insert(expected.end(), {"files/out-1", "files/in-1"});
    EXPECT_EQ(*targets, expected) << c.what;
  }
}

TEST_F(MediaAttempts, ReadinessWithNoKeyStoredIsPutWithEveryProviderMissing) {
  // SetUp stored this key, so it has to go for every provider to be missing.
  ASSERT_TRUE(provider_keys::vault_requests::remove(vault, "openai"));
  start_sidecar();
  readiness::CollectSettings settings;
  // The clock is fixed so that the time can be compared as text. The 250 milliseconds appear as
  // ".25", with the trailing zero dropped.
  settings.utc_now = [] {
    return std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(9) +
           std::chrono::milliseconds(250);
  };
  native_events::publish_readiness(*supervisor, *gemini_keys, *keys, true, settings);
  std::vector<json> puts;
  for (const auto& r : received()) {
    if (r["path"] == "/media-generation/native/readiness" && r["method"] == "PUT")
      puts.push_back(json::parse(r["body"].get<std::string>()));
  }
  ASSERT_EQ(puts.size(), 1u);
  const json missing = {{"status", "missing"},
                        {"checkedAt", "2026-03-01T09:00:00.25Z"},
                        {"message", nullptr},
                        {"revision", nullptr}};
  // This is an array, so the order of the models is part of the comparison. With no key stored
  // they are all unverified and have no check time.
  json models = json::array();
  for (const char* m : {"gemini-3.8-flash-tts", "gemini-3.8-flash-lite-tts", "lyria-3.5",
                        "lyria-3-clip-preview", "gemini-omni-1.2-flash", "ByteDance/Seedance-2.5",
                        "gpt-4o-mini-tts", "gpt-4o-mini-tts-2025-12-15"})
    models.push_back({{"model", m}, {"access", "unverified"}, {"checkedAt", nullptr}});
  EXPECT_EQ(puts[0], (json{{"readiness",
                            {{"credentials",
                              {{"google", missing},
                               {"openai", missing},
                               {"together", missing},
                               {"higgsfield", missing}}},
                             {"credential", missing},
                             {"models", models}}}}));
}

TEST_F(MediaAttempts, AnUnpublishedReadinessLeavesOneLineOnStandardError) {
  // A silent agent service is given up on: a key command waits for this report.
  json stalled = route("PUT", "/media-generation/native/readiness", 200, {{"accepted", true}});
  stalled["delayMs"] = 10000;
  routes(json::array({stalled}));
  start_sidecar();
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  native_events::publish_readiness(*supervisor, *gemini_keys, *keys, false, {},
                                   std::chrono::milliseconds(300));
  // Far less than the 10 second delay, so the report was given up at its limit of 300
  // milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Forvale could not publish media readiness to the sidecar.\n");

  supervisor->request_shutdown();
  // The shutdown is only requested above. Publishing before the connection is gone could still
  // succeed and print nothing.
  ASSERT_TRUE(test_support::eventually(
      [&] { return !supervisor->connection_with_generation().has_value(); }));
  ::testing::internal::CaptureStderr();
  native_events::publish_readiness(*supervisor, *gemini_keys, *keys, false, {});
  // A lost connection prints the same single line as a silent agent service, and neither failure
  // reaches the caller.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Forvale could not publish media readiness to the sidecar.\n");
}

TEST_F(MediaAttempts, AProviderCancelReachesOnlyThatProvidersCheckedAttempts) {
  routes(json::array({claim_route(speech())}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  auto& media = coordinator(flow);
  auto attempt = run_async();
  ASSERT_TRUE(flow->wait_until_waiting(1));
  // Registered, but its claim not yet checked: no provider to match.
  auto unchecked = media.register_attempt(kOther);
  ASSERT_TRUE(unchecked);
  media.cancel_provider(AttemptProvider::google);
  media.cancel_provider(AttemptProvider::openai);
  attempt.join();
  EXPECT_EQ(result()["failureCode"], "media_canceled");
  EXPECT_FALSE((*unchecked)->cancelled());
  // The unchecked attempt is still registered, so the coordinator is not idle although the other
  // attempt has ended.
  EXPECT_FALSE(media.update_idle().value());
}

TEST_F(MediaAttempts, ADeletedKeyCancelsItsProvidersAttemptsBeforeReadinessIsRepublished) {
  routes(json::array({claim_route(speech())}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  auto& media = coordinator(flow);
  const native_events::KeyServices services{*supervisor, *gemini_keys, *keys, media};
  // The count covers the whole log so far, so the expected numbers below add up from one key
  // change to the next.
  auto readiness_puts = [&] {
    std::size_t n = 0;
    for (const auto& r : received())
      n += r["path"] == "/media-generation/native/readiness" ? 1U : 0U;
    return n;
  };

  auto attempt = run_async();
  ASSERT_TRUE(flow->wait_until_waiting(1));
  // A name the media side does not know changes nothing at all.
  native_events::key_changed(services, "expo", true);
  EXPECT_EQ(readiness_puts(), 0u);
  // Another provider's key: the record goes out, the attempt runs on.
  native_events::key_changed(services, "gemini", true);
  EXPECT_EQ(readiness_puts(), 1u);
  EXPECT_FALSE(flow->cancelled());
  // A saved key stops nothing either.
  native_events::key_changed(services, "openai", false);
  EXPECT_FALSE(flow->cancelled());
  bool cancelled_before_reports = false;
  // The callback notes whether the attempt had already been told to stop when it was called. A
  // check after key_changed returned could not show the order.
  native_events::key_changed(services, "openai", true,
                             [&] { cancelled_before_reports = flow->cancelled(); });
  EXPECT_TRUE(cancelled_before_reports);
  // One for Gemini, one for the saved OpenAI key and one for the deleted one. The unknown name
  // added none.
  EXPECT_EQ(readiness_puts(), 3u);
  attempt.join();
  EXPECT_EQ(result()["failureCode"], "media_canceled");
  for (const auto& r : received()) {
    if (r["path"] == "/media-generation/native/readiness") {
      EXPECT_EQ(json::parse(r["body"].get<std::string>())["readiness"]["models"][0]["checkedAt"],
                nullptr)
          << "a key change probes no model";
    }
  }
}

TEST_F(MediaAttempts, DeletingTheGeminiKeyStopsGoogleAttemptsAndSendsBothReportsInOrder) {
  ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                  secret::SecretString::copy_of(kGeminiKey)));
  // This claim runs under the Gemini key, so deleting that key must end it.
  routes(json::array({claim_route(gemini_speech())}));
  start_sidecar();
  auto flow = std::make_shared<ScriptedFlow>(true);
  auto& media = coordinator(flow);
  auto attempt = run_async();
  ASSERT_TRUE(flow->wait_until_waiting(1));
  provider_keys::readiness::ArtifactAnalysisCoordinator analysis;
  const auto removed = provider_keys::commands::delete_gemini_api_key(
      vault, *gemini_keys, *supervisor, *keys, analysis, media);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ((*removed)["status"], "missing");
  // Checked before the join, so the cancel must have been given by the time the delete command
  // returned.
  EXPECT_TRUE(flow->cancelled()) << "the reply came before the attempt was told to stop";
  attempt.join();
  EXPECT_EQ(result()["failureCode"], "media_canceled");
  std::vector<std::string> puts;
  for (const auto& r : received()) {
    if (r["method"] == "PUT")
      puts.push_back(r["path"]);
  }
  // The analysis report goes first and the media report second, each sent once.
  EXPECT_EQ(puts, (std::vector<std::string>{"/artifact-analysis/readiness",
                                            "/media-generation/native/readiness"}));
}

TEST_F(MediaAttempts, ProgressReportsHaveTheirBodiesAndTheirFailureCodes) {
  const std::string phase = "/media-generation/native/" + kId + "/phase";
  json refused =
      route("POST", phase, 409, {{"error", "media_scope_unavailable"}, {"message", "x"}});
  // A route with a count is used up after that many answers and the next one takes over. This
  // scripts a different reply for each call to the same path.
  refused["times"] = 1;
  json other = route("POST", phase, 409, {{"error", "media_busy"}, {"message", "x"}});
  other["times"] = 1;
  // The first four reports are accepted, then the two checkpoints are refused in turn.
  json accepted = route("POST", phase, 200, {{"accepted", true}});
  accepted["times"] = 4;
  routes(json::array({accepted, refused, other}));
  start_sidecar();
  sidecar_host::LiveHost host(*supervisor, kId, std::chrono::seconds(10));
  // An estimate of zero is a real value and is sent as 0.0, not left out.
  ASSERT_TRUE(host.quoted(0.0));
  ASSERT_TRUE(host.provider_pending("jobs/1", "4", "scope-a"));
  // With no expiry the field is omitted from the body, unlike the checkpoint below, whose unknown
  // parts are sent as null.
  ASSERT_TRUE(host.downloading(std::nullopt));
  ASSERT_TRUE(host.phase("provider_pending", std::string("jobs/1")));
  const contracts::RetrievalCheckpoint checkpoint{
      "files/a", {"files/a"}, std::nullopt, std::nullopt, "4"};
  // The result is true only for the refusal that says the scope is unavailable. A refusal for
  // another reason and an acceptance both give false.
  EXPECT_TRUE(host.checkpoint(checkpoint));
  EXPECT_FALSE(host.checkpoint(checkpoint));
  EXPECT_FALSE(host.checkpoint(checkpoint)) << "the built-in route accepts it";

  std::vector<std::string> bodies;
  for (const auto& r : received())
    bodies.push_back(r["body"].get<std::string>());
  // Four reports and three checkpoints. A refused checkpoint is not sent again.
  ASSERT_EQ(bodies.size(), 7u);
  EXPECT_EQ(bodies[0], R"({"estimateUsd":0.0,"phase":"submission_started"})");
  EXPECT_EQ(
      bodies[1],
      R"({"credentialRevision":"4","phase":"provider_pending","providerOperation":"jobs/1","providerScope":"scope-a"})");
  EXPECT_EQ(bodies[2], R"({"phase":"downloading"})");
  EXPECT_EQ(bodies[3], R"({"phase":"provider_pending","providerOperation":"jobs/1"})");
  EXPECT_EQ(
      bodies[4],
      R"({"phase":"downloading","retrieval":{"credentialRevision":"4","files":["files/a"],"interaction":null,"outputFile":"files/a","usage":null}})");

  supervisor->request_shutdown();
  ASSERT_TRUE(test_support::eventually(
      [&] { return !supervisor->connection_with_generation().has_value(); }));
  // With the connection gone, the code depends on what had happened. A job that the provider
  // already has ends as unknown, while a submission not yet announced can simply be canceled.
  EXPECT_EQ(host.provider_pending("jobs/1", "4", "s").error().code,
            contracts::FailureCode::outcome_unknown);
  EXPECT_EQ(host.phase("submission_started", std::nullopt).error().code,
            contracts::FailureCode::canceled);
}

// settle is called directly, with no attempt behind it, so each combination of failure code,
// marker and deadline can be tried by itself.
TEST(Settling, TheSubmissionMarkerAndTheDeadlineDecideWhatIsReported) {
  using contracts::FailureCode;
  auto failed = [](FailureCode code, std::uint8_t marker, bool timed_out,
                   std::optional<contracts::DeliveryDiagnostic> diagnostic = std::nullopt) {
    RunReport report;
    report.outcome = MediaFailure(code, diagnostic);
    return contracts::to_json(settle(report, marker, timed_out, std::nullopt));
  };
  EXPECT_EQ(failed(FailureCode::provider_failed, 0, false)["submitted"], false);
  // A marker of 1 lies between not submitted and submitted, and is reported as the text "unknown",
  // not as a boolean.
  EXPECT_EQ(failed(FailureCode::provider_failed, 1, false)["submitted"], "unknown");
  EXPECT_EQ(failed(FailureCode::provider_failed, 2, false)["submitted"], true);
  // The failure code outweighs the marker here: a marker of 2 alone would give true.
  EXPECT_EQ(failed(FailureCode::outcome_unknown, 2, false)["submitted"], "unknown");
  EXPECT_EQ(failed(FailureCode::canceled, 0, true)["failureCode"], "media_timeout");
  // Only a cancel is renamed by a passed deadline. A failure with its own cause keeps its code.
  EXPECT_EQ(failed(FailureCode::download_failed, 0, true)["failureCode"], "media_download_failed");
  const contracts::DeliveryDiagnostic broke{502, delivery::DeliveryStage::stream,
                                            delivery::DeliveryReason::canceled, std::nullopt};
  // The reason in the diagnostic is renamed together with the failure code, so the two cannot
  // contradict each other. The stage and the HTTP status stay as they were.
  EXPECT_EQ(failed(FailureCode::canceled, 2, true, broke)["diagnostic"].dump(),
            R"({"stage":"stream","reason":"timeout","httpStatus":502})");
  EXPECT_EQ(failed(FailureCode::canceled, 2, false, broke)["diagnostic"]["reason"], "canceled");
}

TEST(Settling, TheDeadlineIsTheClaimsButNeverMoreThanTwentyMinutes) {
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 1);
  const auto cap = std::chrono::seconds(1200);
  // The claim allows an hour, but the cap of 1200 seconds is shorter and wins.
  EXPECT_EQ(deadline_delay("2026-06-01T01:00:00Z", now, cap), cap);
  EXPECT_EQ(deadline_delay("2026-06-01T00:00:10.5Z", now, cap), std::chrono::milliseconds(10500));
  // A deadline a day in the past gives zero and not a negative delay.
  EXPECT_EQ(deadline_delay("2026-05-31T00:00:00Z", now, cap), async_runtime::Duration::zero());
  // Text that is not a time falls back to the cap, so an attempt always has some limit.
  EXPECT_EQ(deadline_delay("tomorrow", now, cap), cap);
}

}  // namespace
}  // namespace caldermoss::media_generation::coordinator
