// One automatic analysis from its line to its last update, with a real supervisor running the
// development agent service, a vault in a temporary directory and the Gemini fake.

#include "media/analysis/service/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "digest/digest.hpp"
#include "media/analysis/native_events/native_events.hpp"
#include "provider_fakes/provider_fakes.hpp"
#include "providers/keys/service/vault_requests.hpp"

namespace caldermoss::artifact_analysis::service {
namespace {

using nlohmann::json;

// The tests search the fake's request bodies and targets for this exact text, so it must be
// distinctive enough never to occur there by chance.
const std::string kKey = "AIzaAnalysisTestKey-000001";
const std::string kFile = "%PDF-1.7 a small document";

// Each test stores a key if it needs one, scripts the agent service's answers with routes(),
// starts the service, and then calls the coordinator on the test's own thread. What happened is
// read back from two logs: received() for the agent service and fake.requests() for the provider.
// run_requested returns after its last update has been sent, so both logs can be read without
// waiting.
class AnalysisRun : public caldermoss::testing::SidecarFixture {
 protected:
  // The base fixture is set up first. The provider address is then pointed at the fake together
  // with its certificate file, because coordinator() copies both from endpoints when it builds the
  // client.
  void SetUp() override {
    SidecarFixture::SetUp();
    endpoints.gemini = fake.base_url();
    endpoints.http.extra_ca_file = fake.ca_file();
  }

  // A run record as the agent service would hold it; `file` is the approved content.
  json record(std::string_view run = "run-1", std::string_view file = kFile) const {
    // Size and digest are computed from the file argument, so a record agrees with kFile unless a
    // test breaks it on purpose. The spaces around the purpose are deliberate: the upload test
    // expects them trimmed in the prompt that is sent.
    return json{{"runId", run},
                {"provider", "gemini"},
                {"model", "gemini-3.8-flash"},
                {"status", "requested"},
                {"parentTaskRunId", "task-7"},
                {"authorizationSource", "automatic_stored_key"},
                {"disclosure",
                 {{"provider", "gemini"},
                  {"credentialRevision", 1},
                  {"fileName", "brief.pdf"},
                  {"mimeType", "application/pdf"},
                  {"providerMimeType", "application/pdf"},
                  {"byteSize", file.size()},
                  {"sha256", digest::sha256_hex(file).value()},
                  {"purpose", " Summarize the brief. "},
                  {"costNotice", "c"},
                  {"providerRetention", "p"},
                  {"localRetention", "l"}}},
                {"consentedAt", "2026-01-01T00:00:00Z"},
                {"createdAt", "2026-01-01T00:00:00Z"},
                {"updatedAt", "2026-01-01T00:00:00Z"}};
  }
  // The routes of one run: its record, its source and its updates.
  json run_routes(const json& rec, std::string_view source = kFile) const {
    // The path comes from the record's own runId, so the routes of several runs can be joined in
    // one script without clashing.
    const std::string path = "/artifact-analysis/" + rec["runId"].get<std::string>();
    // The order matters: the PATCH route is element 1, and the refused-start test replaces it by
    // that index. The source goes out as raw bytes, since a JSON body would not match the recorded
    // size and digest.
    return json::array({route("GET", path, 200, rec), route("PATCH", path, 200, rec),
                        json{{"method", "GET"},
                             {"path", path + "/source"},
                             {"status", 200},
                             {"raw", source},
                             {"contentType", "application/pdf"}}});
  }

  // Every call builds a new coordinator and destroys the one before it, so an earlier reference
  // dangles and its registrations and remembered state are gone. A test that needs state across
  // runs calls this once and keeps the reference.
  ArtifactAnalysisCoordinator& coordinator(AnalysisTimings timings = {},
                                           gemini_client::ClientTimings client_timings = {}) {
    gemini_transport::Transport transport;
    transport.http = endpoints.http;
    // This overrides whatever poll interval the caller passed, so waiting for the uploaded file
    // costs the tests almost no time. The other client timings pass through unchanged.
    client_timings.poll_interval = std::chrono::milliseconds(1);
    made = std::make_unique<ArtifactAnalysisCoordinator>(
        gemini_client::GeminiArtifactClient(endpoints.gemini, transport, client_timings), timings);
    return *made;
  }
  void store_key() {
    // An ASSERT in a helper returns from the helper only, so a failed save marks the test as
    // failed but does not stop its body.
    ASSERT_TRUE(
        provider_keys::vault_requests::save(vault, "gemini", secret::SecretString::copy_of(kKey)));
  }

  // The bodies of the run's PATCHes, in order.
  std::vector<json> updates() {
    // The log is not filtered by run id. In a test with two runs this holds the updates of both,
    // in the order they arrived.
    std::vector<json> out;
    for (const auto& r : received()) {
      if (r["method"] == "PATCH")
        out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> paths_of(const char* method) {
    std::vector<std::string> out;
    for (const auto& r : received()) {
      if (r["method"] == method)
        out.push_back(r["path"]);
    }
    return out;
  }

  test_support::GeminiFake fake;
  // This starts as the built-in addresses; SetUp then replaces the Gemini one.
  provider_keys::endpoints::Endpoints endpoints = provider_keys::endpoints::built_in();
  // Members are initialized in the order they are declared, and the key service below reads both
  // endpoints and vault. Moving it above either of them would hand it an object that does not
  // exist yet.
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  std::shared_ptr<provider_keys::gemini::GeminiKeyService> keys =
      provider_keys::gemini::GeminiKeyService::with_vault(vault, endpoints);
  // Declared last and so destroyed first, while the key service, the vault and the fake still
  // exist.
  std::unique_ptr<ArtifactAnalysisCoordinator> made;
};

// The full path of a successful run: upload start, chunk, resume, poll, generate, delete, with an
// update to the agent service at three points on the way.
TEST_F(AnalysisRun, UploadsAnalysesCleansUpAndRecordsEachStepInOrder) {
  store_key();
  // The file is only 25 bytes and fits one chunk, so cutting that chunk forces the resume path
  // that a small upload would otherwise never take.
  fake.cut_chunk(1);
  routes(run_routes(record()));
  start_sidecar();
  coordinator().run_requested("run-1", *supervisor, *keys);

  const auto sent = updates();
  // One update each for uploading, processing and the final state. The retry of the chunk adds
  // none.
  ASSERT_EQ(sent.size(), 3u) << received().size();
  EXPECT_EQ(sent[0]["status"], "uploading");
  EXPECT_EQ(sent[0]["credentialRevision"], 1);
  EXPECT_EQ(sent[1]["status"], "processing");
  EXPECT_EQ(sent[1]["providerFileName"], "files/f1");
  // The last update is compared whole, so a new or missing field fails here. The provider file
  // name and key revision go back to null because the provider's copy is deleted by then and
  // nothing is left to clean up.
  EXPECT_EQ(sent[2],
            (json{{"status", "succeeded"},
                  {"providerFileName", nullptr},
                  {"credentialRevision", nullptr},
                  {"resultText", "A one-page summary."},
                  {"usage",
                   {{"candidatesTokenCount", 5}, {"promptTokenCount", 7}, {"totalTokenCount", 12}}},
                  {"failureCode", nullptr},
                  {"failureMessage", nullptr},
                  {"repairAction", nullptr},
                  {"cleanupStatus", "succeeded"}}));
  std::vector<std::string> google;
  for (const auto& r : fake.requests())
    google.push_back(r.method + " " + r.target);
  // The three posts to the upload session are the chunk that was cut, the query for how much
  // arrived, and the rest of the data. The delete must come last, since generation still reads the
  // file.
  EXPECT_EQ(google,
            (std::vector<std::string>{
                "POST /upload/v1beta/files", "POST /upload-session/1", "POST /upload-session/1",
                "POST /upload-session/1", "GET /v1beta/files/f1",
                "POST /v1beta/models/gemini-3.8-flash:generateContent", "DELETE /v1beta/files/f1"}))
      << "the chunk cut off is resumed after a query";
  EXPECT_EQ(fake.files().size(), 0u) << "the provider copy is deleted";
  EXPECT_EQ(fake.deleted(), std::vector<std::string>{"files/f1"});
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& r : fake.requests()) {
    if (r.target.starts_with("/v1beta/models/")) {
      EXPECT_EQ(r.target, "/v1beta/models/gemini-3.8-flash:generateContent");
      // The record holds the purpose with a space at each end; the quotes in the searched text pin
      // down that both were removed.
      EXPECT_NE(r.body.find(R"({"text":"Summarize the brief."})"), std::string::npos) << r.body;
    }
    // The key must appear in neither the body nor the target of a request, for example as a query
    // parameter. Headers are not examined here.
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
    EXPECT_EQ(r.target.find(kKey), std::string::npos);
  }
  EXPECT_TRUE(coordinator().update_idle().value());
}

// The fake accepts the generate call and never answers, so only the client's own limit can end the
// run. The copy was uploaded before that and must be deleted on the failure path as well.
TEST_F(AnalysisRun, AGenerationThatStallsEndsAtItsDeadlineAndStillCleansUp) {
  store_key();
  fake.generate_stalls();
  routes(run_routes(record()));
  start_sidecar();
  gemini_client::ClientTimings timings;
  // Half a second keeps the test short; the other timings stay at their defaults.
  timings.generate_limit = std::chrono::milliseconds(500);
  coordinator({}, timings).run_requested("run-1", *supervisor, *keys);
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["status"], "failed");
  EXPECT_EQ(sent[2]["failureCode"], "gemini_timeout");
  EXPECT_EQ(sent[2]["failureMessage"], "The Gemini request timed out.");
  EXPECT_EQ(sent[2]["repairAction"], "Try again with a stable network connection.");
  // Unlike a success, a failed run keeps the provider file name in its last update, even though
  // the cleanup succeeded.
  EXPECT_EQ(sent[2]["providerFileName"], "files/f1");
  EXPECT_EQ(sent[2]["cleanupStatus"], "succeeded");
}

// run_requested blocks the test's thread until the run is over, so the cancel has to come from a
// second thread.
TEST_F(AnalysisRun, ACancelWhileGeneratingDeletesTheCopyAndRecordsTheCancel) {
  store_key();
  fake.generate_stalls();
  routes(run_routes(record()));
  start_sidecar();
  // The reference is taken before the thread starts. Calling coordinator() inside the lambda would
  // build another coordinator that knows nothing of this run.
  auto& analysis = coordinator();
  std::jthread canceler([&] {
    // Waiting for the generate call to reach the fake places the cancel after the upload. An
    // earlier cancel would find no copy to delete and would test a different path.
    test_support::eventually([&] {
      for (const auto& r : fake.requests()) {
        if (r.target.ends_with(":generateContent"))
          return true;
      }
      return false;
    });
    // True means the run was still registered when the cancel arrived.
    EXPECT_TRUE(analysis.cancel("run-1"));
  });
  analysis.run_requested("run-1", *supervisor, *keys);
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["status"], "canceled");
  EXPECT_EQ(sent[2]["failureCode"], "analysis_canceled");
  EXPECT_EQ(sent[2]["failureMessage"], "Analysis was canceled.");
  EXPECT_EQ(sent[2]["cleanupStatus"], "succeeded");
  EXPECT_EQ(fake.deleted(), std::vector<std::string>{"files/f1"});
}

// Two runs share one coordinator. The provider refuses the key during the first, and the second
// must end on that knowledge alone, before its file is fetched.
TEST_F(AnalysisRun, ARejectedKeyIsRememberedPublishedAndStopsTheNextRunBeforeItsFile) {
  store_key();
  fake.generate_reply(401, R"({"error":{"code":401}})");
  json first = record("run-1");
  json second = record("run-2");
  json all = run_routes(first);
  // Both runs need their routes from the start, including a source route for the second. Its
  // absence from the GET log then shows a decision of the coordinator and not a missing route.
  for (const auto& r : run_routes(second))
    all.push_back(r);
  routes(all);
  start_sidecar();
  auto& analysis = coordinator();
  analysis.run_requested("run-1", *supervisor, *keys);
  analysis.run_requested("run-2", *supervisor, *keys);

  const auto sent = updates();
  // Three updates belong to the first run and one to the second, which goes straight to failed
  // without uploading or processing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["failureCode"], "gemini_key_rejected");
  // Nothing was uploaded for the second run, so its provider file name, key revision and cleanup
  // status are all null.
  EXPECT_EQ(sent[3],
            (json{{"status", "failed"},
                  {"providerFileName", nullptr},
                  {"credentialRevision", nullptr},
                  {"resultText", nullptr},
                  {"usage", nullptr},
                  {"failureCode", "gemini_key_unavailable"},
                  {"failureMessage", "Validate a Gemini API key that can use Gemini 3.8 Flash."},
                  {"repairAction", "Validate a Gemini API key for the configured analysis model."},
                  {"cleanupStatus", nullptr}}));
  // The second run's record is read, but its source is not.
  EXPECT_EQ(paths_of("GET"),
            (std::vector<std::string>{"/artifact-analysis/run-1", "/artifact-analysis/run-1/source",
                                      "/artifact-analysis/run-2"}));
  std::vector<json> readiness;
  for (const auto& r : received()) {
    if (r["method"] == "PUT")
      readiness.push_back(json::parse(r["body"].get<std::string>()));
  }
  // The rejection is published once, by the run that met it. The second run relies on it without
  // publishing again.
  ASSERT_EQ(readiness.size(), 1u);
  EXPECT_EQ(readiness[0],
            (json{{"status", "invalid"},
                  {"configured", true},
                  {"modelId", "gemini-3.8-flash"},
                  {"validatedAt", nullptr},
                  {"lastError", "Google rejected the Gemini API key."},
                  {"repairAction", "Validate a Gemini API key that can use Gemini 3.8 Flash."}}));
}

// Each run carries one defect in its record or source. All must end with a single failed update,
// and the fake must see no request from the whole test.
TEST_F(AnalysisRun, TheSourceIsCheckedBeforeAnythingLeavesTheMachine) {
  store_key();
  json upper = record("run-upper");
  upper["disclosure"]["sha256"] = digest::sha256_hex(kFile).value();
  // The digest still names the same bytes, only in capitals. The comparison is exact, so this
  // counts as a changed file. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (auto& c : upper["disclosure"]["sha256"].get_ref<std::string&>())
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The record describes 25 bytes and the route serves 26. The digest differs too, but the
  // expected message is the one about size, so the size is judged first.
  json longer = record("run-longer");
  json blank = record("run-blank");
  // Two spaces, so the field is present and not empty, yet must be treated as missing.
  blank["disclosure"]["providerMimeType"] = "  ";
  json renamed = record("run-renamed");
  // The content and both media types still say PDF; only the extension disagrees.
  renamed["disclosure"]["fileName"] = "brief.png";
  json expired = record("run-expired");
  json all = json::array();
  for (const auto& [rec, source] : std::vector<std::pair<json, std::string>>{
           {upper, kFile}, {longer, kFile + "!"}, {blank, kFile}, {renamed, kFile}}) {
    for (const auto& r : run_routes(rec, source))
      all.push_back(r);
  }
  // This refusal goes in ahead of the run's ordinary source route for the same path, because the
  // earlier route is the one served. Added after it, the refusal would never be used.
  all.push_back(route("GET", "/artifact-analysis/run-expired/source", 409,
                      {{"error", "analysis_consent_expired"}, {"message", "Consent expired."}}));
  for (const auto& r : run_routes(expired))
    all.push_back(r);
  routes(all);
  start_sidecar();
  auto& analysis = coordinator();
  struct Case {
    const char* run;
    const char* code;
    const char* message;
    const char* action;
  };
  const std::vector<Case> cases{
      {"run-upper", "analysis_source_changed",
       "The file changed after upload and was not sent to Gemini.",
       "Review the current file and upload it again."},
      {"run-longer", "analysis_source_changed", "The uploaded file size changed before analysis.",
       "Review the current file and upload it again."},
      {"run-blank", "analysis_source_invalid", "The analysis request is missing its media type.",
       "Retry processing the current file."},
      {"run-renamed", "analysis_media_invalid",
       "The uploaded file type did not match its content and was not sent to Gemini.",
       "Choose a supported file whose type matches its extension and try again."},
      {"run-expired", "analysis_consent_expired", "Consent expired.",
       "Upload the file again to request fresh analysis."},
  };
  for (const Case& c : cases) {
    // The log keeps growing across the cases, so each one is judged by the single update it adds.
    const auto before = updates().size();
    analysis.run_requested(c.run, *supervisor, *keys);
    const auto sent = updates();
    ASSERT_EQ(sent.size(), before + 1) << c.run;
    EXPECT_EQ(sent.back()["status"], "failed") << c.run;
    EXPECT_EQ(sent.back()["failureCode"], c.code) << c.run;
    // For the expired run this text is the agent service's own message passed on as it came, while
    // the repair action is supplied on the application's side.
    EXPECT_EQ(sent.back()["failureMessage"], c.message) << c.run;
    EXPECT_EQ(sent.back()["repairAction"], c.action) << c.run;
    // Null means that there was nothing to clean up, as opposed to a cleanup that succeeded or
    // failed.
    EXPECT_EQ(sent.back()["cleanupStatus"], nullptr) << c.run;
  }
  EXPECT_TRUE(fake.requests().empty()) << "nothing reached Google";
}

// No key is stored in this test, which lets it tell apart the checks that come before the key is
// looked at from those that come after.
TEST_F(AnalysisRun, EarlyEndsWriteTheirOwnOutcomeOrNothing) {
  json rec = record();
  json underscore = record("run_1");
  json owned_twice = record("run-2");
  // record() already names a parent task run. A second owner puts the run out of scope.
  owned_twice["parentPmThreadId"] = "thread-1";
  json all = run_routes(rec);
  for (const auto& r : run_routes(owned_twice))
    all.push_back(r);
  routes(all);
  start_sidecar();
  auto& analysis = coordinator();

  // No key: the file is never fetched.
  analysis.run_requested("run-1", *supervisor, *keys);
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0]["failureMessage"],
            "Add a Gemini API key before automatic gemini-3.8-flash processing.");
  EXPECT_EQ(updates()[0]["failureCode"], "gemini_key_unavailable");

  // Out of scope, an id with "_": nothing at all is written.
  analysis.run_requested("run-2", *supervisor, *keys);
  analysis.run_requested("run_1", *supervisor, *keys);
  EXPECT_EQ(updates().size(), 1u);
  // The run with two owners had to be read before it could be refused. The id with the underscore
  // was refused on its text alone, so no request was made for it.
  EXPECT_EQ(paths_of("GET"),
            (std::vector<std::string>{"/artifact-analysis/run-1", "/artifact-analysis/run-2"}));

  // A cancel that was set before the run began writes the early cancel only.
  auto cancellation = AnalysisCancellation::create();
  // The cancel wins over the missing key: no key is stored here, yet the update reports the
  // cancel.
  cancellation->cancel();
  // The record passes through text because the fixture's JSON type and the one read_record takes
  // are different libraries' types.
  auto parsed = contracts::read_record(caldermoss::json::Value::parse(rec.dump()));
  ASSERT_TRUE(parsed);
  // A canceled run still returns success, because its outcome was recorded. An error is for a run
  // whose record could not be changed, as in the next test.
  ASSERT_TRUE(analysis.run_authorized(*parsed, "Summarize", *supervisor, *keys, *cancellation));
  EXPECT_EQ(updates().back()["failureMessage"], "Automatic file analysis was canceled.");
  EXPECT_EQ(updates().back()["status"], "canceled");
}

TEST_F(AnalysisRun, ARefusedUploadStartLeavesTheRecordAsItWas) {
  store_key();
  json rec = record();
  json refused = run_routes(rec);
  // Element 1 is the PATCH route that run_routes put there. The agent service now answers the
  // first update with a conflict.
  refused[1] = route("PATCH", "/artifact-analysis/run-1", 409,
                     {{"error", "stale"}, {"message", "Stale run."}});
  routes(refused);
  start_sidecar();
  auto parsed = contracts::read_record(caldermoss::json::Value::parse(rec.dump()));
  ASSERT_TRUE(parsed);
  auto cancellation = AnalysisCancellation::create();
  // The message in the refusal comes back as the error, unchanged.
  EXPECT_EQ(
      coordinator().run_authorized(*parsed, "Summarize", *supervisor, *keys, *cancellation).error(),
      "Stale run.");
  // The refused update is in the log because the log holds what was sent. No failed status follows
  // it, since a run that was refused as stale is no longer this coordinator's to write.
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_TRUE(fake.requests().empty()) << "nothing was uploaded";
}

// No agent service is started; registration, cancellation and the gate work on the coordinator's
// memory alone.
TEST_F(AnalysisRun, RegistrationIsOnePerIdAndClosesWithTheGate) {
  auto& analysis = coordinator();
  auto first = analysis.register_run("run-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(analysis.register_run("run-1").error(),
            "This automatic analysis run is already active.");
  auto second = analysis.register_run("run-2");
  std::stop_source key_deletion;
  // The third run is tied to an outside stop token, so stopping the source cancels it without
  // naming its id. The second has no such tie and stays uncanceled until cancel_all.
  auto third = analysis.register_run("run-3", key_deletion.get_token());
  ASSERT_TRUE(second && third);
  EXPECT_FALSE(analysis.cancel("run-9"));
  EXPECT_FALSE((*second)->cancelled());
  key_deletion.request_stop();
  EXPECT_TRUE((*third)->cancelled());
  analysis.cancel_all();
  EXPECT_TRUE((*first)->cancelled() && (*second)->cancelled());
  // Canceling only tells a run to stop. The coordinator is idle once every run has also been
  // unregistered.
  EXPECT_FALSE(analysis.update_idle().value());
  for (const char* id : {"run-1", "run-2", "run-3"})
    analysis.unregister(id);
  EXPECT_TRUE(analysis.update_idle().value());
  // An id is blocked only while it is active and can be registered again afterwards.
  EXPECT_TRUE(analysis.register_run("run-1"));
  analysis.unregister("run-1");
  ASSERT_TRUE(analysis.gate()->close());
  EXPECT_EQ(analysis.register_run("run-4").error(), "Caldermoss is preparing to restart.");
}

// A provider's "not found" is proof of deletion only under the key that made the file. The stored
// key has revision 1, so run-1 matches and run-2, with revision 99, does not.
TEST_F(AnalysisRun, ACleanUpDeletesAFinishedRunsCopyUnderTheKeyItWasConsentedWith) {
  store_key();
  json failed = record("run-1");
  failed["status"] = "failed";
  failed["providerFileName"] = "files/gone";
  failed["cleanupStatus"] = "failed";
  // This copies the failed record, provider file name included, which is why the same name is
  // deleted twice below.
  json other_key = failed;
  other_key["runId"] = "run-2";
  other_key["disclosure"]["credentialRevision"] = 99;
  // This run has not finished and may still be using its copy, so the cleanup must neither delete
  // the file nor write an update.
  json processing = record("run-3");
  processing["status"] = "processing";
  processing["providerFileName"] = "files/busy";
  json all = json::array();
  for (const json& rec : {failed, other_key, processing}) {
    for (const auto& r : run_routes(rec))
      all.push_back(r);
  }
  routes(all);
  start_sidecar();
  auto& analysis = coordinator();
  analysis.cleanup_requested("run-1", *supervisor, *keys);
  analysis.cleanup_requested("run-2", *supervisor, *keys);
  analysis.cleanup_requested("run-3", *supervisor, *keys);
  // Google no longer knows either file: gone under the same key, not proven under another.
  EXPECT_EQ(fake.deleted(), (std::vector<std::string>{"files/gone", "files/gone"}));
  const auto sent = updates();
  // One update for each finished run. The cleanup keeps the run's own status and changes the
  // cleanup status.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["status"], "failed");
  EXPECT_EQ(sent[0]["cleanupStatus"], "succeeded");
  EXPECT_EQ(sent[1]["cleanupStatus"], "failed");
  EXPECT_EQ(sent[1]["failureCode"], nullptr);
}

TEST_F(AnalysisRun, TheReadinessAnswerFollowsTheCapabilitiesAndTheKey) {
  const json capabilities = {{"schemaVersion", 1},
                             {"provider", "gemini"},
                             {"modelId", "gemini-3.8-flash"},
                             {"modelLabel", "Gemini 3.8 Flash"},
                             {"maxFileBytes", 20971520},
                             {"formats", json::array({{{"modality", "pdf"},
                                                       {"extensions", {"pdf"}},
                                                       {"acceptedMimeTypes", {"application/pdf"}},
                                                       {"providerMimeType", "application/pdf"}}})}};
  routes(json::array({route("GET", "/artifact-analysis/capabilities", 200, capabilities)}));
  start_sidecar();
  // With no key stored, the answer is "missing" but still names the model, which it can take from
  // the capabilities alone.
  coordinator().readiness_requested(*supervisor, *keys);
  store_key();
  coordinator().readiness_requested(*supervisor, *keys);
  std::vector<json> sent;
  for (const auto& r : received()) {
    if (r["method"] == "PUT")
      sent.push_back(json::parse(r["body"].get<std::string>()));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["status"], "missing");
  EXPECT_EQ(sent[0]["configured"], false);
  EXPECT_EQ(sent[0]["modelId"], "gemini-3.8-flash");
  EXPECT_EQ(sent[1]["status"], "valid");
  EXPECT_EQ(sent[1]["configured"], true);

  // A format it cannot read makes the reply unreadable; one it reads but refuses, invalid.
  json later = capabilities;
  // The shape is still readable and only the version is not accepted, so this gives the message
  // about invalid capabilities and not the one about an unreadable reply.
  later["schemaVersion"] = 2;
  json unlabelled = capabilities;
  unlabelled.erase("modelLabel");
  for (const auto& [caps, text] : std::vector<std::pair<json, std::string>>{
           {later, "Local services returned invalid Gemini analysis capabilities."},
           {unlabelled,
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."}}) {
    // The script is replaced while the agent service keeps running, so each pass reads its own
    // capabilities.
    routes(json::array({route("GET", "/artifact-analysis/capabilities", 200, caps)}));
    EXPECT_EQ(native_events::read_capabilities(*supervisor).error(), text);
  }
}

}  // namespace
}  // namespace caldermoss::artifact_analysis::service
