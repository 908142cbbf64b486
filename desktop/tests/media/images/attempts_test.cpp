// Image attempts from their claim to their one result post, with a real supervisor running the
// development agent service, keys in a temporary vault and the OpenAI and Gemini fakes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "media/images/coordinator/coordinator.hpp"
#include "provider_fakes/provider_fakes.hpp"
#include "providers/keys/service/vault_requests.hpp"

namespace caldermoss::image_generation::coordinator {
namespace {

using nlohmann::json;

// Runs whole image attempts against scripted routes and the two provider fakes, then judges them
// by the posts the agent service got and the requests the fakes saw. A test sets routes, starts
// the sidecar, builds a coordinator and calls run, which returns when the attempt has ended, so
// the checks can follow at once. Both key services and the saving of keys share one vault under
// the temporary directory. The record of received requests grows over the runs of a test, so
// repeated runs with one id look at the last post or count from a mark.
const std::string kOpenAiKey = "sk-image-attempt-test-000001";
const std::string kGeminiKey = "AIzaImageAttemptTestKey-0001";
const std::string kId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// A second id lets one test run two attempts and tell their posts apart, since posted filters on
// the id in the path.
const std::string kOther = "11111111-2222-3333-4444-555555555555";

// Members are built in the order they are declared: the base's dir must exist before the vault is
// opened in it, and the vault before the key services that take it.
class ImageAttempts : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // One authority file trusted for both fakes.
    test_support::write_file(
        dir.path() / "authorities.pem",
        test_support::read_file(openai.ca_file()) + test_support::read_file(gemini.ca_file()));
    // Only the OpenAI key is saved here. Gemini tests save theirs first, and the readiness test
    // relies on Gemini having none. A failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(provider_keys::vault_requests::save(vault, "openai",
                                                    secret::SecretString::copy_of(kOpenAiKey)));
  }

  // Replaces whatever made held, which destroys the earlier coordinator, so a reference from one
  // call must not be used after the next. The adjust callback runs after the defaults are set and
  // can therefore override them, as the unreachable host case does.
  ImageGenerationCoordinator& coordinator(
      CoordinatorSettings settings = {},
      const std::function<void(client::ClientSettings&)>& adjust = {}) {
    client::ClientSettings client;
    client.openai_host = openai.base_url();
    client.gemini_host = gemini.base_url();
    client.http.extra_ca_file = dir.path() / "authorities.pem";
    // The client gets the coordinator's clock, so a ManualClock put in the settings governs both.
    client.clock = settings.clock;
    client.poll = std::chrono::milliseconds(1);
    if (adjust)
      adjust(client);
    made = std::make_unique<ImageGenerationCoordinator>(NativeImageClient(client), settings);
    return *made;
  }
  // Needs a call to coordinator() first, because made starts out null. A failed image still
  // returns success here and shows as a failureCode in the result post; an error value means the
  // run was turned away.
  std::expected<void, std::string> run(std::string_view id = kId) {
    return made->run(id, *supervisor, *keys, *gemini_keys, runtime);
  }

  // The baseline that tests change one member at a time. It has a size with both sides given, so
  // the sent body can be checked for "1024x1536".
  static json openai_request(std::string id = kId) {
    return json{{"attemptId", id},
                {"provider", "openai"},
                {"model", "gpt-image-2.6-flare"},
                {"prompt", "A lighthouse at dusk"},
                {"size", {{"width", 1024}, {"height", 1536}}},
                {"background", "auto"},
                {"references", json::array()}};
  }
  // Built from the OpenAI request, so a member added there reaches both providers.
  static json nano_request(std::string id = kId) {
    json j = openai_request(std::move(id));
    j["provider"] = "gemini";
    j["model"] = "gemini-nano-banana-3";
    j["size"] = "auto";
    return j;
  }
  // The route is made from id and not from the request's attemptId, so the two can be made to
  // disagree: claim(openai_request(kOther)) answers the claim of kId with a request that names
  // kOther.
  json claim(const json& request, int delay_ms = 0, std::string id = kId) const {
    json r = route("POST", "/image-generation/native/" + id + "/claim", 200, request);
    // The delay keeps a claim open; tests use 10000 ms to cancel or time out an attempt while it
    // still waits for the reply.
    if (delay_ms > 0)
      r["delayMs"] = delay_ms;
    return r;
  }

  // The bodies posted to one of the attempt's routes ("phase", "result", ...), in order.
  std::vector<json> posted(std::string_view what, const std::string& id = kId) {
    // Paths are compared whole, so "file" would not find a post to file/1. A body that is not JSON
    // becomes a discarded value instead of throwing, and then fails the comparison in the test.
    std::vector<json> out;
    for (const auto& r : received()) {
      if (r["path"] == "/image-generation/native/" + id + "/" + std::string(what))
        out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
    }
    return out;
  }

  test_support::OpenAiImagesFake openai;
  test_support::GeminiFake gemini;
  // A key saved in a test body, after the services below were made, is still found by them,
  // because all of them work on this vault.
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  std::shared_ptr<provider_keys::ProviderKeyService> keys =
      provider_keys::ProviderKeyService::with_vault(vault, provider_keys::endpoints::built_in());
  std::shared_ptr<provider_keys::gemini::GeminiKeyService> gemini_keys =
      provider_keys::gemini::GeminiKeyService::with_vault(vault,
                                                          provider_keys::endpoints::built_in());
  // Declared last and so destroyed first, while the key services and the fakes its client points
  // at still exist.
  std::unique_ptr<ImageGenerationCoordinator> made;
};

// No reply is set on the fake, so its default answer supplies the tiny PNG and the 30 total tokens
// that the second phase and the result have to carry.
TEST_F(ImageAttempts, AGenerationGoesFromClaimThroughBothPhasesToOneResult) {
  routes(json::array({claim(openai_request())}));
  start_sidecar();
  auto& images = coordinator();
  ASSERT_TRUE(run());

  // Comparing the full list also proves that there was no third phase and no second result.
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{"/image-generation/native/" + kId + "/claim",
                                      "/image-generation/native/" + kId + "/phase",
                                      "/image-generation/native/" + kId + "/phase",
                                      "/image-generation/native/" + kId + "/result"}));
  const auto phases = posted("phase");
  EXPECT_EQ(phases[0], (json{{"phase", "submission_started"}}));
  EXPECT_EQ(phases[1]["usage"]["total_tokens"], 30);
  EXPECT_EQ(posted("result"),
            (std::vector<json>{{{"image", test_support::base64(test_support::tiny_png())}}}));

  const auto sent = openai.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/images/generations");
  EXPECT_EQ(sent[0].headers.find("Authorization")->second, "Bearer " + kOpenAiKey);
  // Whole-body equality: n, quality and output_format are not in the claim and are filled in on
  // the way, and nothing further may be added.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"model", "gpt-image-2.6-flare"},
                                             {"prompt", "A lighthouse at dusk"},
                                             {"n", 1},
                                             {"size", "1024x1536"},
                                             {"quality", "auto"},
                                             {"output_format", "png"},
                                             {"background", "auto"}}));
  // Searches each recorded request as a whole, not just its body.
  for (const auto& r : received())
    EXPECT_EQ(r.dump().find(kOpenAiKey), std::string::npos) << "the key reached the agent service";
  // The attempt has given its place back by the time run returns.
  EXPECT_TRUE(images.update_idle().value());
}

TEST_F(ImageAttempts, AnEditsPromptCannotAddFormFields) {
  json request = openai_request();
  // A reference turns the call from /v1/images/generations into /v1/images/edits, which takes a
  // multipart form. The extra braces make this an array of one object; with one pair fewer it
  // would be read as the object itself.
  request["references"] = {
      {{"data", test_support::base64(test_support::tiny_png())}, {"mimeType", "image/png"}}};
  // What a boundary named after the attempt would have let through.
  request["prompt"] = "x\r\n--forvale-image-" + kId +
                      "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nother";
  routes(json::array({claim(request)}));
  start_sidecar();
  coordinator();
  ASSERT_TRUE(run());
  ASSERT_EQ(openai.requests().size(), 1u);
  const auto edit = openai.requests()[0];
  EXPECT_EQ(edit.target, "/v1/images/edits");
  const std::string type = edit.headers.find("Content-Type")->second;
  // Skips the 9 characters of "boundary=" and takes the rest, which works while the boundary is
  // the last parameter and has no quotes.
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  EXPECT_EQ(boundary.find(kId), std::string::npos);
  // As the server parses the form: one model, and the prompt whole.
  EXPECT_EQ(edit.form_fields.count("model"), 1u);
  EXPECT_EQ(edit.form_fields.find("model")->second, "gpt-image-2.6-flare");
  EXPECT_EQ(edit.form_fields.find("prompt")->second, request["prompt"].get<std::string>());
  EXPECT_EQ(edit.form_fields.count("image[]"), 1u);
  EXPECT_EQ(posted("result").at(0).contains("image"), true);
}

TEST_F(ImageAttempts, ClaimsThatDoNotFitEndBeforeAnyKeyOrProvider) {
  json other = openai_request(kOther);
  json stale = openai_request();
  // The refusal below is image_not_submitted and not image_input_invalid, so "07" gets past the
  // check of the request's form and is turned down after it.
  stale["expectedCredentialRevision"] = "07";
  json bad_model = nano_request(kOther);
  bad_model["model"] = "../x";
  routes(json::array({claim(other)}));
  start_sidecar();
  coordinator();
  ASSERT_TRUE(run());
  // kId ran before kOther's request was noticed, and the refusal is posted under the id that was
  // run, not the one the claim named.
  EXPECT_EQ(posted("result").back(), (json{{"failureCode", "image_scope_unavailable"}}));
  routes(json::array({claim(stale)}));
  ASSERT_TRUE(run());
  EXPECT_EQ(posted("result").back(), (json{{"failureCode", "image_not_submitted"}}));
  // Route, run and attemptId all say kOther here, which leaves the model as the only thing wrong.
  routes(json::array({claim(bad_model, 0, kOther)}));
  ASSERT_TRUE(run(kOther));
  EXPECT_EQ(posted("result", kOther).back(), (json{{"failureCode", "image_input_invalid"}}));
  EXPECT_TRUE(openai.requests().empty());
  EXPECT_TRUE(gemini.requests().empty()) << "a model id never reaches the fake at all";
  EXPECT_TRUE(posted("phase").empty());
}

TEST_F(ImageAttempts, CancelsWinTheRaceAndAreKeptWhenTheyComeEarly) {
  routes(json::array({claim(openai_request(), 10'000)}));
  start_sidecar();
  auto& images = coordinator();
  // The jthread joins when it goes out of scope, so it cannot outlive the locals it captured by
  // reference, even if an assertion returns early.
  std::jthread canceler([&] {
    // The claim request on record shows that the attempt is already running, so this cancel meets
    // it in the middle of its wait.
    test_support::eventually([&] { return !requested_paths().empty(); });
    images.cancel(kId);
  });
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run());
  // The claim reply takes 10 s, so ending within 8 s shows that run did not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8))
      << "the claim was abandoned";
  EXPECT_EQ(posted("result"), (std::vector<json>{{{"failureCode", "image_canceled"}}}));
  EXPECT_TRUE(posted("phase").empty());

  // A cancel before the attempt registered still stops it.
  routes(json::array({claim(openai_request(kOther))}));
  // Nothing runs under kOther yet, so the cancel has to be remembered until the run on the next
  // line.
  images.cancel(kOther);
  ASSERT_TRUE(run(kOther));
  EXPECT_EQ(posted("result", kOther), (std::vector<json>{{{"failureCode", "image_canceled"}}}));
  EXPECT_TRUE(openai.requests().empty());
}

TEST_F(ImageAttempts, TheTimeOutTellsWhetherTheProviderMayHaveTheRequest) {
  async_runtime::ManualClock clock;
  CoordinatorSettings settings;
  settings.clock = &clock;
  // The first claim is held open and the second is answered at once, so the two time outs fall on
  // either side of the submission.
  routes(json::array({claim(openai_request(), 10'000), claim(openai_request(kOther), 0, kOther)}));
  start_sidecar();
  auto& images = coordinator(settings);
  {
    // The block joins this thread before the next one starts, so the clock has one mover at a
    // time.
    std::jthread mover([&] {
      test_support::eventually([&] { return !requested_paths().empty(); });
      // Advancing before the attempt waits on the clock could leave it waiting with no later
      // advance to wake it.
      clock.wait_for_waiters(1);
      clock.advance(std::chrono::seconds(451));
    });
    ASSERT_TRUE(run());
    EXPECT_EQ(posted("result"), (std::vector<json>{{{"failureCode", "image_not_submitted"}}}));
  }
  // The fake takes the request but answers after 10 real seconds, so the advanced clock ends the
  // attempt first.
  openai.reply(200, "{}", std::chrono::seconds(10));
  {
    std::jthread mover([&] {
      // The provider has the request, so its submission was accepted before.
      test_support::eventually([&] { return !openai.requests().empty(); });
      clock.wait_for_waiters(1);
      clock.advance(std::chrono::seconds(451));
    });
    ASSERT_TRUE(run(kOther));
    // The request had reached the provider, so an image may exist. The code has to leave that
    // open, where the first block could say that nothing was submitted.
    EXPECT_EQ(posted("result", kOther),
              (std::vector<json>{{{"failureCode", "image_outcome_unknown"}}}));
  }
  EXPECT_TRUE(images.update_idle().value());
}

TEST_F(ImageAttempts, OneRunPerIdNoneAfterTheGateClosesAndABoundOnWorkingAttempts) {
  CoordinatorSettings settings;
  // With one place, the second attempt may not even claim before the first has posted its result.
  settings.max_working = 1;
  openai.reply(
      200, json{{"data", {{{"b64_json", test_support::base64(test_support::tiny_png())}}}}}.dump());
  // The image requests are answered only once the test has acted beside the first attempt, which
  // is then surely still working, however slow the machine.
  struct Held {
    std::mutex mutex;
    std::condition_variable let_go;
    bool go = false;
    // The flag changes under the mutex, so a waiter that has tested it but not yet gone to sleep
    // cannot miss the notification.
    void release() {
      {
        const std::lock_guard lock(mutex);
        go = true;
      }
      let_go.notify_all();
    }
  };
  // The handler takes its own share, because the fake is a member of the fixture and outlives this
  // test body.
  const auto held = std::make_shared<Held>();
  openai.https().handle([held](const auto&, auto&) {
    std::unique_lock lock(held->mutex);
    // Once go is set, later requests pass without waiting, which the second attempt needs. The 120
    // s bound keeps a failed test from hanging for good.
    held->let_go.wait_for(lock, std::chrono::seconds(120), [&] { return held->go; });
    // Returning false leaves the answer to the reply set above.
    return false;
  });
  // Used as a scope guard: its deleter calls release and frees nothing, since held owns the
  // object. An assertion that returns early thus lets the handler go at once, and after a normal
  // release a second one changes nothing.
  const std::unique_ptr<Held, void (*)(Held*)> released(held.get(), [](Held* h) { h->release(); });
  routes(json::array({claim(openai_request()), claim(openai_request(kOther), 0, kOther)}));
  start_sidecar();
  auto& images = coordinator(settings);
  auto first = runtime->spawn([&] { return run(); });
  ASSERT_TRUE(test_support::eventually([&] { return !openai.requests().empty(); },
                                       std::chrono::seconds(60)));
  EXPECT_FALSE(images.update_idle().value());
  // Turned away while the first run with this id still works. It posts nothing, as the single
  // result for kId shows below.
  EXPECT_EQ(run().error(), "Image attempt already active.");
  auto second = runtime->spawn([&] { return run(kOther); });
  held->release();
  ASSERT_TRUE(first.join());
  ASSERT_TRUE(second.join());
  const auto paths = requested_paths();
  // A path that is missing gives paths.size(), so a missing result for the first attempt would
  // fail the comparison.
  const auto at = [&](const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) - paths.begin();
  };
  EXPECT_LT(at("/image-generation/native/" + kId + "/result"),
            at("/image-generation/native/" + kOther + "/claim"))
      << "the second attempt waited for the first one's place";
  EXPECT_EQ(posted("result").size(), 1u);

  const auto before = received().size();
  ASSERT_TRUE(images.gate()->close());
  EXPECT_EQ(run().error(), "Caldermoss is preparing to restart.");
  // The gate is closed by now, yet the error is about the id, so the id is judged first.
  EXPECT_EQ(images.run("not-an-attempt", *supervisor, *keys, *gemini_keys, runtime).error(),
            "Invalid image attempt.");
  EXPECT_EQ(received().size(), before);
}

TEST_F(ImageAttempts, AFileSetIsUploadedFileByFileAndCutShortWhenAnUploadFails) {
  ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                  secret::SecretString::copy_of(kGeminiKey)));
  const std::string png = test_support::base64(test_support::tiny_png());
  json content = json::array();
  for (int i = 0; i < 3; ++i)
    content.push_back({{"type", "image"}, {"data", png}});
  content.push_back({{"type", "text"}, {"text", "three lighthouses"}});
  gemini.interaction_reply(200, json{{"id", "int-7"},
                                     {"status", "completed"},
                                     {"steps", {{{"type", "model_output"}, {"content", content}}}}}
                                    .dump());
  json request = nano_request();
  request["gemini"] = {{"includeText", true}, {"store", true}};
  // Only file/1 is scripted to fail, so the first of the three images is stored and the set ends
  // there.
  routes(json::array({claim(request), route("POST", "/image-generation/native/" + kId + "/file/1",
                                            500, {{"error", "full"}, {"message", "No room."}})}));
  start_sidecar();
  coordinator();
  ASSERT_TRUE(run());
  // Images 1 and 2 drop out of files and content alike, while the text stays. The shortened result
  // carries no interaction id, though storing was asked for and the reply names int-7.
  EXPECT_EQ(posted("result"),
            (std::vector<json>{{{"files", {{{"mimeType", "image/png"}, {"sourceIndex", 0}}}},
                                {"incomplete", true},
                                {"content",
                                 {{{"type", "image"}, {"fileIndex", 0}},
                                  {{"type", "text"}, {"text", "three lighthouses"}}}}}}));
  const auto interaction = gemini.requests().back();
  EXPECT_EQ(interaction.target, "/v1beta/interactions");
  EXPECT_EQ(interaction.headers.find("x-goog-api-key")->second, kGeminiKey);
  EXPECT_EQ(interaction.headers.find("Api-Revision")->second, "2026-05-20");
}

TEST_F(ImageAttempts, StagedReferencesGoThroughTheFilesApiAndAreDeletedAfterwards) {
  ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                  secret::SecretString::copy_of(kGeminiKey)));
  const std::string bytes = "staged reference bytes";
  json request = nano_request();
  // Empty data with a stagedIndex means that the bytes are fetched from the service's reference
  // route; byteSize has to match what comes back.
  request["references"] = {
      {{"data", ""}, {"mimeType", "image/png"}, {"stagedIndex", 0}, {"byteSize", bytes.size()}}};
  routes(json::array(
      {claim(request), json{{"method", "GET"},
                            {"path", "/image-generation/native/" + kId + "/reference/0"},
                            {"status", 200},
                            {"raw", bytes},
                            {"contentType", "application/octet-stream"}}}));
  start_sidecar();
  coordinator();
  ASSERT_TRUE(run());
  ASSERT_EQ(posted("result").size(), 1u);
  EXPECT_TRUE(posted("result")[0].contains("files")) << posted("result")[0].dump();
  const auto requests = gemini.requests();
  // Searched by target, because the upload of the reference comes before the interaction in the
  // list.
  const auto interaction = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.target == "/v1beta/interactions";
  });
  ASSERT_NE(interaction, requests.end());
  EXPECT_NE(interaction->body.find(gemini.base_url() + "/v1beta/files/f1"), std::string::npos);
  // Polled, since the deletion may finish after run has returned.
  EXPECT_TRUE(test_support::eventually(
      [&] { return gemini.deleted() == std::vector<std::string>{"files/f1"}; }));
  EXPECT_EQ(gemini.files().size(), 0u);
}

TEST_F(ImageAttempts, AStagedReferenceOfTheWrongLengthIsRefusedAndLeavesNoFile) {
  ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                  secret::SecretString::copy_of(kGeminiKey)));
  json request = nano_request();
  // Four bytes are announced and "12345" delivers five.
  request["references"] = {
      {{"data", ""}, {"mimeType", "image/png"}, {"stagedIndex", 0}, {"byteSize", 4}}};
  routes(json::array(
      {claim(request), json{{"method", "GET"},
                            {"path", "/image-generation/native/" + kId + "/reference/0"},
                            {"status", 200},
                            {"raw", "12345"}}}));
  start_sidecar();
  coordinator();
  ASSERT_TRUE(run());
  EXPECT_EQ(posted("result"), (std::vector<json>{{{"failureCode", "image_reference_invalid"}}}));
  // The length is judged before anything goes to Gemini, so there is no uploaded file to clean up.
  EXPECT_TRUE(gemini.requests().empty());
}

TEST_F(ImageAttempts, RepliesAreReadUnderTheirCapAndJudgedByStatusAndTransport) {
  routes(json::array({claim(openai_request())}));
  start_sidecar();
  // Runs one attempt with a 64-byte cap and returns its result and its own phases. All attempts
  // share kId and one scripted claim, so the phases are cut from the count taken before the run.
  const auto attempt = [&](int status, std::string body,
                           const std::function<void(client::ClientSettings&)>& adjust = {}) {
    openai.reply(status, std::move(body));
    coordinator({}, [&](client::ClientSettings& c) {
      c.reply_cap = 64;
      if (adjust)
        adjust(c);
    });
    const auto before = posted("phase").size();
    EXPECT_TRUE(run());
    const auto phases = posted("phase");
    std::vector<json> added(phases.begin() + static_cast<std::ptrdiff_t>(before), phases.end());
    return std::pair{posted("result").back(), added};
  };
  const json submitted = {{"phase", "submission_started"}};
  const json received_phase = {{"phase", "response_received"}};

  // One byte over the cap: the status still earns the reception phase, but the body is not
  // accepted.
  auto [too_large, phases] = attempt(200, std::string(65, ' '));
  EXPECT_EQ(too_large, (json{{"failureCode", "image_output_invalid"}}));
  EXPECT_EQ(phases, (std::vector<json>{submitted, received_phase}));
  auto [refusal_too_large, refusal_phases] = attempt(500, std::string(65, ' '));
  EXPECT_EQ(refusal_too_large, (json{{"failureCode", "image_output_invalid"}}));
  EXPECT_EQ(refusal_phases, (std::vector<json>{submitted})) << "no reception phase for it";
  // 2 + 62 = 64 bytes, exactly the cap, which is still allowed.
  auto [exact, exact_phases] = attempt(200, "{}" + std::string(62, ' '));
  EXPECT_EQ(exact, (json{{"failureCode", "image_output_invalid"}})) << "read whole, but no image";
  EXPECT_EQ(exact_phases.size(), 2u);
  // The page is within the cap but is not JSON, so the 400 is put down to the provider and not to
  // the request.
  auto [html, html_phases] = attempt(400, "<html>no</html>");
  EXPECT_EQ(html, (json{{"failureCode", "image_provider_unavailable"}}));
  EXPECT_EQ(html_phases, (std::vector<json>{submitted, received_phase}));
  // The connection is refused, so the request cannot have arrived and the outcome is known, though
  // submission_started had already been posted.
  auto [unreachable, unreachable_phases] = attempt(200, "{}", [](client::ClientSettings& c) {
    c.openai_host = "https://127.0.0.1:" + std::to_string(test_support::closed_port());
  });
  EXPECT_EQ(unreachable, (json{{"failureCode", "image_provider_unavailable"}}));
  EXPECT_EQ(unreachable_phases, (std::vector<json>{submitted}));
  // A provider that takes the request and never answers.
  openai.reply(200, "{}", std::chrono::seconds(5));
  // The request was sent and 300 ms pass before the 5 s answer, so the attempt cannot tell whether
  // an image was made.
  coordinator({},
              [](client::ClientSettings& c) { c.request_limit = std::chrono::milliseconds(300); });
  ASSERT_TRUE(run());
  EXPECT_EQ(posted("result").back(), (json{{"failureCode", "image_outcome_unknown"}}));
}

TEST_F(ImageAttempts, ReadinessTellsEachKeysStateAndNoKey) {
  start_sidecar();
  // A static call, so this test needs no coordinator().
  ImageGenerationCoordinator::answer_readiness(*supervisor, *keys, *gemini_keys);
  std::vector<json> sent;
  for (const auto& r : received()) {
    if (r["method"] == "PUT")
      sent.push_back(json::parse(r["body"].get<std::string>()));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["readiness"][0]["provider"], "openai");
  EXPECT_EQ(sent[0]["readiness"][0]["status"], "available");
  // Equality on the whole record shows that a missing key brings no revision and no failure code.
  EXPECT_EQ(sent[0]["readiness"][1], (json{{"checkedAt", nullptr},
                                           {"configured", false},
                                           {"message", nullptr},
                                           {"provider", "gemini"},
                                           {"status", "missing"}}));
  EXPECT_EQ(sent[0].dump().find(kOpenAiKey), std::string::npos);
}

}  // namespace
}  // namespace caldermoss::image_generation::coordinator
