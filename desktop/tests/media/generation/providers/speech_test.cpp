/*
 * Tests speech and music generation: both speech flows run as full attempts against a scripted
 * HTTPS fixture, while the Gemini answer parser and the Lyria request and response functions are
 * also or only called directly. SpeechBench registers both speech flows, so a test picks one
 * through the claim's operation. Replies must be scripted before run(), after which the fixture's
 * request log shows what was sent. The JSON helpers in the middle serve the Gemini and Lyria tests
 * alike.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "attempt_fixture.hpp"
#include "base64/base64.hpp"
#include "https_fixture/https_fixture.hpp"
#include "media/generation/providers/gemini_speech/gemini_speech.hpp"
#include "media/generation/providers/lyria/lyria.hpp"
#include "media/generation/providers/openai_speech/openai_speech.hpp"

namespace caldermoss::media_generation {
namespace {

using contracts::FailureCode;
using contracts::Operation;
using contracts::OutputFormat;
using test_support::HttpsFixture;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

// Built from calendar days on the system clock, so the machine's time zone has no effect. For
// example, utc(2027, 1, 5, 23, 59) lies one minute before utc(2027, 1, 6).
std::chrono::system_clock::time_point utc(int year, unsigned month, unsigned day, int hour = 0,
                                          int minute = 0) {
  return std::chrono::sys_days(std::chrono::year{year} / std::chrono::month{month} /
                               std::chrono::day{day}) +
         std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// The explicit length of 10 is needed because the literal contains NUL bytes; without it the
// string would end after the fourth byte. With the filler the result is 210 bytes.
std::string mp3() {
  return std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(200, '\x55');
}

// The markers take 16 bytes and the rest is zero padding up to size, so a size below 16 would cut
// into them. The RIFF length field stays zero.
std::string wav(std::size_t size = 64) {
  std::string w = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
  w.resize(size, '\0');
  return w;
}

// Defaults to an OpenAI speech attempt with mp3 output; the Gemini test overrides the claim and
// the output format.
struct SpeechBench {
  SpeechBench() {
    attempt.claim.operation = Operation::openai_speech;
    attempt.claim.modality = contracts::Modality::speech;
    attempt.claim.model = contracts::MediaModel::gpt_4o_mini_tts;
    attempt.claim.mode = contracts::MediaMode::speech;
    attempt.claim.prompt = "Hello there.";
    attempt.claim.speech = contracts::SpeechSpec{};
    attempt.output(OutputFormat::mp3, 1 << 20);
    // This client takes the full endpoint with its path, whereas the Gemini flow is given only the
    // base URL.
    client.endpoint = fixture.base_url() + "/v1/audio/speech";
    client.http.extra_ca_file = fixture.ca_file();
  }

  // The default time lies before the retirement date tested below, so tests that do not care about
  // it are not refused.
  std::expected<runner::RunSuccess, contracts::MediaFailure> run(
      std::chrono::system_clock::time_point now = utc(2026, 12, 27)) {
    runner::FlowTable table;
    table.set(Operation::openai_speech, std::make_shared<openai_speech::OpenAiSpeechFlow>(client));
    outside_http::Settings http;
    http.extra_ca_file = fixture.ca_file();
    table.set(Operation::gemini_speech, std::make_shared<gemini_speech::GeminiSpeechFlow>(
                                            transport::MediaTransport(fixture.base_url(), http)));
    runner::RunnerTimings timings;
    // The captured value makes the clock stand still for the whole attempt.
    timings.utc_now = [now] { return now; };
    return attempt.run(runner::MediaRunner(std::move(table), timings));
  }

  HttpsFixture fixture;
  openai_speech::OpenAiSpeechClient client;
  testing::Attempt attempt;
};

// Leaves the reply's default status in place; a test that needs an error sets it on the returned
// value.
ScriptedReply audio(std::string body, std::string type = "audio/mpeg") {
  ScriptedReply r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

TEST(OpenAiSpeech, AnAttemptStreamsTheAnswerIntoAnOwnerOnlyOutput) {
  SpeechBench b;
  b.fixture.reply("POST", "/v1/audio/speech", audio(mp3()));
  b.attempt.claim.speech->instructions = "warmly";
  b.attempt.claim.speech->speed = 1.25F;
  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  // Size and digest are compared with the bytes the fixture served, which shows that the audio was
  // stored unaltered.
  EXPECT_EQ(done->output,
            (contracts::StagedOutput{"audio/mpeg", mp3().size(), *digest::sha256_hex(mp3())}));
  const auto path = b.attempt.directory() / "output.mp3";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(test_support::read_file(path), mp3());

  const auto requests = b.fixture.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body is compared as text, so key order matters. The voice was not set by the test and
  // comes from the default SpeechSpec; 1.25 is exact in a float and so prints without rounding
  // digits.
  EXPECT_EQ(requests[0].body,
            R"({"input":"Hello there.","instructions":"warmly","model":"gpt-4o-mini-tts",)"
            R"("response_format":"mp3","speed":1.25,"voice":"alloy"})");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer test-key-0001");
  EXPECT_EQ(b.attempt.host.reports(), std::vector<std::string>{"submission_started"});
  EXPECT_EQ(b.attempt.submitted.load(), contracts::kProviderHolds);
}

// Checks both sides of the limit: the last minute of 5 January UTC still succeeds and midnight
// after it is refused.
TEST(OpenAiSpeech, TheModelsRetireAfterTheFifthOfJanuary2027) {
  SpeechBench last_day;
  last_day.fixture.reply("POST", "/v1/audio/speech", audio(mp3()));
  EXPECT_TRUE(last_day.run(utc(2027, 1, 5, 23, 59)));

  SpeechBench retired;
  // A usable reply is scripted here too, so the failure can only come from the date check and not
  // from an unanswered request.
  retired.fixture.reply("POST", "/v1/audio/speech", audio(mp3()));
  const auto done = retired.run(utc(2027, 1, 6));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, FailureCode::speech_model_retired);
  EXPECT_TRUE(retired.fixture.requests().empty());
  EXPECT_EQ(retired.attempt.submitted.load(), contracts::kNotSent);
  // The host hears of the submission before the date check refuses it, so this report alone does
  // not prove that a request went out; the submitted state does.
  EXPECT_EQ(retired.attempt.host.reports(), std::vector<std::string>{"submission_started"});
}

// The error rows share the body "{}", so the status alone decides the code. In the last two rows
// the status is 200: 210 bytes exceed the cap of 100, and the HTML text is refused for its content
// although it is sent as audio/mpeg.
TEST(OpenAiSpeech, RefusedAnswersAndOversizedAudio) {
  const struct {
    int status;
    std::string body;
    std::uint64_t cap;
    FailureCode code;
  } cases[] = {
      {402, "{}", 1 << 20, FailureCode::provider_failed},
      {429, "{}", 1 << 20, FailureCode::quota_exhausted},
      {401, "{}", 1 << 20, FailureCode::credential_invalid},
      {404, "{}", 1 << 20, FailureCode::model_unavailable},
      {422, "{}", 1 << 20, FailureCode::request_rejected},
      {200, mp3(), 100, FailureCode::output_too_large},
      {200, "<html>not audio</html>", 1 << 20, FailureCode::output_invalid},
  };
  for (const auto& c : cases) {
    SpeechBench b;
    ScriptedReply r = audio(c.body);
    r.status = c.status;
    b.fixture.reply("POST", "/v1/audio/speech", r);
    // Replaces the cap set by the bench constructor with the one from the row.
    b.attempt.output(OutputFormat::mp3, c.cap);
    const auto done = b.run();
    ASSERT_FALSE(done) << c.status;
    EXPECT_EQ(done.error().code, c.code) << c.status;
    // Also holds for the oversized and non-audio rows, where a body did arrive: no partial output
    // may be left under the final name.
    EXPECT_FALSE(std::filesystem::exists(b.attempt.directory() / "output.mp3")) << c.status;
  }
}

// The status is inserted as raw JSON, so callers include the quotes themselves. Empty content
// gives an empty array.
json::Value answer(const std::string& content, const char* status = "\"completed\"") {
  return json::Value::parse(std::string(R"({"status":)") + status +
                            R"(,"steps":[{"type":"model_output","content":[)" + content + "]}]}");
}

// Takes raw bytes and encodes them here; a test for bad base64 has to write its element by hand.
std::string audio_element(const std::string& bytes, const char* mime = "audio/wav") {
  return std::string(R"({"type":"audio","mime_type":")") + mime + R"(","data":")" +
         base64::encode(bytes) + R"("})";
}

// An answer without a status is accepted like a completed one. The short rows separate two checks:
// 43 bytes with proper markers are too few, while "RIFF" plus 40 zeros reaches 44 bytes but lacks
// the WAVE marker. Text in place of audio counts as a safety block, an empty content list as
// invalid output.
TEST(GeminiSpeech, TheAnswerMustBeOneWavFile) {
  const struct {
    json::Value interaction;
    std::optional<FailureCode> code;
  } cases[] = {
      {answer(audio_element(wav())), {}},
      {json::Value::parse(R"({"steps":[{"type":"model_output","content":[)" + audio_element(wav()) +
                          "]}]}"),
       {}},
      {answer(audio_element(wav()), "\"cancelled\""), FailureCode::provider_failed},
      {answer(audio_element(wav()), "\"in_progress\""), FailureCode::outcome_unknown},
      {answer(R"({"type":"text","text":"I can't say that."})"), FailureCode::safety_blocked},
      {answer(""), FailureCode::output_invalid},
      {answer(audio_element(wav()) + "," + audio_element(wav())), FailureCode::output_invalid},
      {answer(audio_element(wav(43))), FailureCode::output_invalid},
      {answer(audio_element("RIFF" + std::string(40, '\0'))), FailureCode::output_invalid},
      {answer(audio_element(wav(), "audio/mp3")), FailureCode::output_invalid},
      {answer(R"({"type":"audio","mime_type":"audio/wav","data":"abc"})"),
       FailureCode::output_invalid},
  };
  for (const auto& c : cases) {
    const auto audio_bytes = gemini_speech::parse_audio(c.interaction);
    EXPECT_EQ(audio_bytes ? std::nullopt : std::optional(audio_bytes.error().code), c.code)
        << c.interaction.dump().substr(0, 120);
  }
}

TEST(GeminiSpeech, AnAttemptSendsTheVoiceAndWritesTheWavAsSent) {
  SpeechBench b;
  // Switching the operation routes the attempt to the other registered flow; model, voice and
  // output format have to change with it.
  b.attempt.claim.operation = Operation::gemini_speech;
  b.attempt.claim.model = contracts::MediaModel::gemini_flash_tts;
  b.attempt.claim.speech->voice = contracts::SpeechVoice::kore;
  b.attempt.output(OutputFormat::wav, 1 << 20);
  // Parsed again into an nlohmann document so that the usage block can be added to the helper's
  // answer.
  nlohmann::json reply = nlohmann::json::parse(answer(audio_element(wav())).dump());
  reply["usage"] = {{"total_tokens", 12}};
  b.fixture.reply("POST", "/v1beta/interactions", 200, reply.dump());
  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  // The file equals the decoded bytes exactly, zero length field included, so the flow neither
  // repairs nor converts the header.
  EXPECT_EQ(test_support::read_file(b.attempt.directory() / "output.wav"), wav());
  EXPECT_EQ(done->output.mime_type, "audio/wav");
  ASSERT_TRUE(done->outcome.usage);
  EXPECT_EQ(done->outcome.usage->total_tokens, 12u);
  // Usage is reported twice, in the outcome and in the attempt's facts, and the two must agree.
  EXPECT_EQ(b.attempt.facts.usage, done->outcome.usage);
  // Pins the entire request, including "store":false.
  EXPECT_EQ(b.fixture.requests().at(0).body,
            R"({"generation_config":{"speech_config":[{"voice":"Kore"}]},)"
            R"("input":[{"content":[{"annotations":[{"style":"","type":"speech_metadata"}],)"
            R"("text":"Hello there.","type":"text"}],"type":"user_input"}],)"
            R"("model":"gemini-3.8-flash-tts",)"
            R"("response_format":{"mime_type":"audio/wav","type":"audio"},"store":false})");
}

TEST(LyriaMusic, ImagesFollowThePromptInClaimOrder) {
  contracts::MediaNativeClaim claim;
  claim.model = contracts::MediaModel::lyria_3_5;
  claim.prompt = "a calm piano";
  // The prompt comes first and the images keep their given order. Image bytes are base64 encoded:
  // "ab" becomes "YWI=" and "c" becomes "Yw==".
  EXPECT_EQ(lyria::request_body(claim, {{"image/png", "ab"}, {"image/jpeg", "c"}}).dump(),
            R"({"input":[{"text":"a calm piano","type":"text"},)"
            R"({"data":"YWI=","mime_type":"image/png","type":"image"},)"
            R"({"data":"Yw==","mime_type":"image/jpeg","type":"image"}],)"
            R"("model":"lyria-3.5","store":false})");
  // Without images the input is still an array, holding just the prompt.
  EXPECT_EQ(lyria::request_body(claim, {})["input"].size(), 1u);
}

TEST(LyriaMusic, TheAnswerGivesTheTrackAndItsLyrics) {
  const std::string track = mp3();
  // The argument is a raw key and value with a trailing comma, or empty, which allows an element
  // without any MIME type.
  const auto element = [&](const char* mime) {
    return std::string(R"({"type":"audio",)") + mime + R"("data":")" + base64::encode(track) +
           R"("})";
  };
  // Dumping through nlohmann escapes the newlines in the lyrics, which would otherwise make the
  // JSON invalid.
  const auto words = [](const std::string& text) {
    return R"({"type":"text","text":)" + nlohmann::json(text).dump() + "}";
  };
  // Text before and after the track is joined with a newline and trimmed at the end: "la la" and "
  // la\n" give "la la\n la", keeping the inner space. Blank text yields no lyrics at all, and
  // 25,000 characters are cut to 20,000. An absent MIME type is accepted but audio/wav is not.
  // Text with no track is a safety block, not lyrics.
  const struct {
    std::string content;
    std::optional<FailureCode> code;
    std::optional<std::string> lyrics;
  } cases[] = {
      {element(""), {}, {}},
      {element(R"("mime_type":"audio/mpeg",)"), {}, {}},
      {element(R"("mime_type":"audio/wav",)"), FailureCode::output_invalid, {}},
      {words("la la") + "," + element("") + "," + words(" la\n"), {}, "la la\n la"},
      {words(" \n ") + "," + element(""), {}, {}},
      {words(std::string(25'000, 'l')) + "," + element(""), {}, std::string(20'000, 'l')},
      {words("no music today"), FailureCode::safety_blocked, {}},
  };
  for (const auto& c : cases) {
    const auto music = lyria::parse_response(answer(c.content));
    EXPECT_EQ(music ? std::nullopt : std::optional(music.error().code), c.code)
        << c.content.substr(0, 80);
    // Track and lyrics exist only on success, so the refused rows stop at the code comparison.
    if (music) {
      EXPECT_EQ(music->audio, track);
      EXPECT_EQ(music->outcome.lyrics, c.lyrics) << c.content.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace caldermoss::media_generation
