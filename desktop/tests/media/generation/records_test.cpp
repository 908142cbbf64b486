// The claim as read from the agent service and the result as written back: the strict reading
// that refuses a claim whole, and the exact shapes of what is posted.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claims.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "media/generation/delivery/delivery.hpp"

namespace caldermoss::media_generation::contracts {
namespace {

using nlohmann::json;
namespace claims = test_claims;

// Checks the JSON border of media generation: read_claim on what comes in, to_json on what goes
// out. The reading tests start from a valid claim built by test_claims, change it as JSON and pass
// its text through read(), which yields either a claim or an error with a message. The writing
// tests fill result structs and compare the dumped text, so key order and omitted members count as
// well as values. The last tests cover the delivery helpers for checkpoints, provider error bodies
// and identifiers.
std::expected<MediaNativeClaim, caldermoss::json::ReadError> read(const json& claim) {
  return read_claim(claim.dump());
}
// The expected texts have keys out of alphabetical order, such as "status" before "output". A
// default nlohmann::json would sort them, so to_json has to return a type that keeps insertion
// order.
std::string written(const MediaNativeResult& result) {
  return to_json(result).dump();
}

// One change is made per case, so a refusal can be put down to that change. Unknown keys are
// refused at every level tried, and spellings are matched exactly, with no trimming or case
// folding.
TEST(ClaimReading, RefusesTheWholeClaimForOneBadMember) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases = {
      {"an extra top-level key", [](json& c) { c["extra"] = 1; }},
      {"an extra key in speech", [](json& c) { c["speech"]["pitch"] = 1; }},
      {"an extra key in output", [](json& c) { c["output"]["fps"] = 24; }},
      {"an extra key in staging", [](json& c) { c["staging"]["mode"] = "x"; }},
      {"an extra key in an input",
       [](json& c) {
         // The speech claim has an empty input list, so an input is put in first to carry the
         // extra key.
         c["inputs"] = json::array({claims::image_input()});
         c["inputs"][0]["note"] = "x";
       }},
      {"an extra key in the controls",
       [](json& c) {
         c["higgsfield"] = {{"revision", "1"}, {"idempotencyKey", "k"}, {"x", 1}};
       }},
      {"a usage inside the retrieval",
       [](json& c) {
         // A checkpoint written by delivery::to_json does have a usage key, so it cannot be copied
         // unchanged into a claim's retrieval.
         c["retrieval"] = {
             {"outputFile", "files/a"}, {"files", {"files/a"}}, {"usage", json::object()}};
       }},
      {"no inputs", [](json& c) { c.erase("inputs"); }},
      {"a null required member", [](json& c) { c["prompt"] = nullptr; }},
      {"a duration of 256", [](json& c) { c["output"]["durationSeconds"] = 256; }},
      {"a duration with a fraction", [](json& c) { c["output"]["durationSeconds"] = 5.5; }},
      {"a size cap with a fraction", [](json& c) { c["staging"]["maxOutputBytes"] = 10.5; }},
      {"a model in other letter case", [](json& c) { c["model"] = "GPT-4o-mini-tts"; }},
      {"a format in capitals", [](json& c) { c["output"]["format"] = "MP3"; }},
      {"an aspect ratio with a blank", [](json& c) { c["output"]["aspectRatio"] = " 16:9"; }},
      {"an aspect ratio with an x", [](json& c) { c["output"]["aspectRatio"] = "16x9"; }},
      {"a Gemini voice in lower case", [](json& c) { c["speech"]["voice"] = "kore"; }},
      {"an operation given as a number", [](json& c) { c["operation"] = 0; }},
  };
  for (const auto& test : cases) {
    // Built afresh for each case, since the change edits the claim in place and would otherwise
    // carry over into the next one.
    json claim = claims::speech();
    test.change(claim);
    EXPECT_FALSE(read(claim)) << test.what;
  }
  // The same text given twice is refused too, even with equal values.
  std::string text = claims::speech().dump();
  // A json object cannot hold a key twice, so the text itself is edited. Position 1 is just after
  // the opening brace, which gives {"prompt":"x", followed by the claim's own members, prompt
  // among them.
  text.insert(1, "\"prompt\":\"x\",");
  EXPECT_FALSE(read_claim(text));
}

// The counterpart to the null prompt refused above: for these members null means the same as
// leaving the key out.
TEST(ClaimReading, NullOptionalsReadAsAbsentAndIntegersAsNumbers) {
  json claim = claims::speech();
  for (const char* key :
       {"higgsfield", "previousInteraction", "sourceProviderVideo", "providerOperation",
        "providerScope", "expectedCredentialRevision", "retrieval"})
    claim[key] = nullptr;
  auto read_back = read(claim);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_FALSE(read_back->higgsfield || read_back->previous_interaction ||
               read_back->source_provider_video || read_back->provider_operation ||
               read_back->provider_scope || read_back->expected_credential_revision ||
               read_back->retrieval);
  ASSERT_TRUE(read_back->speech);
  EXPECT_EQ(read_back->speech->speed, 1.0F);
  EXPECT_TRUE(read_back->inputs.empty());

  // Speech may be absent even in a claim for a speech model. Reading judges the form of the claim,
  // not whether the model has what it needs.
  claim["speech"] = nullptr;
  EXPECT_FALSE(read(claim)->speech);
}

// Two spellings of the model lead to one enum value, so code after the reader does not see which
// name was sent.
TEST(ClaimReading, TheOlderOmniNameAndTheRefusedOperationsStillRead) {
  json claim = claims::omni();
  claim["model"] = "gemini-omni-1.1-flash";
  EXPECT_EQ(read(claim)->model, MediaModel::gemini_omni_flash);
  // A model and an operation that do not belong together still read. A claim that will be refused
  // later must first be readable, so this check does not belong in read_claim.
  claim["model"] = "higgsfield/marketing";
  claim["operation"] = "veo_predict";
  auto read_back = read(claim);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->operation, Operation::veo_predict);
}

TEST(ClaimReading, ARejectedValueNamesTheAcceptedSpellingsInOrder) {
  json claim = claims::speech();
  claim["output"]["format"] = "ogg";
  auto read_back = read(claim);
  ASSERT_FALSE(read_back);
  // Searching for the list alone leaves the rest of the message free to change, but fixes the
  // order of the accepted spellings.
  EXPECT_NE(read_back.error().message.find("mp3, wav, mp4, webm"), std::string::npos)
      << read_back.error().message;
}

TEST(ResultWriting, EachVariantHasItsKeysInOrderAndLeavesUnsetOnesOut) {
  CompletedResult done;
  done.output = {"audio/mpeg", 3, std::string(64, 'b')};
  done.credential_revision = "7";
  // providerCleanup was not set and is written with its default, whereas the unset usage has no
  // key at all.
  EXPECT_EQ(written(done),
            R"({"status":"completed","output":{"mimeType":"audio/mpeg","byteSize":3,"sha256":")" +
                std::string(64, 'b') +
                R"("},"providerCleanup":"not_applicable","credentialRevision":"7"})");

  done.usage = MediaUsage{};
  // A usage that is set but empty is written as {}, which keeps it apart from one that is not set.
  // Its place is between output and providerCleanup.
  EXPECT_NE(written(done).find(R"("usage":{},"providerCleanup")"), std::string::npos);

  FailedResult failed;
  failed.failure_code = FailureCode::outcome_unknown;
  failed.submitted = Submitted::unknown;
  failed.provider_cleanup = ProviderCleanup::retained;
  // The first and last members are empty and leave no key behind, so the written diagnostic holds
  // just stage and reason.
  failed.diagnostic = DeliveryDiagnostic{std::nullopt, delivery::DeliveryStage::stream,
                                         delivery::DeliveryReason::interrupted, std::nullopt};
  failed.cost_usd = 0.5;
  EXPECT_EQ(
      written(failed),
      R"({"status":"failed","failureCode":"media_outcome_unknown","submitted":"unknown",)"
      R"("providerCleanup":"retained","diagnostic":{"stage":"stream","reason":"interrupted"},)"
      R"("costUsd":0.5})");
  // The member changes its JSON type with its value: unknown is the string "unknown", while no is
  // the boolean false. Whoever parses it must accept both.
  failed.submitted = Submitted::no;
  EXPECT_NE(written(failed).find(R"("submitted":false)"), std::string::npos);

  EXPECT_EQ(
      written(CleanupFinishedResult{ProviderCleanup::deleted, "3"}),
      R"({"status":"cleanup_finished","providerCleanup":"deleted","credentialRevision":"3"})");
}

// Checkpoints write their empty members as null, where results leave them out, so the two forms
// cannot share one rule for absent values.
TEST(DeliveryRecords, CheckpointsAndErrorBodiesKeepTheirExactForms) {
  RetrievalCheckpoint checkpoint{"files/a", {"files/a"}, std::nullopt, std::nullopt, "2"};
  EXPECT_EQ(
      delivery::to_json(checkpoint).dump(),
      R"({"outputFile":"files/a","files":["files/a"],"interaction":null,"usage":null,"credentialRevision":"2"})");

  EXPECT_EQ(delivery::rpc_code_from_error_body(
                json::parse(R"({"error":{"status":"PERMISSION_DENIED"}})")),
            delivery::RpcCode::permission_denied);
  // The status must be a string in the exact upper-case spelling, inside an error object. A
  // lower-case name, a number and an error that is itself a string all yield no code and do not
  // throw.
  for (const char* body : {R"({"error":{"status":"permission_denied"}})",
                           R"({"error":{"status":7}})", R"({"error":"PERMISSION_DENIED"})"})
    EXPECT_FALSE(delivery::rpc_code_from_error_body(json::parse(body))) << body;
}

TEST(DeliveryRecords, IdentifierRules) {
  // 128 characters is the longest id accepted; 129 is refused.
  EXPECT_TRUE(delivery::valid_file_id(std::string(128, 'a')));
  EXPECT_FALSE(delivery::valid_file_id(std::string(129, 'a')));
  // The last entry is one accented letter in UTF-8, which shows that letters outside ASCII do not
  // count as letters here.
  for (const char* bad : {"", "a.b", "a/b", "\xc3\xa9"})
    EXPECT_FALSE(delivery::valid_file_id(bad)) << bad;
  // Revisions allow a dot and a colon, unlike file ids, which refuse the dot. A slash or a blank
  // is refused in both or in revisions respectively.
  EXPECT_TRUE(delivery::valid_credential_revision("v1.2:rev_3-x"));
  EXPECT_FALSE(delivery::valid_credential_revision("a/b"));
  EXPECT_FALSE(delivery::valid_credential_revision("a b"));
  // Both prefixes are removed, not just the first: "files/files/x" gives "x" and not "files/x".
  EXPECT_EQ((RetrievalClaim{"files/files/x", {}, {}, {}}.output_file_id()), "x");
}

}  // namespace
}  // namespace caldermoss::media_generation::contracts
