#include "media/generation/providers/higgsfield/higgsfield.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "attempt_fixture.hpp"
#include "media/generation/providers/higgsfield/flow/higgsfield_flow.hpp"
#include "media/generation/providers/higgsfield/presets/higgsfield_presets.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"

namespace caldermoss::media_generation {
namespace {

using contracts::AspectRatio;
using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaMode;
using contracts::MediaModel;
using contracts::Operation;
using contracts::OutputFormat;
using contracts::Resolution;
using json::Value;

constexpr const char* kIdempotency = "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b";
constexpr const char* kPreset = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

contracts::MediaNativeClaim video_claim(MediaModel model = MediaModel::higgsfield_seedance) {
  contracts::MediaNativeClaim c;
  c.operation = Operation::higgsfield_video;
  c.modality = contracts::Modality::video;
  c.model = model;
  c.mode = MediaMode::text_to_video;
  c.prompt = "a paper boat in the rain";
  c.output.format = OutputFormat::mp4;
  c.output.resolution = Resolution::p720;
  c.output.duration_seconds = 5;
  contracts::Controls controls;
  controls.revision = "7";
  controls.idempotency_key = kIdempotency;
  c.higgsfield = controls;
  return c;
}

contracts::MediaInput input(InputRole role, InputKind kind = InputKind::image,
                            std::string mime = "image/png") {
  contracts::MediaInput in;
  in.role = role;
  in.kind = kind;
  in.mime_type = std::move(mime);
  in.byte_size = 10;
  in.sha256 = std::string(64, 'a');
  in.path = "/staging/inputs/x";
  return in;
}

TEST(HiggsfieldRequests, IdentifiersHaveOneShape) {
  EXPECT_TRUE(higgsfield::valid_id("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(higgsfield::valid_id(kIdempotency));
  EXPECT_FALSE(higgsfield::valid_id("0f8fad5bd-9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(higgsfield::valid_id("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(higgsfield::valid_id("0f8fad5b-d9cb-469f-a165-70867728950g"));
}

TEST(HiggsfieldRequests, ModelsAndModesRouteToTheirEndpoints) {
  const struct {
    MediaModel model;
    MediaMode mode;
    const char* transformation;
    const char* route;  // null: no route
  } cases[] = {
      {MediaModel::higgsfield_seedance, MediaMode::text_to_video, nullptr,
       "bytedance/seedance-2.5/text-to-video"},
      {MediaModel::higgsfield_seedance, MediaMode::extend, nullptr,
       "bytedance/seedance-2.5/video-extend"},
      {MediaModel::higgsfield_kling_4, MediaMode::keyframes, nullptr,
       "kling-video/v4.0/image-to-video"},
      {MediaModel::higgsfield_kling_4, MediaMode::extend, nullptr, nullptr},
      {MediaModel::higgsfield_kling_4_flash, MediaMode::text_to_video, nullptr,
       "kling-video/v4.0-flash/text-to-video"},
      {MediaModel::higgsfield_cinema_4, MediaMode::text_to_video, nullptr,
       "higgsfield/cinema-studio/4.0"},
      {MediaModel::higgsfield_genjutsu, MediaMode::edit, "object_swap",
       "higgsfield/genjutsu/object-swap/v1.0"},
      {MediaModel::higgsfield_genjutsu, MediaMode::edit, nullptr, nullptr},
      {MediaModel::higgsfield_marketing, MediaMode::text_to_video, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto claim = video_claim(c.model);
    claim.mode = c.mode;
    if (c.transformation)
      claim.higgsfield->transformation = c.transformation;
    const auto route = higgsfield::endpoint(claim);
    EXPECT_EQ(route ? std::optional(*route) : std::nullopt,
              c.route ? std::optional<std::string>(c.route) : std::nullopt)
        << static_cast<int>(c.model) << " " << static_cast<int>(c.mode);
  }
  auto draft = video_claim();
  draft.higgsfield->draft_id = kPreset;
  EXPECT_EQ(higgsfield::endpoint(draft).value(), "bytedance/seedance-2.5/finalize-draft");
}

TEST(HiggsfieldRequests, ClaimRules) {
  using Edit = std::function<void(contracts::MediaNativeClaim&)>;
  const auto finalize = [](auto& c) {
    c.mode = MediaMode::continue_;
    c.prompt.clear();
    c.output.resolution = Resolution::p1080;
    c.output.duration_seconds.reset();
    c.higgsfield->draft_id = kPreset;
  };
  const struct {
    const char* name;
    MediaModel model;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"text to video", MediaModel::higgsfield_seedance, [](auto&) {}, true},
      {"finalize a draft", MediaModel::higgsfield_seedance, finalize, true},
      {"finalize with a prompt", MediaModel::higgsfield_seedance,
       [&](auto& c) {
         finalize(c);
         c.prompt = "x";
       },
       false},
      {"seedance middle frame", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.mode = MediaMode::image_to_video;
         c.inputs = {input(InputRole::first_frame), input(InputRole::middle_frame)};
       },
       false},
      {"kling middle frame", MediaModel::higgsfield_kling_4,
       [](auto& c) {
         c.mode = MediaMode::image_to_video;
         c.inputs = {input(InputRole::first_frame), input(InputRole::middle_frame)};
       },
       true},
      {"seedance edit with a duration", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4")};
       },
       false},
      {"seedance edit without one", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.output.duration_seconds.reset();
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4")};
       },
       true},
      {"kling edit without a duration", MediaModel::higgsfield_kling_4,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.output.duration_seconds.reset();
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4")};
       },
       false},
      {"restyle with a bad preset", MediaModel::higgsfield_genjutsu,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.output.duration_seconds.reset();
         c.higgsfield->transformation = "restyle";
         c.higgsfield->style_preset = "warm";
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4")};
       },
       false},
      {"restyle", MediaModel::higgsfield_genjutsu,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.output.duration_seconds.reset();
         c.higgsfield->transformation = "restyle";
         c.higgsfield->style_preset = kPreset;
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4")};
       },
       true},
      {"object swap with a preset", MediaModel::higgsfield_genjutsu,
       [](auto& c) {
         c.mode = MediaMode::edit;
         c.output.duration_seconds.reset();
         c.higgsfield->transformation = "object_swap";
         c.higgsfield->style_preset = kPreset;
         c.inputs = {input(InputRole::edit_source, InputKind::video, "video/mp4"),
                     input(InputRole::product)};
       },
       false},
      {"no ceiling", MediaModel::higgsfield_seedance,
       [](auto& c) { c.higgsfield->max_cost_usd = {}; }, true},
      {"a zero ceiling", MediaModel::higgsfield_seedance,
       [](auto& c) { c.higgsfield->max_cost_usd = 0.0; }, false},
      {"square on cinema", MediaModel::higgsfield_cinema_4,
       [](auto& c) { c.output.aspect_ratio = AspectRatio::square; }, false},
      {"4:3 on seedance", MediaModel::higgsfield_seedance,
       [](auto& c) { c.output.aspect_ratio = AspectRatio::classic; }, true},
      {"kling at 480p", MediaModel::higgsfield_kling_4,
       [](auto& c) { c.output.resolution = Resolution::p480; }, false},
      {"audio on kling", MediaModel::higgsfield_kling_4,
       [](auto& c) { c.higgsfield->audio = true; }, false},
      {"an inspiration input", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.mode = MediaMode::reference_to_video;
         c.inputs = {input(InputRole::inspiration)};
       },
       false},
      {"a blank prompt", MediaModel::higgsfield_seedance, [](auto& c) { c.prompt = " \t"; }, false},
      {"reconcile", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.operation = Operation::higgsfield_reconcile;
         c.higgsfield.reset();
         c.provider_operation = kIdempotency;
         c.provider_scope = std::string(64, 'f');
       },
       true},
      {"reconcile with controls", MediaModel::higgsfield_seedance,
       [](auto& c) {
         c.operation = Operation::higgsfield_reconcile;
         c.provider_operation = kIdempotency;
         c.provider_scope = std::string(64, 'f');
       },
       false},
  };
  for (const auto& c : cases) {
    auto claim = video_claim(c.model);
    c.edit(claim);
    EXPECT_EQ(higgsfield::validate(claim).has_value(), c.accepted) << c.name;
  }
}

TEST(HiggsfieldRequests, BodiesCollectUrlsByRoleInInputOrder) {
  auto claim = video_claim();
  claim.mode = MediaMode::reference_to_video;
  claim.output.aspect_ratio = AspectRatio::wide;
  claim.higgsfield->audio = false;
  claim.inputs = {input(InputRole::identity), input(InputRole::style), input(InputRole::identity)};
  const auto body = higgsfield::body(claim, {"https://u/1", "https://u/2", "https://u/3"});
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), R"({"aspect_ratio":"16:9","duration":5,"generate_audio":false,)"
                          R"("image_urls":["https://u/1","https://u/2","https://u/3"],)"
                          R"("prompt":"a paper boat in the rain","resolution":"720p"})");
  EXPECT_FALSE(higgsfield::body(claim, {"https://u/1"}));

  auto draft = video_claim();
  draft.higgsfield->draft_id = kPreset;
  EXPECT_EQ(higgsfield::body(draft, {})->dump(),
            std::string(R"({"draft_id":")") + kPreset + R"(","resolution":"1080p"})");
}

TEST(HiggsfieldRequests, PresetsAreTakenWholeOrNotAtAll) {
  const std::string item = std::string(R"({"id":")") + kPreset + R"(","name":"Warm film"})";
  const auto answer = [&](const std::string& items) {
    return R"({"model":"higgsfield/genjutsu/restyle/v1.0","extra":1,"items":[)" + items + "]}";
  };
  const auto named = [](const std::string& name) {
    return std::string(R"({"id":")") + kPreset + R"(","name":)" + nlohmann::json(name).dump() + "}";
  };
  EXPECT_EQ(higgsfield_presets::parse(answer(item)),
            (std::vector<higgsfield_presets::Style>{{kPreset, "Warm film"}}));
  EXPECT_EQ(higgsfield_presets::parse(answer("")), std::vector<higgsfield_presets::Style>{});
  EXPECT_TRUE(higgsfield_presets::parse(answer(named(std::string(100, 'n')))));
  EXPECT_FALSE(higgsfield_presets::parse(answer(item + "," + named(std::string(101, 'n')))));
  EXPECT_FALSE(higgsfield_presets::parse(answer(named("tab\there"))));
  EXPECT_FALSE(higgsfield_presets::parse(answer(named("c1\xc2\x85"))));
  EXPECT_FALSE(higgsfield_presets::parse(answer(named("   "))));
  EXPECT_FALSE(higgsfield_presets::parse(R"({"model":"other","items":[]})"));
  EXPECT_FALSE(higgsfield_presets::parse(answer(item) + " x"));
}

TEST(HiggsfieldFlowReading, QuotesAreDecimalTextOnly) {
  const struct {
    const char* answer;
    std::optional<double> usd;
  } cases[] = {
      {R"({"usd":"0"})", 0.0},    {R"({"usd":"1.25"})", 1.25}, {R"({"usd":"2e-1"})", 0.2},
      {R"({"usd":"-0"})", -0.0},  {R"({"usd":0.5})", {}},      {R"({"usd":"-0.01"})", {}},
      {R"({"usd":" 1"})", {}},    {R"({"usd":"inf"})", {}},    {R"({"usd":"nan"})", {}},
      {R"({"usd":"1e999"})", {}}, {R"({"usd":"0x10"})", {}},   {R"({})", {}},
  };
  for (const auto& c : cases) {
    const auto q = higgsfield_flow::quote(Value::parse(c.answer));
    EXPECT_EQ(q ? std::optional(*q) : std::nullopt, c.usd) << c.answer;
    if (!q) {
      EXPECT_EQ(q.error().code, FailureCode::output_invalid) << c.answer;
    }
  }
}

TEST(HiggsfieldFlowReading, StatusAnswersNameTheirRequest) {
  const std::string id = test_support::HiggsfieldFake::kRequestId;
  std::string upper = id;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    std::string answer;
    std::optional<FailureCode> code;
  } cases[] = {
      {R"({"request_id":")" + id + R"(","status":"queued"})", {}},
      {R"({"request_id":")" + upper + R"(","status":"queued"})", FailureCode::outcome_unknown},
      {R"({"request_id":")" + id + R"(","status":"nsfw"})", FailureCode::safety_blocked},
      {R"({"request_id":")" + id + R"(","status":"canceled"})", FailureCode::provider_failed},
      {R"({"request_id":")" + id + R"(","status":"paused"})", FailureCode::outcome_unknown},
      {R"({"request_id":")" + id + R"(","status":"completed","video":{"url":42}})",
       FailureCode::output_invalid},
      {R"({"request_id":")" + id +
           R"(","status":"completed","video":{"url":"http://cdn.example.com/v"}})",
       FailureCode::download_failed},
  };
  for (const auto& c : cases) {
    const auto s = higgsfield_flow::state(id, Value::parse(c.answer));
    EXPECT_EQ(s ? std::nullopt : std::optional(s.error().code), c.code) << c.answer;
  }
}

struct HiggsfieldBench {
  HiggsfieldBench() {
    settings.base = test_support::MediaFake::base_url() + "/";
    settings.guard.http.extra_ca_file = fake.ca_file();
    settings.guard.allow_loopback_for_tests = true;
    settings.guard.resolver = [port = fake.port()](const std::string& host) {
      return host == "localhost" ? std::vector<together_http::Address>{{"127.0.0.1", port}}
                                 : std::vector<together_http::Address>{};
    };
    attempt.key = "kid:secret-part";
    attempt.claim = video_claim();
    attempt.output(OutputFormat::mp4, 1 << 20);
  }

  std::expected<runner::RunSuccess, contracts::MediaFailure> run(
      const async_runtime::Clock* clock = nullptr) {
    auto flow = std::make_shared<higgsfield_flow::HiggsfieldFlow>(settings);
    runner::FlowTable table;
    table.set(Operation::higgsfield_video, flow).set(Operation::higgsfield_reconcile, flow);
    runner::RunnerTimings timings;
    timings.poll_interval = std::chrono::milliseconds(1);
    if (clock != nullptr) {
      timings.poll_interval = std::chrono::seconds(10);
      timings.clock = clock;
    }
    return attempt.run(runner::MediaRunner(std::move(table), timings));
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      out.push_back(r.method + " " + r.target);
    return out;
  }

  static std::string scope() { return *digest::sha256_hex("kid"); }

  test_support::HiggsfieldFake fake;
  higgsfield_flow::Settings settings;
  testing::Attempt attempt;
};

TEST(HiggsfieldAttempt, AVideoIsUploadedQuotedSubmittedPolledAndDownloaded) {
  HiggsfieldBench b;
  b.fake.pending_polls(1);
  b.attempt.claim.mode = MediaMode::image_to_video;
  b.attempt.claim.higgsfield->max_cost_usd = 0.25;
  b.attempt.add_input(InputRole::first_frame, InputKind::image, "image/png", "f.png", "PNG!");

  const auto done = b.run();
  ASSERT_TRUE(done) << static_cast<int>(done.error().code);
  const std::string video = b.fake.video();
  EXPECT_EQ(done->output.sha256, *digest::sha256_hex(video));
  EXPECT_EQ(test_support::read_file(b.attempt.directory() / "output.mp4"), video);

  const std::string id = test_support::HiggsfieldFake::kRequestId;
  EXPECT_EQ(b.targets(),
            (std::vector<std::string>{"POST /files/generate-upload-url", "PUT /uploads/1",
                                      "POST /estimate/bytedance/seedance-2.5/image-to-video",
                                      "POST /bytedance/seedance-2.5/image-to-video",
                                      "GET /requests/" + id + "/status",
                                      "GET /requests/" + id + "/status", "GET /files/video.mp4"}));
  EXPECT_EQ(b.fake.uploads(), std::vector<std::string>{"PNG!"});
  const auto requests = b.fake.requests();
  const auto auth = [&](std::size_t i) {
    const auto it = requests[i].headers.find("Authorization");
    return it == requests[i].headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(auth(0), "Key kid:secret-part");
  EXPECT_EQ(auth(1), "") << "the storage upload carries no key";
  EXPECT_EQ(auth(6), "") << "nor does the download";
  EXPECT_EQ(requests[3].headers.find("Idempotency-Key")->second, kIdempotency);
  EXPECT_EQ(nlohmann::json::parse(requests[3].body)["image_url"], "https://localhost/public/1");

  EXPECT_EQ(
      b.attempt.host.reports(),
      (std::vector<std::string>{"quoted:0.250000", "provider_pending:" + id + ":7:" + b.scope(),
                                "downloading:2027-01-01T00:00:00Z"}));
  EXPECT_EQ(b.attempt.facts.provider_scope, b.scope());
  EXPECT_EQ(b.attempt.facts.provider_operation, id);
  EXPECT_EQ(b.attempt.cleanup, contracts::ProviderCleanup::retained);
}

TEST(HiggsfieldAttempt, RefusalsBeforeAndAfterTheSubmission) {
  const struct {
    const char* name;
    std::function<void(HiggsfieldBench&)> setup;
    FailureCode code;
    bool submitted;
  } cases[] = {
      {"a key without a colon", [](auto& b) { b.attempt.key = "kidsecret"; },
       FailureCode::request_rejected, false},
      {"another revision", [](auto& b) { b.attempt.claim.higgsfield->revision = "6"; },
       FailureCode::credential_context_mismatch, false},
      {"over the ceiling",
       [](auto& b) {
         b.attempt.claim.higgsfield->max_cost_usd = 1.25;
         b.fake.estimate("1.2500001");
       },
       FailureCode::cost_limit, false},
      {"a reconcile for another key id",
       [](auto& b) {
         b.attempt.claim.operation = Operation::higgsfield_reconcile;
         b.attempt.claim.higgsfield.reset();
         b.attempt.claim.provider_operation = test_support::HiggsfieldFake::kRequestId;
         b.attempt.claim.provider_scope = *digest::sha256_hex("other");
       },
       FailureCode::credential_context_mismatch, false},
      {"flagged", [](auto& b) { b.fake.final_status("nsfw"); }, FailureCode::safety_blocked, true},
  };
  for (const auto& c : cases) {
    HiggsfieldBench b;
    c.setup(b);
    const auto done = b.run();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().code, c.code) << c.name;
    bool any_submission = false;
    for (const auto& t : b.targets())
      any_submission = any_submission || t == "POST /bytedance/seedance-2.5/text-to-video";
    EXPECT_EQ(any_submission, c.submitted) << c.name;
    EXPECT_FALSE(std::filesystem::exists(b.attempt.directory() / "output.mp4")) << c.name;
  }
  HiggsfieldBench at_ceiling;
  at_ceiling.attempt.claim.higgsfield->max_cost_usd = 1.25;
  at_ceiling.fake.estimate("1.25");
  EXPECT_TRUE(at_ceiling.run());
  EXPECT_EQ(at_ceiling.attempt.cleanup, contracts::ProviderCleanup::retained);
}

TEST(HiggsfieldAttempt, ACancelCallsOffOnlyAQueuedJob) {
  const struct {
    const char* status;
    bool reconcile;
    std::size_t cancels;
  } cases[] = {{"queued", false, 1}, {"in_progress", false, 0}, {"queued", true, 0}};
  for (const auto& c : cases) {
    HiggsfieldBench b;
    b.fake.pending_polls(1000, c.status);
    if (c.reconcile) {
      b.attempt.claim.operation = Operation::higgsfield_reconcile;
      b.attempt.claim.higgsfield.reset();
      b.attempt.claim.provider_operation = test_support::HiggsfieldFake::kRequestId;
      b.attempt.claim.provider_scope = b.scope();
    }
    async_runtime::ManualClock clock;
    std::thread canceller([&] {
      clock.wait_for_waiters(1);
      b.attempt.cancellation->cancel();
    });
    const auto done = b.run(&clock);
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, FailureCode::canceled);
    std::size_t cancels = 0;
    for (const auto& t : b.targets())
      cancels += t.ends_with("/cancel") ? 1U : 0U;
    EXPECT_EQ(cancels, c.cancels) << c.status << " " << c.reconcile;
  }
}

}  // namespace
}  // namespace caldermoss::media_generation
