// Image attempts and automatic analyses through the real application: the agent service's lines
// arrive on its stdout, the keys are saved over the window bridge, and OpenAI and Gemini are the
// local fakes named by the endpoint override.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "provider_fakes/provider_fakes.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss {
namespace {

using app_harness::Bridge;
using app_harness::Child;
using app_harness::Sandbox;
using nlohmann::json;

// Both keys are searched for as whole strings at the end of the test, so they must stay
// distinctive enough not to turn up in a file by chance.
const std::string kOpenAiKey = std::string("sk") + "-e2e-image-key-0123456789";
const std::string kGeminiKey = "AIza" + std::string("E2eAnalysisKey-0123456789");
const std::string kAttempt = "0000aaaa-1111-bbbb-2222-cccc3333dddd";
// The source route serves these bytes, and the size and hash in analysis_record() are computed
// from them, so the text can be changed in this one place.
const std::string kDocument = "%PDF-1.7 the approved document";

// Starts the application against two local fakes and an agent service that is scripted through
// files: routes.json holds its replies and events.jsonl the lines it emits. A test appends an
// event with line(), the application reacts with requests, and updates() reads those back from the
// sandbox.
class ImagesAndAnalysisInApp : public app_harness::AgentServiceTest {
 protected:
  void SetUp() override {
    AgentServiceTest::SetUp();
    openai.https().reply("GET", "/v1/models", 200, "{}");
    gemini.https().reply("GET", "/v1beta/models?pageSize=1", 200, "{}");
    gemini.https().reply(
        "GET", "/v1beta/models/gemini-3.8-flash", 200,
        R"({"name":"models/gemini-3.8-flash","supportedGenerationMethods":["generateContent"]})");
    // Each fake has its own authority file but the endpoint override names a single caFile, so the
    // two PEM texts are joined into one.
    test_support::write_file(
        box.root() / "authorities.pem",
        test_support::read_file(openai.ca_file()) + test_support::read_file(gemini.ca_file()));
    test_support::write_file(box.root() / "endpoints.json",
                             json{{"openai", openai.base_url()},
                                  {"gemini", gemini.base_url()},
                                  {"caFile", (box.root() / "authorities.pem").string()}}
                                 .dump());
    // Cuts the generation deadline to 1.5 seconds, so the stalled run in the test fails soon
    // enough to wait for.
    test_support::write_file(box.root() / "timings.json",
                             json{{"generateMs", 1500}, {"pollMs", 10}}.dump());
    write_routes();
    // The file exists and is empty before the application starts, so the first event is one the
    // test wrote.
    test_support::write_file(box.root() / "events.jsonl", "");
    child.emplace(
        std::vector<std::string>{},
        box.env(true,
                {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + (box.root() / "endpoints.json").string(),
                 "CALDERMOSS_TEST_NATIVE_TIMINGS=" + (box.root() / "timings.json").string(),
                 "DEV_SIDECAR_ROUTES=" + (box.root() / "routes.json").string(),
                 "DEV_SIDECAR_EVENTS=" + (box.root() / "events.jsonl").string(),
                 "DEV_SIDECAR_IMAGE_STAGING=" + staging().string()}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    // Tests begin only once this wait is over, so their events do not race with the start of the
    // agent service.
    app_harness::wait_healthy(*bridge);
  }

  std::filesystem::path staging() const { return box.root() / "staging"; }

  static json route(std::string method, std::string path, int status, json body) {
    return test_support::scripted_route(std::move(method), std::move(path), status,
                                        std::move(body));
  }
  // Size and hash describe the document the source route returns, which lets the checked download
  // succeed. The one-letter values fill fields that the test does not look at.
  static json analysis_record(const std::string& run) {
    return json{{"runId", run},
                {"provider", "gemini"},
                {"model", "gemini-3.8-flash"},
                {"status", "requested"},
                {"parentTaskRunId", "task-1"},
                {"authorizationSource", "automatic_stored_key"},
                {"disclosure",
                 {{"provider", "gemini"},
                  {"fileName", "brief.pdf"},
                  {"mimeType", "application/pdf"},
                  {"providerMimeType", "application/pdf"},
                  {"byteSize", kDocument.size()},
                  {"sha256", digest::sha256_hex(kDocument).value()},
                  {"purpose", "Summarize the brief."},
                  {"costNotice", "c"},
                  {"providerRetention", "p"},
                  {"localRetention", "l"}}},
                {"consentedAt", "t"},
                {"createdAt", "t"},
                {"updatedAt", "t"}};
  }
  void write_routes() {
    // The event line carries just the attempt id; prompt, model and size reach the application
    // through the reply to this claim. The capabilities allow 20971520 bytes (20 MiB), far above
    // the 30 bytes of kDocument.
    json routes = json::array({route("POST", "/image-generation/native/" + kAttempt + "/claim", 200,
                                     {{"attemptId", kAttempt},
                                      {"provider", "openai"},
                                      {"model", "gpt-image-2.6-sunburst"},
                                      {"prompt", "A lighthouse at dusk"},
                                      {"size", "auto"},
                                      {"background", "auto"},
                                      {"references", json::array()}}),
                               route("GET", "/artifact-analysis/capabilities", 200,
                                     {{"schemaVersion", 1},
                                      {"provider", "gemini"},
                                      {"modelId", "gemini-3.8-flash"},
                                      {"modelLabel", "Gemini 3.8 Flash"},
                                      {"maxFileBytes", 20971520},
                                      {"formats",
                                       {{{"modality", "pdf"},
                                         {"extensions", {"pdf"}},
                                         {"acceptedMimeTypes", {"application/pdf"}},
                                         {"providerMimeType", "application/pdf"}}}}})});
    for (const std::string run : {"run-1", "run-2"}) {
      const std::string path = "/artifact-analysis/" + run;
      routes.push_back(route("GET", path, 200, analysis_record(run)));
      // The reply to an update is the same unchanged record, still "requested". Progress therefore
      // has to be read from the request bodies, as updates() does.
      routes.push_back(route("PATCH", path, 200, analysis_record(run)));
      // Built by hand because the reply is a raw PDF body with its own content type, not the JSON
      // body that route() takes.
      routes.push_back(json{{"method", "GET"},
                            {"path", path + "/source"},
                            {"status", 200},
                            {"raw", kDocument},
                            {"contentType", "application/pdf"}});
    }
    app_harness::write_file_atomically(box.root() / "routes.json", routes.dump());
  }
  // dump() without an indent puts no line break in the text, so one event is exactly one line. The
  // stream closes on return, which flushes the line to the file.
  void line(const json& event) {
    std::ofstream out(box.root() / "events.jsonl", std::ios::app);
    out << event.dump() << "\n";
  }
  // Returns the bodies sent for one run in the order of the recorded requests, which is what lets
  // the test check the sequence of statuses. The body is recorded as a string and so is parsed a
  // second time.
  std::vector<json> updates(const std::string& run) {
    std::vector<json> out;
    for (const auto& r : box.requests()) {
      if (r.value("method", "") == "PATCH" && r.value("path", "") == "/artifact-analysis/" + run)
        out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  // Members are destroyed from the bottom up, so the bridge and the application go before the
  // sandbox and the fakes they use.
  test_support::OpenAiImagesFake openai;
  test_support::GeminiFake gemini;
  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(ImagesAndAnalysisInApp, AnImageAttemptAndTwoAnalysesRunFromTheAgentServicesLines) {
  // Both keys are stored before the first event, because the image attempt and the analyses run on
  // stored keys and nobody is asked for one later.
  ASSERT_EQ(
      bridge->call("save_provider_api_key", {{"provider", "openai"}, {"apiKey", kOpenAiKey}})["ok"],
      true);
  json saved = bridge->call("save_gemini_api_key", {{"apiKey", kGeminiKey}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();

  // The image attempt: claimed, sent to OpenAI, its result staged owner-only by the agent service.
  line({{"type", "image.generation.requested"}, {"attemptId", kAttempt}});
  const auto staged = staging() / (kAttempt + ".image");
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(staged); }))
      << child->stderr_text();
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::read_file(staged), test_support::tiny_png());
  // This looks at the last request, so it also shows that no other call to the OpenAI fake had
  // followed the generation by then.
  ASSERT_EQ(openai.requests().back().target, "/v1/images/generations");

  // An analysis: the checked download, the upload resumed after a cut chunk, generation, and
  // the updates in their order.
  gemini.cut_chunk(1);
  line({{"type", "artifact.analysis.requested"}, {"runId", "run-1"}});
  // Three updates make a complete run: uploading, processing and a final status. Waiting for the
  // third means the checks below read a finished sequence.
  ASSERT_TRUE(test_support::eventually([&] { return updates("run-1").size() == 3; }));
  const auto first = updates("run-1");
  EXPECT_EQ(first[0]["status"], "uploading");
  EXPECT_EQ(first[1]["status"], "processing");
  EXPECT_EQ(first[2]["status"], "succeeded");
  EXPECT_EQ(first[2]["resultText"], "A one-page summary.");
  // The cleanup result travels in the same update as the summary, so the cleanup has ended before
  // the run is reported as succeeded.
  EXPECT_EQ(first[2]["cleanupStatus"], "succeeded");

  // A generation that never answers ends at its (shortened) deadline.
  gemini.generate_stalls();
  line({{"type", "artifact.analysis.requested"}, {"runId", "run-2"}});
  // The stalled run also sends three updates, the last one after the 1.5 second deadline has
  // passed.
  ASSERT_TRUE(test_support::eventually([&] { return updates("run-2").size() == 3; }));
  const auto second = updates("run-2");
  EXPECT_EQ(second[2]["status"], "failed");
  EXPECT_EQ(second[2]["failureCode"], "gemini_timeout");
  EXPECT_EQ(second[2]["failureMessage"], "The Gemini request timed out.");
  // A timeout does not skip the cleanup: it is still carried out and reported with the failure.
  EXPECT_EQ(second[2]["cleanupStatus"], "succeeded");

  // The application is stopped before the search, so its log and files no longer change while they
  // are read.
  app_harness::stop_cleanly(*child);
  // No key in any file, log, page payload or error text.
  std::vector<std::string> texts{child->stderr_text()};
  for (const auto& l : bridge->lines())
    texts.push_back(l);
  // The whole sandbox is searched, so the route, event and request files are covered along with
  // the application's own data.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
    if (entry.is_regular_file() && entry.path().extension() != ".sock")
      texts.push_back(test_support::read_file(entry.path()));
  }
  // The comparison is on the position found, so a failure prints a number and a short message
  // rather than the text that holds the key.
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kOpenAiKey), std::string::npos) << "the OpenAI key leaked";
    EXPECT_EQ(text.find(kGeminiKey), std::string::npos) << "the Gemini key leaked";
  }
  // Ends the child here, while the bridge and the sandbox still exist; left to the destructors,
  // the bridge would go first.
  child.reset();
}

}  // namespace
}  // namespace caldermoss
