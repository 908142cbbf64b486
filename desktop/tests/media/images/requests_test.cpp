// The claimed image request, its check, and what the attempt builds from it and reads back: the
// edit body, the interaction body, the reference limits, the replies and the usage phases.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "media/images/client/client.hpp"
#include "media/images/contracts/contracts.hpp"
#include "media/images/credential_errors/credential_errors.hpp"
#include "media/images/multipart/multipart.hpp"
#include "media/images/nano_banana/nano_banana.hpp"
#include "media/images/nano_banana_response/nano_banana_response.hpp"
#include "media/images/native_events/native_events.hpp"
#include "media/images/usage/usage.hpp"
#include "provider_fakes/provider_fakes.hpp"

namespace caldermoss::image_generation {
namespace {

using contracts::NativeImageRequest;
using nlohmann::json;

// Feeds small JSON requests, events and replies to the functions an image attempt is made of, and
// compares the codes, bodies and records they give; no agent service or provider fake is started.
// Most request tests take openai_request or nano_request, change it and pass it through read and
// then validate. The verdict helper folds these two steps into one word, so a request that cannot
// be read is told apart from one that is read and refused. Body builders get a request that was
// read but not validated, so they are tested on their own.
const std::string kId = "0123456789abcdef0123456789abcdef0123";

json openai_request() {
  return json{{"attemptId", kId},
              {"provider", "openai"},
              {"model", "gpt-image-2.6-sunburst"},
              {"prompt", "A lighthouse at dusk"},
              {"size", "auto"},
              {"background", "auto"},
              {"references", json::array()}};
}
// Differs from the OpenAI request only in provider and model, so the same change can be tried on
// both.
json nano_request() {
  json j = openai_request();
  j["provider"] = "gemini";
  j["model"] = "gemini-nano-banana-3";
  return j;
}
// The mime type is only a label: the bytes are the tiny PNG whatever it says, so cases that turn
// on a JPEG are decided by the declared type.
json reference(std::string mime = "image/png") {
  return json{{"data", test_support::base64(test_support::tiny_png())}, {"mimeType", mime}};
}

// Goes through text, so the strict reader sees what would come over the wire.
std::expected<NativeImageRequest, caldermoss::json::ReadError> read(const json& j) {
  return contracts::read_request_text(j.dump());
}
// The code validate gives, or "valid"; "unreadable" when the request is not even read.
std::string verdict(const json& j) {
  auto request = read(j);
  if (!request)
    return "unreadable";
  // Runs only on a request that was read, so a code from here means that the form was right and a
  // rule was broken.
  auto valid = request->validate();
  return valid ? "valid" : valid.error().code;
}

TEST(ImageRequest, ReadingRefusesUnknownRepeatedAndMistypedMembers) {
  EXPECT_EQ(verdict(openai_request()), "valid");
  json seed = openai_request();
  seed["seed"] = 7;
  json null_format = openai_request();
  // An explicit null is not the same as leaving the member out; the same holds for store inside
  // the gemini options below.
  null_format["outputFormat"] = nullptr;
  json bad_size = openai_request();
  bad_size["size"] = 1024;
  json bad_video = nano_request();
  // The video object has a member the reader does not know, so unknown names are refused at depth
  // as well as at the top.
  bad_video["gemini"] = {{"video", {{"path", "/x"}}}};
  json null_store = nano_request();
  null_store["gemini"] = {{"store", nullptr}};
  for (const json& j : {seed, null_format, bad_size, bad_video, null_store})
    EXPECT_EQ(verdict(j), "unreadable") << j.dump();
  // A repeated name has to be written as raw text, because a json object keeps one value per name.
  EXPECT_FALSE(contracts::read_request_text(R"({"attemptId":"a","attemptId":"b"})"));
}

TEST(ImageRequest, TheCheckReportsTheFirstBrokenRule) {
  // One change to a fresh OpenAI request and the verdict it must give.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* verdict;
  };
  // Many cases come in pairs on both sides of a rule, such as "0" and 21 digits for the revision.
  // The id needs 36 characters but no fixed places for the dashes, as 36 dashes pass.
  const std::vector<Case> cases{
      {"36 dashes", [](json& j) { j["attemptId"] = std::string(36, '-'); }, "valid"},
      {"35 characters", [](json& j) { j["attemptId"] = std::string(35, 'a'); },
       "image_input_invalid"},
      {"a g", [](json& j) { j["attemptId"] = "g" + std::string(35, 'a'); }, "image_input_invalid"},
      {"empty revision", [](json& j) { j["expectedCredentialRevision"] = ""; },
       "image_input_invalid"},
      {"revision 0", [](json& j) { j["expectedCredentialRevision"] = "0"; }, "valid"},
      {"21 digits", [](json& j) { j["expectedCredentialRevision"] = std::string(21, '1'); },
       "image_input_invalid"},
      {"spaces", [](json& j) { j["prompt"] = "   "; }, "image_input_invalid"},
      {"24000 characters",
       [](json& j) {
         // Each é is two bytes in UTF-8, so this prompt has 48000 bytes and still passes, while
         // 24001 plain letters fail. The limit counts characters.
         std::string p;
         for (int i = 0; i < 24000; ++i)
           p += "\u00e9";
         j["prompt"] = p;
       },
       "valid"},
      {"24001 characters", [](json& j) { j["prompt"] = std::string(24001, 'a'); },
       "image_input_invalid"},
      {"15 references",
       [](json& j) {
         j["references"] = json::array();
         for (int i = 0; i < 15; ++i)
           j["references"].push_back(reference());
       },
       "image_input_invalid"},
      {"unknown model",
       [](json& j) {
         j["model"] = "gpt-image-9";
         j["background"] = "transparent";
       },
       "image_input_invalid"},
      {"openai jpeg", [](json& j) { j["outputFormat"] = "jpeg"; }, "image_input_invalid"},
      {"openai svg with a reference",
       [](json& j) {
         // The next case passes with svg and no reference, so it is the combination that is
         // refused.
         j["outputFormat"] = "svg";
         j["references"] = {reference()};
       },
       "image_input_invalid"},
      {"openai svg alone", [](json& j) { j["outputFormat"] = "svg"; }, "valid"},
      {"gif opaque",
       [](json& j) {
         j["outputFormat"] = "gif";
         j["background"] = "opaque";
       },
       "image_input_invalid"},
      {"gemini gif",
       [](json& j) {
         j["provider"] = "gemini";
         j["model"] = "gemini-3.1-flash-image";
         j["outputFormat"] = "gif";
       },
       "image_input_invalid"},
      {"gemini options off Nano Banana 3",
       [](json& j) {
         // Even an empty options object is refused with this model: its presence counts, not its
         // content.
         j["provider"] = "gemini";
         j["model"] = "gemini-3.1-flash-image";
         j["gemini"] = json::object();
       },
       "image_input_invalid"},
      {"response format []", [](json& j) { j["responseFormat"] = json::array(); },
       "image_input_invalid"},
      {"openai numeric aspect",
       [](json& j) {
         // An OpenAI request needs an object here, as the empty array above shows, but the type of
         // the aspect ratio is not judged.
         j["responseFormat"] = {{"type", "image"}, {"aspect_ratio", 16}};
       },
       "valid"},
      {"gemini numeric aspect",
       [](json& j) {
         // The same number is refused for Gemini.
         j["provider"] = "gemini";
         j["model"] = "gemini-3.1-flash-image";
         j["responseFormat"] = {{"type", "image"}, {"aspect_ratio", 16}};
       },
       "image_input_invalid"},
      {"jpeg markup",
       [](json& j) {
         // A reference is added because markup alone is refused too, as the next case shows; this
         // leaves the JPEG type as the fault.
         j["markup"] = reference("image/jpeg");
         j["references"] = {reference()};
       },
       "image_input_invalid"},
      {"markup alone", [](json& j) { j["markup"] = reference(); }, "image_input_invalid"},
      {"127 wide",
       [](json& j) {
         j["size"] = {{"width", 127}, {"height", 1024}};
       },
       "image_input_invalid"},
      {"16384 square",
       [](json& j) {
         // 16384 squared is 268435456 pixels and passes, so the case below is not refused for its
         // area: 22528 by 128 is only 2883584.
         j["size"] = {{"width", 16384}, {"height", 16384}};
       },
       "valid"},
      {"22528 for openai",
       [](json& j) {
         j["size"] = {{"width", 22528}, {"height", 128}};
       },
       "image_input_invalid"},
      {"another keyword", [](json& j) { j["size"] = "square"; }, "image_input_invalid"},
  };
  // Each case starts from a new request, so changes do not add up.
  for (const Case& c : cases) {
    json j = openai_request();
    c.change(j);
    EXPECT_EQ(verdict(j), c.verdict) << c.what;
  }
  json wide = nano_request();
  // The size that the table refuses for OpenAI passes here, so the size rule depends on who makes
  // the image.
  wide["size"] = {{"width", 22528}, {"height", 128}};
  EXPECT_EQ(verdict(wide), "valid");
  json nano_jpeg = nano_request();
  nano_jpeg["outputFormat"] = "jpeg";
  // JPEG has no alpha channel, so a transparent background cannot be kept; the same request passes
  // once it is opaque.
  nano_jpeg["background"] = "transparent";
  EXPECT_EQ(verdict(nano_jpeg), "image_input_invalid");
  nano_jpeg["background"] = "opaque";
  EXPECT_EQ(verdict(nano_jpeg), "valid");
}

TEST(ImageRequest, GeminiOptionsAndRoles) {
  // Like verdict, but each change starts from the Gemini request, whose model accepts the options.
  const auto with = [](std::function<void(json&)> change) {
    json j = nano_request();
    change(j);
    return verdict(j);
  };
  json base = reference();
  base["role"] = "base";
  json mask = reference();
  mask["role"] = "mask";
  json jpeg_mask = reference("image/jpeg");
  jpeg_mask["role"] = "mask";
  // Roles work as a pair of one base and one PNG mask. The refusals that follow are a second base,
  // a JPEG mask, a base with no mask and a second mask.
  EXPECT_EQ(with([&](json& j) { j["references"] = {base, mask}; }), "valid");
  EXPECT_EQ(with([&](json& j) { j["references"] = {base, base, mask}; }), "image_input_invalid");
  EXPECT_EQ(with([&](json& j) { j["references"] = {base, jpeg_mask}; }), "image_input_invalid");
  EXPECT_EQ(with([&](json& j) { j["references"] = {base}; }), "image_input_invalid");
  EXPECT_EQ(with([&](json& j) { j["references"] = {base, mask, mask}; }), "image_input_invalid");

  // Leaving out previous or size leaves the member out of the request, which is not the same as
  // sending null.
  const auto upscale = [&](json refs, std::optional<std::string> previous,
                           std::optional<std::string> size) {
    return with([&](json& j) {
      // An upscale passes with an empty prompt, although other requests are refused for a prompt
      // of spaces.
      j["prompt"] = "";
      j["references"] = refs;
      j["gemini"] = {{"task", "upscale"}};
      if (previous)
        j["gemini"]["previousInteractionId"] = *previous;
      if (size)
        j["responseFormat"] = {{"type", "image"}, {"image_size", *size}};
    });
  };
  // The one accepted form: a reference, an image size and no earlier interaction. Each line below
  // breaks one of these or asks for a size that is not offered.
  EXPECT_EQ(upscale({reference()}, std::nullopt, "4K"), "valid");
  EXPECT_EQ(upscale({reference()}, "prev-1", "4K"), "image_input_invalid");
  EXPECT_EQ(upscale(json::array(), std::nullopt, "4K"), "image_input_invalid");
  EXPECT_EQ(upscale({reference()}, std::nullopt, "16K"), "image_input_invalid");
  EXPECT_EQ(upscale({reference()}, std::nullopt, std::nullopt), "image_input_invalid");

  const json pdf = {{"data", "JVBERi0="}, {"mimeType", "application/pdf"}};
  const json text = {{"data", "aGk="}, {"mimeType", "text/plain"}};
  struct Case {
    json options;
    const char* verdict;
  };
  json eleven = json::array();
  for (int i = 0; i < 11; ++i)
    eleven.push_back(text);
  // The accepted form of a watch link. The variants in the table change its scheme, user part,
  // port, host or video id.
  const std::string watch = "https://www.youtube.com/watch?v=abcdefghijk";
  // Some pairs show what a rule depends on: ultra_high fails with a PDF and passes with plain
  // text, and port 443 passes because it is the default for https while 8443 does not.
  for (const Case& c : {
           Case{{{"task", "svg_layering"}, {"includeText", true}}, "image_input_invalid"},
           Case{{{"task", "svg_layering"}, {"previousInteractionId", "p"}}, "image_input_invalid"},
           Case{{{"mediaReferences", eleven}}, "image_input_invalid"},
           Case{{{"mediaResolution", "ultra_high"}, {"mediaReferences", {pdf}}},
                "image_input_invalid"},
           Case{{{"mediaResolution", "ultra_high"}, {"mediaReferences", {text}}}, "valid"},
           Case{{{"thinkingLevel", "low"}}, "image_input_invalid"},
           Case{{{"previousInteractionId", std::string(257, 'a')}}, "image_input_invalid"},
           Case{{{"previousInteractionId", "a.b"}}, "image_input_invalid"},
           Case{{{"video", {{"data", "AAAA"}, {"mimeType", "video/x-msvideo"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", watch}}}}, "valid"},
           Case{{{"video", {{"youtubeUrl", "https://www.youtube.com:443/watch?v=abcdefghijk"}}}},
                "valid"},
           Case{{{"video", {{"youtubeUrl", "http://www.youtube.com/watch?v=abcdefghijk"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", "https://me@www.youtube.com/watch?v=abcdefghijk"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", "https://www.youtube.com:8443/watch?v=abcdefghijk"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", "https://youtube.com/watch?v=a.b"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", "https://m.youtube.com/shorts/"}}}},
                "image_input_invalid"},
           Case{{{"video", {{"youtubeUrl", "https://youtu.be/abcdefghijk"}}}}, "valid"},
           Case{{{"video", {{"youtubeUrl", "https://example.com/watch?v=abcdefghijk"}}}},
                "image_input_invalid"},
       }) {
    // The options replace the whole gemini object, so nothing carries over from one case to the
    // next.
    EXPECT_EQ(with([&](json& j) { j["gemini"] = c.options; }), c.verdict) << c.options.dump();
  }
}

TEST(ImageLines, ParsedByTypeAndAttemptId) {
  using namespace native_events;
  // The line is dumped and parsed again with the project's own JSON type, which the event parser
  // takes.
  const auto parse = [](const json& line) {
    return parse_native_event(caldermoss::json::Value::parse(line.dump()));
  };
  EXPECT_EQ(parse({{"type", "image.generation.requested"}, {"attemptId", std::string(36, '-')}}),
            ImageGenerationNativeEvent(Requested{std::string(36, '-')}));
  // The last one is 36 bytes long, as é takes two, but it has only 35 characters, so a check of
  // the byte length alone would let it pass.
  for (const std::string& bad : {std::string(35, 'a'), std::string(37, 'a'),
                                 "g" + std::string(35, 'a'), "\u00e9" + std::string(34, 'a')})
    EXPECT_FALSE(parse({{"type", "image.generation.requested"}, {"attemptId", bad}})) << bad;
  // A missing id gives no event at all, where the readiness event below needs none.
  EXPECT_FALSE(parse({{"type", "image.generation.requested"}}));
  EXPECT_EQ(parse({{"type", "image.generation.readiness_requested"}}),
            ImageGenerationNativeEvent(ReadinessRequested{}));
  EXPECT_EQ(parse({{"type", "image.generation.cancel_requested"}, {"attemptId", kId}}),
            ImageGenerationNativeEvent(CancelRequested{kId}));
}

TEST(EditBody, PartsInOrderWithARandomBoundaryThatNoTextMayHold) {
  json j = openai_request();
  j["references"] = {reference(), reference("image/jpeg")};
  j["markup"] = reference();
  j["complexity"] = "high";
  auto request = read(j);
  ASSERT_TRUE(request);
  // A fixed boundary makes the whole body predictable, so it can be compared byte for byte.
  auto body = multipart::openai_edit_body(*request, "B0UND");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->content_type, "multipart/form-data; boundary=B0UND");
  const std::string png = test_support::tiny_png();
  const auto text = [](const char* name, const std::string& value) {
    return "--B0UND\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           value + "\r\n";
  };
  // The content is the PNG for each file, since reference() changes only the declared type.
  const auto file = [&](const char* name, const char* file_name, const char* mime) {
    return "--B0UND\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + file_name + "\"\r\nContent-Type: " + mime + "\r\n\r\n" + png +
           "\r\n";
  };
  // The text fields come first, then the references, then the markup. File names are numbered
  // through, so after references 0 and 1 the markup is reference-2, and the extension follows the
  // declared type.
  EXPECT_EQ(body->bytes,
            text("model", "gpt-image-2.6-sunburst") + text("prompt", "A lighthouse at dusk") +
                text("size", "auto") + text("quality", "auto") + text("output_format", "png") +
                text("n", "1") + text("background", "auto") + text("complexity", "high") +
                file("image[]", "reference-0.png", "image/png") +
                file("image[]", "reference-1.jpg", "image/jpeg") +
                file("markup", "reference-2.png", "image/png") + "--B0UND--\r\n");

  // A prompt that tries to close the part and add a field of its own is refused.
  request->prompt = "x\r\n--B0UND\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ny";
  // A multipart form has no way to escape its boundary inside a part, so the builder refuses the
  // text instead of changing it.
  EXPECT_EQ(multipart::openai_edit_body(*request, "B0UND").error().code, "image_input_invalid");
  // Boundaries differ from body to body and the attempt id gives nothing away.
  auto a = multipart::random_boundary();
  auto b = multipart::random_boundary();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find(kId), std::string::npos);
  // Width comes first.
  EXPECT_EQ(multipart::openai_size(contracts::Dimensions{1024, 1536}), "1024x1536");
}

TEST(ReferenceLimits, StagedConsistencyAndInlineSizes) {
  // The request has to be readable, so a code from here comes from validate_references alone;
  // validate is not called.
  const auto check = [](std::function<void(json&)> change) {
    json j = nano_request();
    change(j);
    auto request = read(j);
    EXPECT_TRUE(request) << j.dump();
    auto valid = client::validate_references(*request);
    return valid ? std::string("valid") : valid.error().code;
  };
  // Staged references carry no bytes of their own, only the place to fetch them from and their
  // announced size.
  const auto staged = [](std::uint64_t index, std::uint64_t size) {
    return json{
        {"data", ""}, {"mimeType", "image/png"}, {"stagedIndex", index}, {"byteSize", size}};
  };
  EXPECT_EQ(check([&](json& j) {
              j["references"] = {json{{"data", ""}, {"mimeType", "image/png"}}};
            }),
            "image_reference_invalid");
  // Two references may not share one staged index.
  EXPECT_EQ(check([&](json& j) {
              j["references"] = {staged(0, 5), staged(0, 5)};
            }),
            "image_reference_invalid");
  // A staged size of zero is refused, and so is 285212673 below, which is 272 times 1048576 plus
  // one.
  EXPECT_EQ(check([&](json& j) { j["references"] = {staged(0, 0)}; }), "image_reference_invalid");
  EXPECT_EQ(check([&](json& j) { j["references"] = {staged(0, 285212673)}; }),
            "image_reference_invalid");
  EXPECT_EQ(check([&](json& j) {
              // Inline data and a staged index at once are refused, because it would be unclear
              // which bytes count.
              json s = staged(0, 5);
              s["data"] = "AAAA";
              j["references"] = {s};
            }),
            "image_reference_invalid");
  // Large images are set on the read request: the limits are about the bytes, not the JSON.
  auto request = read(nano_request());
  ASSERT_TRUE(request);
  // The argument is the number of decoded bytes; the stored text is a third longer.
  const auto inline_ref = [](std::size_t bytes) {
    return contracts::ImageReference{
        test_support::base64(std::string(bytes, 'x')), "image/png", {}, {}, {}};
  };
  // 12 MiB in one reference passes. Its base64 text has 12582912 / 3 * 4 = 16777216 characters.
  request->references = {inline_ref(12582912)};
  EXPECT_TRUE(client::validate_references(*request));
  // Each is 7 MiB and below the 12 MiB that just passed, but together they make 14680064 bytes, so
  // the inline limit is on the sum.
  request->references = {inline_ref(7 << 20), inline_ref(7 << 20)};
  EXPECT_EQ(client::validate_references(*request).error().code, "image_reference_too_large");
  // One character more than the text of the 12 MiB image that passed.
  request->references = {
      contracts::ImageReference{std::string(16777217, 'A'), "image/png", {}, {}, {}}};
  EXPECT_EQ(client::validate_references(*request).error().code, "image_reference_too_large");
}

TEST(ProviderReplies, OneImageOrTheReasonThereIsNone) {
  const std::string png = test_support::base64(test_support::tiny_png());
  // The reply comes back as decoded bytes, not as base64.
  EXPECT_EQ(
      client::decode_image_response(
          "openai", caldermoss::json::Value::parse(json{{"data", {{{"b64_json", png}}}}}.dump()))
          .value(),
      test_support::tiny_png());
  struct Case {
    const char* provider;
    json reply;
    const char* code;
  };
  // Two images are as wrong as none, and a link does not stand in for the data. A Gemini reply
  // still in progress is unknown even with an image in it, and one with text alone counts as a
  // refusal.
  for (const Case& c : {
           Case{"openai",
                {{"data", {{{"b64_json", png}}, {{"b64_json", png}}}}},
                "image_output_invalid"},
           Case{"openai", {{"data", {{{"url", "https://x"}}}}}, "image_output_invalid"},
           Case{"gemini",
                {{"status", "in_progress"},
                 {"steps",
                  {{{"type", "model_output"}, {"content", {{{"type", "image"}, {"data", png}}}}}}}},
                "image_outcome_unknown"},
           Case{"gemini",
                {{"steps",
                  {{{"type", "model_output"}, {"content", {{{"type", "text"}, {"text", "no"}}}}}}}},
                "image_refused"},
       }) {
    EXPECT_EQ(
        client::decode_image_response(c.provider, caldermoss::json::Value::parse(c.reply.dump()))
            .error()
            .code,
        c.code)
        << c.reply.dump();
  }
  const auto classify = [](std::uint16_t status, const json& body) {
    return std::string(
        contracts::classify_provider_error(status, caldermoss::json::Value::parse(body.dump())));
  };
  // A reason in the error body outranks the status: neither 404 nor 500 means a refusal by itself.
  // The second case shows that the reason may stand in status as well as in code.
  EXPECT_EQ(classify(404, {{"error", {{"code", "moderation_blocked"}}}}), "image_refused");
  EXPECT_EQ(classify(500, {{"error", {{"status", "SAFETY"}}}}), "image_refused");
  // With an empty body the status alone decides.
  EXPECT_EQ(classify(402, json::object()), "image_provider_unavailable");
  EXPECT_EQ(classify(401, json::object()), "image_provider_invalid");
  EXPECT_EQ(classify(422, json::object()), "image_input_invalid");
  EXPECT_EQ(classify(429, json::object()), "image_quota_exhausted");
  EXPECT_EQ(classify(403, json::object()), "image_model_unavailable");
}

TEST(InteractionBody, PartsFormatAndOptions) {
  json j = nano_request();
  j["outputFormat"] = "jpeg";
  j["background"] = "opaque";
  // Disagrees with outputFormat on purpose: the body below asks for image/jpeg, so outputFormat
  // wins over the mime_type given here.
  j["responseFormat"] = {{"type", "image"}, {"mime_type", "image/png"}};
  j["references"] = {
      json{{"data", ""}, {"mimeType", "image/png"}, {"stagedIndex", 0}, {"byteSize", 5}}};
  // The three media kinds travel in different ways: plain text is decoded into a text part without
  // a resolution, the PDF stays inline and the video needs an uploaded file.
  j["gemini"] = {{"mediaResolution", "high"},
                 {"includeText", true},
                 {"thinkingLevel", "high"},
                 {"mediaReferences",
                  {{{"data", "aGk="}, {"mimeType", "text/plain"}},
                   {{"data", "JVBERi0="}, {"mimeType", "application/pdf"}},
                   {{"data", "AAAA"}, {"mimeType", "video/mp4"}}}}};
  auto request = read(j);
  ASSERT_TRUE(request);
  nano_banana::StagedUris uris;
  // The reference was staged, so without the address of its upload there is nothing to point at.
  EXPECT_EQ(nano_banana::interaction_body(*request, uris).error().code, "image_scope_unavailable");
  uris.references[0] = "https://g/v1beta/files/r";
  // Still refused, because the video's address is missing as well.
  EXPECT_EQ(nano_banana::interaction_body(*request, uris).error().code, "image_scope_unavailable");
  // Keyed by the position in mediaReferences: the video is third, so its key is 2. The text and
  // the PDF at 0 and 1 need no entry.
  uris.media[2] = "https://g/v1beta/files/v";
  auto body = nano_banana::interaction_body(*request, uris);
  ASSERT_TRUE(body);
  // Parsed on both sides, so the order of members does not matter but that of the arrays does:
  // prompt, references, then media. includeText adds the text format before the image, and store
  // is sent as false when the request does not mention it.
  EXPECT_EQ(json::parse(caldermoss::json::write_canonical(*body).value()), json::parse(R"({
      "generation_config": {"thinking_level": "high"},
      "input": [
        {"type": "text", "text": "A lighthouse at dusk"},
        {"type": "image", "mime_type": "image/png", "uri": "https://g/v1beta/files/r", "resolution": "high"},
        {"type": "text", "text": "hi"},
        {"type": "document", "mime_type": "application/pdf", "data": "JVBERi0=", "resolution": "high"},
        {"type": "video", "mime_type": "video/mp4", "uri": "https://g/v1beta/files/v", "resolution": "high"}],
      "model": "gemini-nano-banana-3",
      "response_format": [{"type": "text"},
                          {"type": "image", "mime_type": "image/jpeg", "background": "opaque"}],
      "store": false})"));

  json invalid_text = nano_request();
  // These two bytes are not valid UTF-8, so they cannot become a text part in a JSON body.
  invalid_text["gemini"] = {
      {"mediaReferences",
       {{{"data", test_support::base64("\xFF\xFE")}, {"mimeType", "text/plain"}}}}};
  EXPECT_EQ(nano_banana::interaction_body(*read(invalid_text), {}).error().code,
            "image_reference_invalid");
  json upscale = nano_request();
  // This upscale has no reference, which validate would refuse. The builder still makes a body, so
  // callers have to run the check themselves.
  upscale["gemini"] = {{"task", "upscale"}};
  auto upscaled = nano_banana::interaction_body(*read(upscale), {});
  ASSERT_TRUE(upscaled);
  EXPECT_FALSE(upscaled->contains("input")) << "an upscale gets no prompt";
  EXPECT_EQ((*upscaled)["generation_config"]["image_config"]["task"], "upscale");
}

TEST(NanoBananaReply, AcceptedImagesTextAndWhatMarksTheSetIncomplete) {
  const std::string png = test_support::base64(test_support::tiny_png());
  // The items below carry no mime type, so the format is told from the first bytes; these are the
  // start of a JPEG.
  const std::string jpeg = test_support::base64("\xFF\xD8\xFF\xE0 jpeg");
  // A byte order mark and an XML declaration stand before the svg tag and must not hide it.
  const std::string svg =
      test_support::base64("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"></svg>");
  const auto decode = [](const json& reply, bool store, const char* format, bool text) {
    return nano_banana_response::decode(caldermoss::json::Value::parse(reply.dump()), store, format,
                                        text);
  };
  const auto step = [](json content) {
    return json{{"type", "model_output"}, {"content", content}};
  };
  const auto image = [](const std::string& data) {
    return json{{"type", "image"}, {"data", data}};
  };

  auto stored =
      decode({{"status", "completed"}, {"steps", {step({image(png)})}}}, true, "png", false);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->incomplete) << "storing asked for, no id given";
  // The only image has the wrong format, so nothing is left to return.
  EXPECT_EQ(decode({{"status", "completed"}, {"steps", {step({image(jpeg)})}}}, false, "png", false)
                .error()
                .code,
            "image_output_invalid");
  // The same useless image with text beside it: the text makes this a refusal, even though the
  // caller did not ask for text.
  EXPECT_EQ(decode({{"status", "completed"},
                    {"steps", {step({image(jpeg), {{"type", "text"}, {"text", "sorry"}}})}}},
                   false, "png", false)
                .error()
                .code,
            "image_refused");
  // The status decides before any steps are read, as neither this reply nor the next two have
  // them.
  EXPECT_EQ(decode({{"status", "cancelled"}}, false, "png", false).error().code, "image_canceled");
  EXPECT_EQ(decode({{"status", "queued"}}, false, "png", false).error().code,
            "image_outcome_unknown");
  EXPECT_EQ(decode({{"status", "failed"}, {"error", {{"code", "safety"}}}}, false, "png", false)
                .error()
                .code,
            "image_refused");

  json fifteen = json::array();
  for (int i = 0; i < 15; ++i)
    fifteen.push_back(image(png));
  // One JPEG among fifteen images where PNG was asked for.
  fifteen[1] = image(jpeg);
  auto many = decode({{"status", "completed"}, {"steps", {step(fifteen)}}}, false, "png", false);
  ASSERT_TRUE(many);
  // Skipping the JPEG leaves fourteen PNGs, and still 13 come back, so a cap applies as well.
  EXPECT_EQ(many->files.size(), 13u);
  EXPECT_EQ(many->files[1].source_index, 2u) << "skipped items still count";
  EXPECT_TRUE(many->incomplete);

  // The PNG does not fit the wanted SVG, so one image is taken and the set is marked incomplete
  // instead of failing.
  auto mixed = decode({{"status", "completed"}, {"steps", {step({image(svg), image(png)})}}}, false,
                      "svg", false);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->files[0].mime_type, "image/svg+xml");
  EXPECT_TRUE(mixed->incomplete);

  // 64 texts and then an image make 65 items, one more than the contents list holds below.
  json chatty = json::array();
  for (int i = 0; i < 64; ++i)
    chatty.push_back({{"type", "text"}, {"text", "t" + std::to_string(i)}});
  chatty.push_back(image(png));
  auto texts = decode({{"id", "int-1"}, {"status", "completed"}, {"steps", {step(chatty)}}}, true,
                      "png", true);
  ASSERT_TRUE(texts);
  // The image keeps its place at the end and a text gives way: t0 to t62 make 63 entries, the
  // image is the 64th and t63 is dropped. The set is incomplete for that reason, since the id is
  // present this time.
  ASSERT_EQ(texts->contents->size(), 64u);
  EXPECT_EQ(texts->contents->at(62).text, "t62");
  EXPECT_EQ(texts->contents->back().kind, nano_banana_response::OutputContent::Kind::image);
  EXPECT_EQ(texts->interaction_id, "int-1");
  EXPECT_TRUE(texts->incomplete);
}

TEST(UsagePhase, CountsByProviderWithinTheExactRange) {
  // Gives the written text and not a JSON value, so the member order is checked too.
  const auto phase = [](const char* provider, const json& body) {
    const auto value = caldermoss::json::Value::parse(body.dump());
    return caldermoss::json::write(usage::ImagePhase::received(provider, &value).to_json()).value();
  };
  // OpenAI's names are turned into the shared ones, for example input_tokens into
  // total_input_tokens. A count of zero is still written, as the image tokens show.
  EXPECT_EQ(
      phase("openai", {{"usage",
                        {{"input_tokens", 10},
                         {"output_tokens", 20},
                         {"total_tokens", 30},
                         {"input_tokens_details", {{"text_tokens", 10}, {"image_tokens", 0}}}}}}),
      R"({"phase":"response_received","usage":{"input_tokens_by_modality_image":0,)"
      R"("input_tokens_by_modality_text":10,"total_input_tokens":10,"total_output_tokens":20,)"
      R"("total_tokens":30}})");
  // 9007199254740992 is 2 to the power 53 and is dropped, while one less is kept, as are only
  // whole numbers that are not negative. The modality name has to match exactly, so "TEXT" is left
  // out, and of the two image counts the later 2 stands, not their sum of 3.
  EXPECT_EQ(phase("gemini", {{"usage",
                              {{"total_tokens", 9007199254740992ull},
                               {"total_input_tokens", 9007199254740991ull},
                               {"total_output_tokens", -1},
                               {"total_thought_tokens", 1.5},
                               {"input_tokens_by_modality",
                                {{{"modality", "TEXT"}, {"tokens", 5}},
                                 {{"modality", "image"}, {"tokens", 1}},
                                 {{"modality", "image"}, {"tokens", 2}}}}}}}),
            R"({"phase":"response_received","usage":{"input_tokens_by_modality_image":2,)"
            R"("total_input_tokens":9007199254740991}})");
  // Without a body the phase is still reported, just with no usage member.
  EXPECT_EQ(
      caldermoss::json::write(usage::ImagePhase::received("openai", nullptr).to_json()).value(),
      R"({"phase":"response_received"})");
}

TEST(ImageReadiness, RecordsCarryTheStateAndNeverAKey) {
  using namespace credential_errors;
  // The revision 7 is written as the string "7", the form in which a request's
  // expectedCredentialRevision is given.
  EXPECT_EQ(caldermoss::json::write(readiness("gemini", Available{7})).value(),
            R"({"checkedAt":null,"configured":true,"credentialRevision":"7","message":null,)"
            R"("provider":"gemini","status":"available"})");
  // The time and the message are written as null, but a revision or failure code that does not
  // apply is left out altogether.
  EXPECT_EQ(caldermoss::json::write(readiness("openai", Missing{})).value(),
            R"({"checkedAt":null,"configured":false,"message":null,"provider":"openai",)"
            R"("status":"missing"})");
  // A key that cannot be used still counts as configured, which sets this state apart from a
  // missing one.
  EXPECT_EQ(caldermoss::json::write(readiness("openai", Unavailable{})).value(),
            R"({"checkedAt":null,"configured":true,"failureCode":"image_credential_unavailable",)"
            R"("message":null,"provider":"openai","status":"unavailable"})");
}

}  // namespace
}  // namespace caldermoss::image_generation
