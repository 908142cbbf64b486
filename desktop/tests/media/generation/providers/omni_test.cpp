/*
 * Exercises the omni provider at two levels. The first tests call the request builder and response
 * parser directly; the later ones run whole attempts through a MediaRunner against a fake Gemini
 * server. OmniBench scripts a successful exchange in its constructor, so a test changes the claim,
 * the host or the reply first, then calls run() and reads the result. What the fake recorded and
 * the attempt's cleanup state together show which remote copies were removed.
 */
#include "media/generation/providers/omni/omni.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "attempt_fixture.hpp"
#include "base64/base64.hpp"
#include "media/generation/providers/omni/flow/omni_flow.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "provider_fakes/provider_fakes.hpp"

namespace caldermoss::media_generation {
namespace {

using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaMode;
using omni::UploadedInput;

// Handed to the parser and to OmniSettings as the check for an interaction id. The ids in the
// canned answers start with this prefix, so they pass.
bool handle_shape(std::string_view id) {
  return id.starts_with("v1_");
}

// Baseline claim that tests adjust. The prompt text reappears verbatim in the compose_text
// expectations, so changing it here breaks them.
contracts::MediaNativeClaim omni_claim() {
  contracts::MediaNativeClaim c;
  c.operation = contracts::Operation::omni_interaction;
  c.modality = contracts::Modality::video;
  c.model = contracts::MediaModel::gemini_omni_flash;
  c.mode = MediaMode::reference_to_video;
  c.prompt = "a red kite";
  c.output.format = contracts::OutputFormat::mp4;
  return c;
}

// The MIME type follows from the kind: an image becomes image/png and anything else video/mp4.
UploadedInput up(InputKind kind, InputRole role, std::string uri) {
  return {std::move(uri), kind == InputKind::image ? "image/png" : "video/mp4", kind, role};
}

// Inputs are passed in as style, last frame, first frame, video, so the expected order cannot come
// from leaving them as they were.
TEST(OmniRequests, InputsAreOrderedLabelledAndTagged) {
  const auto ordered = omni::ordered({up(InputKind::image, InputRole::style, "s"),
                                      up(InputKind::image, InputRole::last_frame, "l"),
                                      up(InputKind::image, InputRole::first_frame, "f"),
                                      up(InputKind::video, InputRole::video_reference, "v")});
  std::vector<std::string> uris;
  for (const auto& in : ordered)
    uris.push_back(in.uri);
  EXPECT_EQ(uris, (std::vector<std::string>{"f", "l", "s", "v"}));
  // Two numberings run side by side. Image labels count from 1 over all images, so the style image
  // is Image3 after the two frames. Reference tags count from 0 over references alone, so that
  // same image is IMAGE_REF_0. Videos have their own count, which makes the fourth input Video1.
  EXPECT_EQ(omni::compose_text(omni_claim(), ordered),
            "[# Sources <FIRST_FRAME>@Image1 <LAST_FRAME>@Image2] "
            "[# References <IMAGE_REF_0>@Image3 <VIDEO_REF_0>@Video1] a red kite "
            "Use Image1 as the starting frame. Use Image2 as the final frame. "
            "Use Image3 as a style reference. "
            "Use Image3 only as references for video generation, not as literal initial frames. "
            "Use Video1 only as references. Do not use them as a source for video editing.");

  // The inspiration image takes the label Image2 but gets neither a tag nor a sentence. The second
  // style image is therefore Image3 while its tag is IMAGE_REF_1. With no frames among the inputs,
  // the Sources section is left out altogether.
  EXPECT_EQ(omni::compose_text(omni_claim(), {up(InputKind::image, InputRole::style, "a"),
                                              up(InputKind::image, InputRole::inspiration, "b"),
                                              up(InputKind::image, InputRole::style, "c")}),
            "[# References <IMAGE_REF_0>@Image1 <IMAGE_REF_1>@Image3] a red kite "
            "Use Image1 as a style reference. Use Image3 as a style reference. "
            "Use Image1, Image3 only as references for video generation, not as literal initial "
            "frames.");
  // Without inputs the prompt passes through unchanged, with no empty brackets around or before
  // it.
  EXPECT_EQ(omni::compose_text(omni_claim(), {}), "a red kite");
}

// One claim is changed step by step, so each check depends on the settings made above it.
TEST(OmniRequests, TheResponseFormatFollowsTheMode) {
  auto claim = omni_claim();
  claim.output.aspect_ratio = contracts::AspectRatio::wide;
  claim.output.duration_seconds = 8;
  claim.output.resolution = contracts::Resolution::p720;
  claim.previous_interaction = "v1_prev";
  const auto body = omni::request_body(claim, {});
  // Comparing the serialised text also proves that no further keys are present. The number 8
  // becomes "8s" and p720 becomes "720p".
  EXPECT_EQ(body["response_format"].dump(),
            R"({"aspect_ratio":"16:9","delivery":"uri","duration":"8s","resolution":"720p",)"
            R"("type":"video"})");
  EXPECT_EQ(body["previous_interaction_id"], "v1_prev");
  EXPECT_EQ(body["store"], true);
  // The claim still holds a wide aspect ratio here; the mode alone keeps it out of the request.
  claim.mode = MediaMode::extend;
  EXPECT_FALSE(omni::request_body(claim, {})["response_format"].contains("aspect_ratio"));
  // Likewise the duration is still 8 in the claim, yet an edit does not send it.
  claim.mode = MediaMode::edit;
  EXPECT_FALSE(omni::request_body(claim, {})["response_format"].contains("duration"));
  // An unset resolution leaves the key out instead of sending null.
  claim.output.resolution.reset();
  EXPECT_FALSE(omni::request_body(claim, {})["response_format"].contains("resolution"));
}

// Both arguments are spliced in as raw JSON. A non-empty extra must end with a comma because the
// steps key follows it directly; content may hold several elements joined by commas.
json::Value interaction(const std::string& content, const std::string& extra = "") {
  return json::Value::parse(R"({"id":"v1_abc",)" + extra +
                            R"("steps":[{"type":"model_output","content":[)" + content + "]}]}");
}

TEST(OmniRequests, TheAnswerCarriesOneMp4) {
  const std::string inline_video =
      R"({"type":"video","mime_type":"video/mp4","data":")" + base64::encode("MP4") + R"("})";
  // An empty code means the answer is accepted. An answer without a status counts as finished,
  // while running or cancelled fails even though a video is present. Two videos, a type other than
  // mp4 and data that is not base64 are each invalid output.
  const struct {
    json::Value doc;
    std::optional<FailureCode> code;
  } cases[] = {
      {interaction(inline_video), {}},
      {interaction(R"({"type":"video","mime_type":"video/mp4","uri":"files/x"})"), {}},
      {interaction(inline_video, R"("status":"running",)"), FailureCode::outcome_unknown},
      {interaction(inline_video, R"("status":"cancelled",)"), FailureCode::provider_failed},
      {interaction(R"({"type":"refusal"})"), FailureCode::safety_blocked},
      {interaction(inline_video + "," + inline_video), FailureCode::output_invalid},
      {interaction(R"({"type":"video","mime_type":"video/webm","uri":"files/x"})"),
       FailureCode::output_invalid},
      {interaction(R"({"type":"video","mime_type":"video/mp4","data":"!!"})"),
       FailureCode::output_invalid},
  };
  for (const auto& c : cases) {
    const auto out = omni::parse_response(c.doc, false, handle_shape);
    // Success is turned into an empty optional, so one comparison covers accepted and refused rows
    // alike.
    EXPECT_EQ(out ? std::nullopt : std::optional(out.error().code), c.code)
        << c.doc.dump().substr(0, 100);
    if (out) {
      EXPECT_FALSE(out->outcome.interaction_handle);
    }
  }
  // The same document parsed with the flag set to true now yields its id as the handle; with
  // false, the loop above expects none.
  EXPECT_EQ(omni::parse_response(interaction(inline_video), true, handle_shape)
                ->outcome.interaction_handle,
            "v1_abc");
}

// One attempt with a single first-frame image, wired to a fake that answers with an inline video.
struct OmniBench {
  OmniBench() {
    // Assigns the whole claim, so it has to come before the mode is changed or that change would
    // be lost.
    attempt.claim = omni_claim();
    attempt.claim.mode = MediaMode::image_to_video;
    attempt.output(contracts::OutputFormat::mp4, 1 << 20);
    attempt.add_input(InputRole::first_frame, InputKind::image, "image/png", "frame.png",
                      test_support::tiny_png());
    // The extra pair of braces around a step and around a content element makes each a one-element
    // JSON array instead of a bare object.
    nlohmann::json answer{{"id", "v1_abc"},
                          {"status", "completed"},
                          {"usage", {{"total_tokens", 40}}},
                          {"steps",
                           {{{"type", "model_output"},
                             {"content",
                              {{{"type", "video"},
                                {"mime_type", "video/mp4"},
                                {"data", base64::encode(test_support::tiny_mp4())}}}}}}}};
    gemini.interaction_reply(200, answer.dump());
    // The path must carry the same id as the answer above, since that is the interaction the flow
    // deletes.
    gemini.https().reply("DELETE", "/v1beta/interactions/v1_abc", 200, "{}");
  }

  // Builds the flow and runner afresh from the bench's current state, so whatever a test has
  // changed beforehand takes effect.
  std::expected<runner::RunSuccess, contracts::MediaFailure> run() {
    outside_http::Settings http;
    // The media transport and the file client both connect to the fake, so both need its CA file
    // to accept the certificate.
    http.extra_ca_file = gemini.ca_file();
    artifact_analysis::gemini_transport::Transport files_transport;
    files_transport.http = http;
    artifact_analysis::gemini_client::ClientTimings timings;
    // A short interval keeps any polling of uploaded files from slowing the tests.
    timings.poll_interval = std::chrono::milliseconds(1);
    auto flow = std::make_shared<omni_flow::OmniFlow>(
        omni_flow::OmniSettings{transport::MediaTransport(gemini.base_url(), http),
                                artifact_analysis::gemini_client::GeminiArtifactClient(
                                    gemini.base_url(), files_transport, timings),
                                download::FetchSettings{}, handle_shape});
    runner::FlowTable table;
    table.set(contracts::Operation::omni_interaction, flow);
    return attempt.run(runner::MediaRunner(std::move(table)));
  }

  test_support::GeminiFake gemini;
  testing::Attempt attempt;
};

TEST(OmniAttempt, AnInlineVideoIsStagedAndTheProvidersCopiesDeleted) {
  OmniBench b;
  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  // The digest is that of the decoded video, not of the base64 text in the answer.
  EXPECT_EQ(done->output.sha256, *digest::sha256_hex(test_support::tiny_mp4()));
  EXPECT_TRUE(b.gemini.files().empty()) << "the upload is gone again";
  ASSERT_EQ(b.gemini.deleted().size(), 1u);
  EXPECT_TRUE(b.gemini.deleted()[0].starts_with("files/"));
  // The upload is named by its input index and extension; the local name frame.png is not what is
  // looked for.
  bool named = false;
  for (const auto& r : b.gemini.requests())
    named = named || r.body.find(R"("display_name":"forvale-input-0.png")") != std::string::npos;
  EXPECT_TRUE(named);
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::deleted);
  EXPECT_FALSE(done->outcome.interaction_handle);
  EXPECT_EQ(b.attempt.facts.usage->total_tokens, 40u);
  // An inline video has no remote file to fetch later, so no checkpoint is reported.
  EXPECT_EQ(b.attempt.host.reports(), std::vector<std::string>{"submission_started"});
  // deleted() held only the uploaded file, so removal of the interaction is looked up in the
  // request log.
  bool interaction_deleted = false;
  for (const auto& r : b.gemini.requests())
    interaction_deleted =
        interaction_deleted || (r.method == "DELETE" && r.target == "/v1beta/interactions/v1_abc");
  EXPECT_TRUE(interaction_deleted);
}

// Storing the interaction reverses the cleanup: the handle is returned and the upload stays with
// the provider, because nothing may be deleted.
TEST(OmniAttempt, AStoredInteractionKeepsTheProvidersCopies) {
  OmniBench b;
  b.attempt.claim.store_interaction = true;
  const auto done = b.run();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome.interaction_handle, "v1_abc");
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::retained);
  EXPECT_TRUE(b.gemini.deleted().empty());
}

TEST(OmniAttempt, ARefusedAnswerStillDeletesTheUploads) {
  OmniBench b;
  // The test relies on this text-only answer being served in place of the video the bench
  // scripted.
  b.gemini.interaction_reply(
      200, R"({"id":"v1_abc","steps":[{"type":"model_output","content":[{"type":"text"}]}]})");
  const auto done = b.run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, FailureCode::safety_blocked);
  // The failure does not skip cleanup: the one uploaded frame is still removed.
  EXPECT_EQ(b.gemini.deleted().size(), 1u);
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::deleted);
  EXPECT_FALSE(std::filesystem::exists(b.attempt.directory() / "output.mp4"));
}

// Runs the same answer twice, with the host accepting and then refusing the checkpoint. Both runs
// fail, but they must leave the remote files in opposite states.
TEST(OmniAttempt, AGeneratedFileIsCheckpointedBeforeItsDelivery) {
  for (const bool refused : {false, true}) {
    OmniBench b;
    b.attempt.host.refuse_checkpoint = refused;
    nlohmann::json answer{
        {"id", "v1_abc"},
        {"steps",
         {{{"type", "model_output"},
           {"content",
            {{{"type", "video"},
              {"mime_type", "video/mp4"},
              {"uri", b.gemini.base_url() + "/v1beta/files/gen1:download?alt=media"}}}}}}}};
    b.gemini.interaction_reply(200, answer.dump());
    const auto done = b.run();
    ASSERT_FALSE(done);
    // The checkpoint carries the bare file name: the base URL, the API version and the
    // ":download?alt=media" ending are stripped from the uri.
    EXPECT_EQ(b.attempt.host.reports(),
              (std::vector<std::string>{"submission_started", "checkpoint:files/gen1"}));
    if (refused) {
      // The agent service withdrew the attempt: everything it made is removed.
      EXPECT_EQ(done.error().code, FailureCode::canceled);
      EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::deleted);
      // Two files: the uploaded frame and the generated video.
      EXPECT_EQ(b.gemini.deleted().size(), 2u);
      EXPECT_FALSE(b.attempt.facts.retrieval);
    } else {
      // The generated file is unknown to the fake, so the delivery fails; the provider's copies
      // now belong to the retrieval the checkpoint named and stay.
      EXPECT_EQ(done.error().code, FailureCode::download_failed);
      EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::pending);
      EXPECT_TRUE(b.gemini.deleted().empty());
      ASSERT_TRUE(b.attempt.facts.retrieval);
      EXPECT_EQ(b.attempt.facts.retrieval->output_file, "files/gen1");
      // The same two files are listed for the retrieval, so it can remove them once it is done.
      EXPECT_EQ(b.attempt.facts.retrieval->files.size(), 2u);
      EXPECT_EQ(b.attempt.facts.retrieval->interaction, "v1_abc");
      EXPECT_EQ(b.attempt.facts.retrieval->credential_revision, "7");
    }
  }
}

}  // namespace
}  // namespace caldermoss::media_generation
