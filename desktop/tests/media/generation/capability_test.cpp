// Which claims the application takes on, decided from the claim alone.

#include "media/generation/capability/capability.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "claims.hpp"

namespace caldermoss::media_generation::capability {
namespace {

using nlohmann::json;
namespace claims = test_claims;

// One row of a table: the label printed when the row fails, the claim to judge, and the verdict
// expected for it.
struct Case {
  const char* what;
  json claim;
  bool accepted;
};

// Takes the claim by value and edits that copy, so a shared base such as gemini or input stays as
// it was and can serve many rows. Calls nest, which lets a row reshape an input inside the claim
// it is changing.
json with(json claim, const std::function<void(json&)>& change) {
  change(claim);
  return claim;
}

// Sends the claim through its serialised form and the real reader before the check, so a row
// expected to be refused must still be readable. A claim that can't be read fails the test instead
// of passing as a refusal. With the default rules, nothing is delegated.
bool accepted(const json& claim, const DelegatedRules& rules = {}) {
  auto read = contracts::read_claim(claim.dump());
  // The streamed text is evaluated only when the expectation fails, which matters because error()
  // may be called only on a result that holds no value.
  EXPECT_TRUE(read) << read.error().path << ": " << read.error().message;
  // EXPECT_TRUE records a failure but carries on, so this return keeps the dereference below from
  // touching a missing value.
  if (!read)
    return false;
  auto checked = validate_claim(*read, rules);
  // A refusal must also equal the plain request_rejected failure. A rule that refuses with another
  // code therefore can't be tested through this helper.
  if (!checked) {
    EXPECT_EQ(checked.error(), MediaFailure(contracts::FailureCode::request_rejected));
  }
  return checked.has_value();
}

// Uses EXPECT rather than ASSERT, so one run reports every row that disagrees, each by its label.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(accepted(c.claim), c.accepted) << c.what;
}

// Rows start from an accepted claim and alter it, so a refusal points at the altered part.
TEST(ClaimChecks, Speech) {
  // The speech fixture is an OpenAI claim; operation, model, voice, format and staged path are
  // switched together to get an accepted Gemini one.
  const json gemini = with(claims::speech(), [](json& c) {
    c["operation"] = "gemini_speech";
    c["model"] = "gemini-3.8-flash-tts";
    c["speech"]["voice"] = "Kore";
    c["output"]["format"] = "wav";
    c["staging"]["outputPath"] = "/stage/output.wav";
  });
  // Limits are tested on both sides: speeds 0.25 and 4.0 pass while 0.24 and 4.01 do not, and 4096
  // characters pass while 4097 do not. Gemini refuses 1.25 although it lies inside the OpenAI
  // range. The id in braces still has 36 characters with dashes in the usual places, so a check of
  // length and dashes alone would let it through.
  expect_all({
      {"an OpenAI speech claim", claims::speech(), true},
      {"the slowest speed", with(claims::speech(), [](json& c) { c["speech"]["speed"] = 0.25; }),
       true},
      {"the fastest speed", with(claims::speech(), [](json& c) { c["speech"]["speed"] = 4.0; }),
       true},
      {"too slow", with(claims::speech(), [](json& c) { c["speech"]["speed"] = 0.24; }), false},
      {"too fast", with(claims::speech(), [](json& c) { c["speech"]["speed"] = 4.01; }), false},
      {"a Gemini voice on OpenAI",
       with(claims::speech(), [](json& c) { c["speech"]["voice"] = "Kore"; }), false},
      {"no voice settings", with(claims::speech(), [](json& c) { c.erase("speech"); }), false},
      {"a blank text", with(claims::speech(), [](json& c) { c["prompt"] = " \n "; }), false},
      {"a text of 4096 characters",
       with(claims::speech(), [](json& c) { c["prompt"] = std::string(4096, 'a'); }), true},
      {"a text of 4097 characters",
       with(claims::speech(), [](json& c) { c["prompt"] = std::string(4097, 'a'); }), false},
      {"a stored interaction",
       with(claims::speech(), [](json& c) { c["storeInteraction"] = true; }), false},
      {"a Gemini speech claim", gemini, true},
      {"Gemini speech faster", with(gemini, [](json& c) { c["speech"]["speed"] = 1.25; }), false},
      {"Gemini speech as mp3", with(gemini, [](json& c) { c["output"]["format"] = "mp3"; }), false},
      {"Gemini speech on the OpenAI operation",
       with(gemini, [](json& c) { c["operation"] = "openai_speech"; }), false},
      {"an upper-case attempt id",
       with(claims::speech(),
            [](json& c) { c["attemptId"] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"; }),
       false},
      {"an id in braces",
       with(claims::speech(),
            [](json& c) { c["attemptId"] = "{aaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee}"; }),
       false},
      {"a revision with a slash",
       with(claims::speech(), [](json& c) { c["expectedCredentialRevision"] = "1/2"; }), false},
  });
}

TEST(ClaimChecks, VideoAndMusic) {
  const json input = claims::image_input();
  // For omni images, 20971520 bytes is 20 × 1024 × 1024 and is the last size accepted. The count
  // form json(10, x) builds an array of ten equal copies, so the accepted Lyria row also shows
  // that repeated inputs are allowed.
  expect_all({
      {"omni text to video", claims::omni(), true},
      {"omni with a square frame",
       with(claims::omni(), [](json& c) { c["output"]["aspectRatio"] = "1:1"; }), false},
      {"omni at 480p", with(claims::omni(), [](json& c) { c["output"]["resolution"] = "480p"; }),
       false},
      {"omni with a references marker",
       with(claims::omni(), [](json& c) { c["prompt"] = "x [# References y"; }), false},
      {"omni edit with a source",
       with(claims::omni("edit"),
            [&](json& c) {
              // The image fixture becomes a video source by changing role, kind and MIME type
              // together.
              c["inputs"] = {with(input, [](json& i) {
                i["role"] = "edit_source";
                i["kind"] = "video";
                i["mimeType"] = "video/mp4";
              })};
            }),
       true},
      {"omni edit with a source and a previous interaction",
       with(claims::omni("edit"),
            [&](json& c) {
              c["inputs"] = {with(input, [](json& i) {
                i["role"] = "edit_source";
                i["kind"] = "video";
                i["mimeType"] = "video/mp4";
              })};
              // The source alone passes in the row above and a previous interaction alone passes
              // in the row below; only the pair is refused.
              c["previousInteraction"] = "v1_abc";
            }),
       false},
      {"omni edit of a previous interaction",
       with(claims::omni("edit"), [](json& c) { c["previousInteraction"] = "v1_a"; }), true},
      {"a handle of three bytes",
       with(claims::omni("continue"), [](json& c) { c["previousInteraction"] = "v1_"; }), false},
      {"omni from one image",
       with(claims::omni("image_to_video"), [&](json& c) { c["inputs"] = {input}; }), true},
      {"an image of exactly 20 MiB",
       with(claims::omni("image_to_video"),
            [](json& c) { c["inputs"] = {claims::image_input("first_frame", 20971520)}; }),
       true},
      {"an image one byte over 20 MiB",
       with(claims::omni("image_to_video"),
            [](json& c) { c["inputs"] = {claims::image_input("first_frame", 20971521)}; }),
       false},
      {"an empty image",
       with(claims::omni("image_to_video"),
            [](json& c) { c["inputs"] = {claims::image_input("first_frame", 0)}; }),
       false},
      {"a digest in capitals",
       with(claims::omni("image_to_video"),
            [&](json& c) {
              // The length is right for a SHA-256 in hex, so the capitals are what is left to
              // refuse.
              c["inputs"] = {with(input, [](json& i) { i["sha256"] = std::string(64, 'A'); })};
            }),
       false},
      {"a middle frame",
       with(claims::omni("keyframes"),
            [](json& c) { c["inputs"] = {claims::image_input("middle_frame")}; }),
       false},
      {"a Veo operation to follow", claims::veo(), true},
      {"the fast Veo model's own operation", claims::veo("veo-3.1-fast-generate-preview"), true},
      {"another model's Veo operation",
       with(claims::veo("veo-3.1-fast-generate-preview"),
            [](json& c) {
              // The operation path names a model, and it must be the claim's own: here the claim
              // says the fast model and the path the other one.
              c["providerOperation"] = "models/veo-3.1-generate-preview/operations/op-1";
            }),
       false},
      {"Veo without an operation",
       with(claims::veo(), [](json& c) { c.erase("providerOperation"); }), false},
      {"Lyria music", claims::lyria(), true},
      {"Lyria with ten inspirations",
       with(claims::lyria(),
            [](json& c) { c["inputs"] = json(10, claims::image_input("inspiration")); }),
       true},
      {"Lyria with eleven inspirations",
       with(claims::lyria(),
            [](json& c) { c["inputs"] = json(11, claims::image_input("inspiration")); }),
       false},
      {"Lyria images over 32 MiB",
       with(claims::lyria(),
            [](json& c) {
              // The sizes add up to 33554433 bytes, one more than 32 MiB, so the total is what
              // goes over.
              c["inputs"] = {claims::image_input("inspiration", 16777216),
                             claims::image_input("inspiration", 16777217)};
            }),
       false},
      {"the marketing model",
       with(claims::omni(), [](json& c) { c["model"] = "higgsfield/marketing"; }), false},
  });
}

TEST(ClaimChecks, Retrievals) {
  json files = json::array();
  // Gives files/f0 to files/f15, exactly the largest count accepted.
  for (int i = 0; i < 16; ++i)
    files.push_back("files/f" + std::to_string(i));
  expect_all({
      {"a retrieval", claims::retrieval_claim(), true},
      {"a clean-up", claims::retrieval_claim("omni_cleanup"), true},
      {"sixteen files",
       with(claims::retrieval_claim(),
            [&](json& c) {
              // files/f3 is in the list, so this row and the next differ only in the number of
              // files. A braced list of key and value pairs becomes an object.
              c["retrieval"] = {{"outputFile", "files/f3"}, {"files", files}};
            }),
       true},
      {"seventeen files",
       with(claims::retrieval_claim(),
            [&](json& c) {
              // Extends a copy, because files is captured by reference and must stay at sixteen
              // entries.
              json more = files;
              more.push_back("files/f16");
              c["retrieval"] = {{"outputFile", "files/f3"}, {"files", more}};
            }),
       false},
      {"a file twice",
       with(claims::retrieval_claim(),
            [](json& c) {
              // Plain strings in braces become an array, not an object.
              c["retrieval"]["files"] = {"files/out-1", "files/out-1"};
            }),
       false},
      {"an empty file id",
       with(claims::retrieval_claim(),
            [](json& c) {
              c["retrieval"]["files"] = {"files/out-1", "files/"};
            }),
       false},
      {"an output not among the files",
       with(claims::retrieval_claim(),
            [](json& c) { c["retrieval"]["outputFile"] = "files/other"; }),
       false},
      {"no retrieval", with(claims::retrieval_claim(), [](json& c) { c.erase("retrieval"); }),
       false},
      {"a retrieval on a generation",
       with(claims::omni(),
            [](json& c) {
              // The retrieval is consistent in itself, with its output among its files; it is
              // refused because the claim is a generation.
              c["retrieval"] = {{"outputFile", "files/a"}, {"files", {"files/a"}}};
            }),
       false},
  });
}

// Claims for these two providers are refused when no rule is supplied; otherwise the supplied
// rule's verdict is the result.
TEST(ClaimChecks, TogetherAndHiggsfieldGoToTheirOwnRules) {
  const json together = with(claims::omni(), [](json& c) {
    c["model"] = "ByteDance/Seedance-2.5";
    c["operation"] = "together_video";
  });
  const json higgsfield = with(claims::omni(), [](json& c) {
    c["model"] = "higgsfield/kling-4";
    c["operation"] = "higgsfield_video";
  });
  EXPECT_FALSE(accepted(together));
  EXPECT_FALSE(accepted(higgsfield));
  // The rules add different amounts, so the final sum shows which ones ran: 1 from together plus
  // 10 from higgsfield makes 11.
  int asked = 0;
  DelegatedRules rules;
  rules.together = [&](const MediaNativeClaim&) -> std::expected<void, MediaFailure> {
    ++asked;
    return {};
  };
  rules.higgsfield = [&](const MediaNativeClaim&) -> std::expected<void, MediaFailure> {
    asked += 10;
    // Differs from the usual request_rejected, so the test can tell that the rule's own failure
    // comes back.
    return std::unexpected(MediaFailure(contracts::FailureCode::cost_limit));
  };
  EXPECT_TRUE(accepted(together, rules));
  // Validates directly because accepted() would report cost_limit as a test failure. The same
  // claim has already been through the reader in the call without rules above.
  auto read = contracts::read_claim(higgsfield.dump());
  EXPECT_EQ(validate_claim(*read, rules).error().code, contracts::FailureCode::cost_limit);
  EXPECT_EQ(asked, 11);
}

}  // namespace
}  // namespace caldermoss::media_generation::capability
