/*
 * Checks the task image command in its stages and then as a whole. route() refuses bad references
 * and builds the path, read_image_response() turns the reply into a ready or an unavailable image,
 * and validate() holds it against the limits and then against the request. The order decides which
 * error a caller sees: a bad reference is reported without a connection, and a reply that is both
 * out of bounds and for another source is reported as out of bounds.
 */
#include "agents/activity/task_activity_images/task_activity_images.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "agents/activity/task_activity_images/bindings.hpp"
#include "agents/activity/wire/wire.hpp"

namespace caldermoss::agent_activity::task_activity_images {
namespace {

using nlohmann::json;

const std::string kReference(kInvalidReferenceText);
const std::string kBounds(kInvalidResponseText);
const std::string kMismatch(kMismatchText);

TEST(ActivityImageRoute, ReferencesKeepToTheirCharacterRule) {
  EXPECT_EQ(route("r1", ImageKind::viewed, "img-1", ImageVariant::thumbnail).value(),
            "/agent-activity/runs/r1/images/viewed/img-1?variant=thumbnail");
  // Three dots are an ordinary name here, while `.` and `..`, which have a meaning of their own in
  // a path, are refused below.
  EXPECT_EQ(route("...", ImageKind::generated, "a_b:c-d.e", ImageVariant::original).value(),
            "/agent-activity/runs/.../images/generated/a_b:c-d.e?variant=original");
  EXPECT_TRUE(route(std::string(200, 'r'), ImageKind::viewed, "s", ImageVariant::thumbnail));
  // 200 characters are allowed and 201 aren't. `%` is refused as well, so an id can't bring in an
  // escaped slash.
  for (const std::string& bad :
       {std::string(201, 'r'), std::string(), std::string("."), std::string(".."),
        std::string("a/b"), std::string("a b"), std::string("a%2F"), std::string("é")}) {
    // Each value is tried as the run id and then as the source id, as both follow the same rule.
    EXPECT_EQ(route(bad, ImageKind::viewed, "s", ImageVariant::thumbnail).error(), kReference)
        << bad;
    EXPECT_EQ(route("r", ImageKind::viewed, bad, ImageVariant::thumbnail).error(), kReference)
        << bad;
  }
}

// The content is a run of `A`, since the cases vary its length and not what it decodes to. The
// source is fixed at `s1`, so a mismatch has to come from the request side.
ReadyImage ready(ImageVariant variant, std::uint32_t width, std::uint32_t height, ImageMime mime,
                 std::size_t length) {
  return ReadyImage{"s1", variant, mime, width, height, std::string(length, 'A')};
}

TEST(ActivityImageValidate, BoundsComeBeforeTheMatch) {
  using V = ImageVariant;
  using M = ImageMime;
  struct Case {
    const char* what;
    TaskActivityImageResponse response;
    std::string source;
    V variant;
    std::string failure;  // empty: passes
  };
  // A thumbnail 512 wide passes and one 513 wide doesn't; an original may be 100000 wide. Length
  // limits count base64 characters and are inclusive, so the limit itself passes and one more
  // fails. An unavailable image has no size, so only its source and variant are left to compare.
  const std::vector<Case> cases = {
      {"512 square png thumbnail", ready(V::thumbnail, 512, 512, M::png, 8), "s1", V::thumbnail,
       ""},
      {"513 wide thumbnail", ready(V::thumbnail, 513, 512, M::png, 8), "s1", V::thumbnail, kBounds},
      {"jpeg thumbnail", ready(V::thumbnail, 10, 10, M::jpeg, 8), "s1", V::thumbnail, kBounds},
      {"largest svg original", ready(V::original, 100000, 100000, M::svg, 8), "s1", V::original,
       ""},
      {"width 0 thumbnail", ready(V::thumbnail, 0, 10, M::png, 8), "s1", V::thumbnail, kBounds},
      {"width 0 original", ready(V::original, 0, 10, M::png, 8), "s1", V::original, kBounds},
      {"width 100001", ready(V::original, 100001, 10, M::png, 8), "s1", V::original, kBounds},
      {"longest thumbnail", ready(V::thumbnail, 1, 1, M::png, kMaxThumbnailBase64), "s1",
       V::thumbnail, ""},
      {"thumbnail a byte longer", ready(V::thumbnail, 1, 1, M::png, kMaxThumbnailBase64 + 1), "s1",
       V::thumbnail, kBounds},
      {"longest original", ready(V::original, 1, 1, M::gif, kMaxOriginalBase64), "s1", V::original,
       ""},
      {"original a byte longer", ready(V::original, 1, 1, M::gif, kMaxOriginalBase64 + 1), "s1",
       V::original, kBounds},
      {"empty content", ready(V::original, 1, 1, M::png, 0), "s1", V::original, kBounds},
      {"out of bounds and another source", ready(V::thumbnail, 600, 400, M::png, 8), "other",
       V::thumbnail, kBounds},
      {"another source", ready(V::thumbnail, 1, 1, M::png, 8), "other", V::thumbnail, kMismatch},
      {"source in other case", ready(V::thumbnail, 1, 1, M::png, 8), "S1", V::thumbnail, kMismatch},
      {"unavailable echoing the request",
       UnavailableImage{"s1", V::thumbnail, UnavailableReason::display_limit}, "s1", V::thumbnail,
       ""},
      {"unavailable for the other variant",
       UnavailableImage{"s1", V::original, UnavailableReason::source_missing}, "s1", V::thumbnail,
       kMismatch},
  };
  for (const auto& c : cases) {
    auto checked = validate(c.response, c.source, c.variant);
    // Turns success into an empty string so that one field of the case can hold either outcome.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.failure) << c.what;
  }
}

// Leaves validate() out, so the limits and the match with a request play no part in what is
// rejected here.
std::string read_back(const std::string& text) {
  auto response = wire::read_text(text, 1 << 20, read_image_response);
  return response ? to_json(*response).dump() : "rejected";
}

TEST(ActivityImageResponse, ReadsEitherVariantAndWritesStatusFirst) {
  const std::string written =
      R"({"status":"ready","sourceId":"s","variant":"original",)"
      R"("mimeType":"image/webp","width":2,"height":3,"contentBase64":"QQ=="})";
  // `status` picks the kind of record, yet here it comes last, so the reader can't depend on
  // meeting it first. `kind` is unknown and dropped.
  EXPECT_EQ(read_back(R"({"contentBase64":"QQ==","height":3,"width":2,"mimeType":"image/webp",)"
                      R"("variant":"original","sourceId":"s","kind":"viewed","status":"ready"})"),
            written);
  EXPECT_EQ(read_back(R"(["ready","s","original","image/webp",2,3,"QQ=="])"), written);
  EXPECT_EQ(read_back(R"({"status":"unavailable","sourceId":"s","variant":{"thumbnail":null},)"
                      R"("reason":"display_limit"})"),
            R"({"status":"unavailable","sourceId":"s","variant":"thumbnail",)"
            R"("reason":"display_limit"})");
  // The status decides which members are needed, so `ready` with only a `reason` fails, as does a
  // status that is unknown, absent or given twice. `image/jpg` isn't among the accepted type
  // names, and a width can't be negative.
  for (const char* bad :
       {R"({"status":"ready","sourceId":"s","variant":"original","mimeType":"image/png","width":2,)"
        R"("contentBase64":"QQ=="})",
        R"({"status":"ready","sourceId":"s","variant":"thumbnail","reason":"display_limit"})",
        R"({"status":"ready","status":"ready","sourceId":"s","variant":"original",)"
        R"("mimeType":"image/png","width":2,"height":3,"contentBase64":"QQ=="})",
        R"({"status":"ready","sourceId":"s","variant":"original","mimeType":"image/jpg",)"
        R"("width":2,"height":3,"contentBase64":"QQ=="})",
        R"({"status":"ready","sourceId":"s","variant":"original","mimeType":"image/png",)"
        R"("width":-2,"height":3,"contentBase64":"QQ=="})",
        R"({"status":"gone","sourceId":"s","variant":"thumbnail","reason":"display_limit"})",
        R"({"sourceId":"s","variant":"thumbnail","reason":"display_limit"})", R"("ready")"}) {
    EXPECT_EQ(read_back(bad), "rejected") << bad;
  }
}

class TaskImageCommand : public testing::ActivityService {
 protected:
  TaskImageCommand() : ActivityService(bindings()) {}
};

TEST_F(TaskImageCommand, ABadReferenceNeedsNoConnection) {
  // The agent service is not started.
  EXPECT_EQ(
      call("get_task_activity_image",
           {{"runId", ".."}, {"kind", "viewed"}, {"sourceId", "s"}, {"variant", "thumbnail"}}),
      "error: " + kReference);
  EXPECT_EQ(
      call("get_task_activity_image",
           {{"runId", "r"}, {"kind", "viewed"}, {"sourceId", "a/b"}, {"variant", "original"}}),
      "error: " + kReference);
  // Valid references get as far as the connection, which shows that the two failures above came
  // before it.
  EXPECT_EQ(call("get_task_activity_image",
                 {{"runId", "r"}, {"kind", "viewed"}, {"sourceId", "s"}, {"variant", "original"}}),
            "error: Sidecar connection is not ready.");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"kind", "Generated"}, {"variant", "full"}}) {
    nlohmann::ordered_json args = {
        {"runId", "r"}, {"kind", "viewed"}, {"sourceId", "s"}, {"variant", "original"}};
    args[key] = value;
    // The error names the argument right after the backtick, so the prefix shows which one was
    // refused.
    EXPECT_TRUE(call("get_task_activity_image", args).starts_with("error: invalid args `" + key))
        << key;
  }
}

TEST_F(TaskImageCommand, TheReplyIsCheckedAgainstTheRequest) {
  start();
  const std::string path = "/agent-activity/runs/r1/images/generated/img-1?variant=thumbnail";
  // `kind` uses the object spelling and must still give `generated` in the path.
  const json args = {{"runId", "r1"},
                     {"kind", {{"generated", nullptr}}},
                     {"sourceId", "img-1"},
                     {"variant", "thumbnail"}};
  // A width of 600 is over the 512 allowed for a thumbnail, so this image, sent as it is, fails
  // the bounds.
  const json png = {{"status", "ready"},       {"sourceId", "img-1"}, {"variant", "thumbnail"},
                    {"mimeType", "image/png"}, {"width", 600},        {"height", 400},
                    {"contentBase64", "QQ=="}};
  struct Case {
    json route;
    std::string reply;
  };
  // A 404 gives the service's own message, trimmed, while a 200 whose body isn't JSON gives the
  // general text.
  const std::vector<Case> cases = {
      {ActivityService::answer(path, 200,
                               {{"status", "unavailable"},
                                {"sourceId", "img-1"},
                                {"variant", "thumbnail"},
                                {"reason", "display_limit"}}),
       R"({"status":"unavailable","sourceId":"img-1","variant":"thumbnail",)"
       R"("reason":"display_limit"})"},
      {ActivityService::answer(path, 200, png), "error: " + kBounds},
      {ActivityService::answer(path, 200,
                               [&] {
                                 json other = png;
                                 // Bounds are checked before the match, so the width is cut to 60
                                 // to let the wrong source show; at 600 the bounds error would
                                 // come first.
                                 other["width"] = 60;
                                 other["sourceId"] = "img-2";
                                 return other;
                               }()),
       "error: " + kMismatch},
      {ActivityService::answer(path, 404, {{"message", " No image. "}}), "error: No image."},
      {ActivityService::raw_answer(path, 200, "<html>"),
       "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues."},
  };
  for (const auto& c : cases) {
    routes(json::array({c.route}));
    EXPECT_EQ(call("get_task_activity_image", args), c.reply) << c.route.dump();
  }
  // Each case costs exactly one request, and the failed ones aren't tried again.
  EXPECT_EQ(requested(), std::vector<std::string>(cases.size(), path));
}

}  // namespace
}  // namespace caldermoss::agent_activity::task_activity_images
