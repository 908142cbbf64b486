// The page's media commands as it calls them, forwarding to the development agent service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "media/generation/media_generation.hpp"
#include "media/generation/native_events/native_events.hpp"

namespace caldermoss::media_generation {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The defaults form a record that validate() accepts. Video is switched off here, yet its model
// and resolution are still checked: the refused video cases below leave enabled at false.
ordered_json settings(std::string music_model = "lyria-3.5",
                      std::string video_model = "veo-3.1-generate-preview",
                      std::string resolution = "720p") {
  return {{"music", {{"enabled", true}, {"model", music_model}, {"outputFormat", "mp3"}}},
          {"video",
           {{"enabled", false},
            {"model", video_model},
            {"resolution", resolution},
            {"aspectRatio", "16:9"}}}};
}

// Runs the bound commands in a built app against a scripted service, whose log of received
// requests shows what was forwarded. A test calls start() with its routes before it uses call().
class MediaCommands : public caldermoss::testing::SidecarFixture {
 protected:
  // Sets the routes, starts the service and hands its supervisor to the builder before the app is
  // built. The return type must stay void for ASSERT_TRUE, which on failure leaves only this
  // function and keeps app empty.
  void start(json scripted = json::array()) {
    routes(scripted);
    start_sidecar();
    platform::Builder builder;
    builder.manage(supervisor);
    auto built = builder.build(*generated_context::create_context());
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
  }
  // Dereferences app, so start() must have succeeded. The arguments are ordered JSON because some
  // tests compare the forwarded body as text, member order included.
  command_binding::Reply call(std::string_view command,
                              const ordered_json& args = ordered_json::object()) {
    return test_support::call_bound(*app, bindings(), command, args);
  }
  // Joins method, path and body of the newest request with spaces, as in "POST
  // /media-generation/refresh {}". Gives an empty string when nothing has been received.
  std::string last() {
    auto all = received();
    if (all.empty())
      return {};
    return all.back()["method"].get<std::string>() + " " + all.back()["path"].get<std::string>() +
           " " + all.back()["body"].get<std::string>();
  }
  std::optional<platform::App> app;
};

TEST(MediaSettingsRule, ModelsFirstThenTheMusicFormat) {
  struct Case {
    ordered_json settings;
    std::optional<std::string_view> text;
  };
  // Takes the record by value, changes that copy and returns it, so a case can differ from
  // settings() in a member that has no parameter.
  auto with = [](ordered_json s, const std::function<void(ordered_json&)>& change) {
    change(s);
    return s;
  };
  const auto refused = kUnsupportedModelsText;
  // With Veo 3.1, 480p is refused unless video.auto is true; auto set to false counts like auto
  // left out. Limits differ by model: Seedance takes 480p but neither 360p nor 4k, while the fast
  // Veo model takes 360p. auto excuses the video choice only, so a speech model under music is
  // still refused. The last case has both a wrong video model and wav, and expects the models
  // text, which pins the order of the two checks.
  const std::vector<Case> cases = {
      {settings(), std::nullopt},
      {settings("lyria-3.5", "veo-3.1-generate-preview", "480p"), refused},
      {with(settings("lyria-3.5", "veo-3.1-generate-preview", "480p"),
            [](ordered_json& s) { s["video"]["auto"] = true; }),
       std::nullopt},
      {with(settings("lyria-3.5", "veo-3.1-generate-preview", "480p"),
            [](ordered_json& s) { s["video"]["auto"] = false; }),
       refused},
      {settings("lyria-3.5", "ByteDance/Seedance-2.5", "480p"), std::nullopt},
      {settings("lyria-3.5", "ByteDance/Seedance-2.5", "360p"), refused},
      {settings("lyria-3.5", "ByteDance/Seedance-2.5", "4k"), refused},
      {settings("lyria-3.5", "veo-3.1-fast-generate-preview", "360p"), std::nullopt},
      {settings("lyria-3.5", "higgsfield/marketing", "480p"), std::nullopt},
      {with(settings("gemini-3.8-flash-tts"), [](ordered_json& s) { s["video"]["auto"] = true; }),
       refused},
      {settings("lyria-3.5", "lyria-3.5"), refused},
      {with(settings(), [](ordered_json& s) { s["music"]["outputFormat"] = "wav"; }),
       kWavMusicText},
      {with(settings("lyria-3.5", "gpt-4o-mini-tts"),
            [](ordered_json& s) { s["music"]["outputFormat"] = "wav"; }),
       refused},
  };
  for (const auto& c : cases) {
    // Reading has to succeed for every case, so that a refusal in this table can only come from
    // validate().
    auto read = MediaGenerationSettingsInput::from_json_arg(c.settings);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->validate(), c.text) << c.settings.dump();
  }
}

// Reading is strict: an unknown member at the top level or inside music or video, a resolution in
// the wrong letter case, or a missing section is enough to fail it.
TEST(MediaSettingsRecords, ReadingRefusesWhatIsNotASettingsRecord) {
  // Each lambda is called on the spot and makes one change to a new valid record, so the failure
  // can have no other cause.
  for (const auto& bad : {
           [] {
             auto s = settings();
             s["video"]["fps"] = 24;
             return s;
           }(),
           [] {
             auto s = settings();
             s["music"]["volume"] = 1;
             return s;
           }(),
           [] {
             auto s = settings();
             s["voice"] = ordered_json::object();
             return s;
           }(),
           [] {
             auto s = settings();
             s["video"]["resolution"] = "720P";
             return s;
           }(),
           [] {
             auto s = settings();
             s.erase("music");
             return s;
           }(),
       })
    EXPECT_FALSE(MediaGenerationSettingsInput::from_json_arg(bad)) << bad.dump();

  // A status request carries no model, while a download must name one in its exact lower-case
  // spelling. A missing or unknown action is refused even when the model is valid.
  for (const auto& [request, ok] : std::vector<std::pair<ordered_json, bool>>{
           {{{"action", "status"}}, true},
           {{{"action", "status"}, {"model", "kokoro-82m"}}, false},
           {{{"action", "download"}}, false},
           {{{"action", "download"}, {"model", "KOKORO-82M"}}, false},
           {{{"model", "kokoro-82m"}}, false},
           {{{"action", "pause"}, {"model", "kokoro-82m"}}, false},
       })
    EXPECT_EQ(LocalSpeechRequest::from_json_arg(request).has_value(), ok) << request.dump();
}

// The body is written out from the parsed record, not copied from the arguments. The model goes in
// as gemini-omni-1.1-flash and comes out as gemini-omni-1.2-flash, the null excludedModels is left
// out, and the empty excludedProviders list is kept.
TEST_F(MediaCommands, ASaveSendsTheRecordAsReadAgain) {
  start(json::array({route("PUT", "/media-generation/settings", 200, {{"revision", 2}})}));
  auto s = settings("lyria-3.5", "gemini-omni-1.1-flash");
  s["video"]["excludedModels"] = nullptr;
  s["video"]["excludedProviders"] = ordered_json::array();
  EXPECT_EQ(call("save_media_generation_settings", {{"settings", s}}).value(),
            (json{{"revision", 2}}));
  // Compared as text, so a change in member order fails here as well.
  EXPECT_EQ(
      last(),
      R"(PUT /media-generation/settings {"music":{"enabled":true,"model":"lyria-3.5","outputFormat":"mp3"},)"
      R"("video":{"enabled":false,"model":"gemini-omni-1.2-flash","resolution":"720p","aspectRatio":"16:9",)"
      R"("excludedProviders":[]}})");
}

// validate() has to run before the service is contacted. With the service shutting down, a command
// that sent first would not come back with the models text.
TEST_F(MediaCommands, ARefusedSaveSendsNothingEvenWithTheServiceDown) {
  start();
  supervisor->request_shutdown();
  // Counted after the shutdown request, so traffic from the start of the test does not enter the
  // comparison.
  const auto before = received().size();
  EXPECT_EQ(call("save_media_generation_settings",
                 {{"settings", settings("lyria-3.5", "veo-3.1-generate-preview", "480p")}})
                .error(),
            kUnsupportedModelsText);
  EXPECT_EQ(received().size(), before);
}

// Replies come back unchanged whatever their shape, an object or a bare array such as [1, 2].
TEST_F(MediaCommands, TheOtherCommandsForwardAndPassTheReplyOn) {
  start(json::array({
      route("GET", "/media-generation/settings", 200, {{"as", "saved"}}),
      route("POST", "/media-generation/refresh", 200, json::array({1, 2})),
      route("POST", "/media-generation/local-speech", 200, {{"models", "listed"}}),
      route("GET", "/media-generation/generations?projectId=p-1&taskId=t_2", 200,
            {{"generations", json::array()}}),
  }));
  EXPECT_EQ(call("get_media_generation_settings").value(), (json{{"as", "saved"}}));
  EXPECT_EQ(call("refresh_media_generation_readiness").value(), json::array({1, 2}));
  // The refresh takes no arguments but still sends an empty object as its body.
  EXPECT_EQ(last(), "POST /media-generation/refresh {}");
  EXPECT_EQ(call("manage_local_speech",
                 {{"request", {{"action", "download"}, {"model", "chotu-tts-v0.3"}}}})
                .value(),
            (json{{"models", "listed"}}));
  EXPECT_EQ(
      last(),
      R"(POST /media-generation/local-speech {"action":"download","model":"chotu-tts-v0.3"})");
  EXPECT_EQ(call("list_media_generations", {{"projectId", "p-1"}, {"taskId", "t_2"}}).value(),
            (json{{"generations", json::array()}}));
  // The two identifiers go into the query string, projectId first; the scripted route matches that
  // exact path.
  EXPECT_EQ(received().back()["path"], "/media-generation/generations?projectId=p-1&taskId=t_2");
}

// An identifier may be 1 to 128 characters long: 128 passes and 129 does not. Hyphen and
// underscore are accepted, as p-1 and t_2 in the test above show.
TEST_F(MediaCommands, AHistoryQueryNeedsPlainIdentifiers) {
  start(json::array({route(
      "GET", "/media-generation/generations?projectId=" + std::string(128, 'a') + "&taskId=t", 200,
      {{"generations", json::array()}})}));
  EXPECT_TRUE(
      call("list_media_generations", {{"projectId", std::string(128, 'a')}, {"taskId", "t"}}));
  const auto before = received().size();
  // Besides the lengths 129 and 0, these hold a space, a slash, a percent escape, a dot and a
  // letter outside ASCII. Several of them would change the meaning of the address if they were put
  // into the query as they are.
  for (const std::string& bad :
       {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b"),
        std::string("a%20"), std::string("a.b"), std::string("\xc3\xa9")}) {
    // Each bad value is tried once in either place beside a good one, so both identifiers must be
    // checked.
    EXPECT_EQ(call("list_media_generations", {{"projectId", bad}, {"taskId", "t"}}).error(),
              kInvalidScopeText);
    EXPECT_EQ(call("list_media_generations", {{"projectId", "p"}, {"taskId", bad}}).error(),
              kInvalidScopeText);
  }
  // The refusals happen before sending, so the service's log has not grown.
  EXPECT_EQ(received().size(), before);
}

// Three ways to a text: a blank message gives way to the HTTP status, a 200 whose body is not JSON
// gets the general reading error, and a message with content is passed on word for word.
TEST_F(MediaCommands, ErrorRepliesBecomeTheirTexts) {
  start(json::array({
      route("GET", "/media-generation/settings", 409, {{"error", "conflict"}, {"message", "  "}}),
      [] {
        // The raw member makes the service send text that is not JSON, which the ordinary body
        // argument could not express.
        json r = test_support::scripted_route("POST", "/media-generation/refresh", 200, json());
        r["raw"] = "not json";
        return r;
      }(),
      route("POST", "/media-generation/local-speech", 409,
            {{"error", "busy"}, {"message", "A download is already running."}}),
  }));
  EXPECT_EQ(call("get_media_generation_settings").error(), "sidecar request returned 409 Conflict");
  EXPECT_EQ(call("refresh_media_generation_readiness").error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  EXPECT_EQ(call("manage_local_speech", {{"request", {{"action", "status"}}}}).error(),
            "A download is already running.");
}

TEST(MediaLines, OnlyExactMediaLinesAreEvents) {
  using native_events::parse_native_event;
  const std::string id = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  EXPECT_EQ(parse_native_event(json{{"type", "media.generation.readiness_requested"}}),
            native_events::MediaGenerationNativeEvent(native_events::ReadinessRequested{}));
  EXPECT_EQ(parse_native_event(json{{"type", "media.generation.requested"}, {"attemptId", id}}),
            native_events::MediaGenerationNativeEvent(native_events::Requested{id}));
  EXPECT_EQ(
      parse_native_event(json{{"type", "media.generation.cancel_requested"}, {"attemptId", id}}),
      native_events::MediaGenerationNativeEvent(native_events::CancelRequested{id}));
  std::string moved = id;
  // Swaps the first hyphen with the letter after it, giving "aaaaaaaab-bbb-...". Length and
  // characters stay the same, so a check that only counted them would let it through.
  std::swap(moved[8], moved[9]);
  // The type must match to the last character, so a trailing space rules a line out. The id must
  // be a lower-case string, and an event nested under content does not count as one.
  for (const json& line : {
           json{{"type", "media.generation.requested"},
                {"attemptId", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}},
           json{{"type", "media.generation.requested"}, {"attemptId", moved}},
           json{{"type", "media.generation.requested"}, {"attemptId", 5}},
           json{{"type", "media.generation.requested "}, {"attemptId", id}},
           json{{"type", "media.generation.requested"}},
           json{{"content", {{"type", "media.generation.requested"}, {"attemptId", id}}}},
       })
    EXPECT_FALSE(parse_native_event(line)) << line.dump();
}

}  // namespace
}  // namespace caldermoss::media_generation
