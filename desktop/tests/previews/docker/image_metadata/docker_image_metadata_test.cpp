/*
 * Image metadata is read from JSON text, and the images found to have a healthcheck then decide
 * how dependencies in a Compose document wait. The tests fix how strict the reader is, which
 * healthchecks count, and which conditions the rewrite changes.
 */
#include "previews/docker/image_metadata/docker_image_metadata.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::previews::docker_image_metadata {
namespace {

using Kind = SourceFault::Kind;

TEST(ImageMetadataRead, SkipsWhatItDoesNotKnow) {
  auto read = ImageMetadata::read(
      R"({"volumes":{"/var/lib/data":{},"/cache":{}},"healthcheck":{"Test":["CMD-SHELL","curl -f x"],)"
      R"("Interval":30000000000,"Retries":3},"architecture":"amd64"})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The volumes come back sorted, not in the order of the text, where "/var/lib/data" stands
  // first.
  EXPECT_EQ(read->volumes, (std::vector<std::string>{"/cache", "/var/lib/data"}));
  EXPECT_TRUE(read->has_healthcheck());

  auto empty = ImageMetadata::read(R"({"volumes":null,"healthcheck":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ImageMetadata{});

  // Repeated keys are refused at both levels, as are members of the wrong type, text after the
  // first value and a top-level null, although null is accepted for the two members themselves.
  for (const std::string_view text : {
           R"({"volumes":{},"volumes":{}})",
           R"({"healthcheck":{"Test":[],"Test":[]}})",
           R"({"volumes":["/data"]})",
           R"({"healthcheck":{"Test":"CMD"}})",
           R"({"volumes":null} {})",
           "null",
       }) {
    EXPECT_FALSE(ImageMetadata::read(text).has_value()) << text;
  }
}

TEST(ImageMetadataRead, OnlyATestThatRunsSomethingCounts) {
  // Docker turns a healthcheck off with exactly "NONE", so the lower-case "none" counts as a test.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({})", false},
      {R"({"healthcheck":{}})", false},
      {R"({"healthcheck":{"Test":null}})", false},
      {R"({"healthcheck":{"Test":[]}})", false},
      {R"({"healthcheck":{"Test":["NONE"]}})", false},
      {R"({"healthcheck":{"Test":["CMD","true"]}})", true},
      {R"({"healthcheck":{"Test":["none"]}})", true},
  };
  for (const auto& [text, healthy] : cases)
    EXPECT_EQ(ImageMetadata::read(text).value().has_healthcheck(), healthy) << text;
}

TEST(ImageHealthchecks, DependenciesOnHealthyImagesWaitForThem) {
  auto document = json::Value::parse(
      R"({"services":{"api":{"depends_on":{"cache":{"condition":"service_started"},)"
      R"("db":{"condition":"service_started"}}},"cache":{"depends_on":{}},"db":{"depends_on":{}}}})");
  // Only db is listed as healthy, so its condition changes to service_healthy while cache keeps
  // service_started.
  ASSERT_TRUE(apply_healthchecks(document, {"db"}).has_value());
  EXPECT_EQ(document["services"]["api"]["depends_on"].dump(),
            R"({"cache":{"condition":"service_started"},"db":{"condition":"service_healthy"}})");

  auto no_services = json::Value::parse(R"({"services":[]})");
  // The shape of the document is checked even when no image is listed.
  EXPECT_EQ(apply_healthchecks(no_services, {}).error().kind(), Kind::EvidenceIncomplete);
  auto bad_depends = json::Value::parse(R"({"services":{"a":{"depends_on":[]}}})");
  EXPECT_EQ(apply_healthchecks(bad_depends, {}).error().kind(), Kind::EvidenceIncomplete);
}

}  // namespace
}  // namespace caldermoss::previews::docker_image_metadata
