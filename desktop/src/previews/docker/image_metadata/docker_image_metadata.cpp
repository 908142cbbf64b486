/*
 * Reads an image's inspection JSON into ImageMetadata through constant field tables, and
 * separately edits a parsed services document in place so that dependencies wait for health. The
 * two paths share no state: the caller passes in the names of the services that count as healthy.
 * Both report failure through the returned expected value.
 */
#include "previews/docker/image_metadata/docker_image_metadata.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::docker_image_metadata {

namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;

// The names of the declared volumes, in byte order; their values say nothing.
struct VolumePaths {
  using type = std::vector<std::string>;
  static std::expected<type, ReadError> read(const Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(ReadError::invalid(std::string(path), "expected an object"));
    type paths;
    for (auto it = v.begin(); it != v.end(); ++it)
      paths.push_back(it.key());
    // Sorting fixes the order whatever the object's own: {"/var":{},"/data":{}} gives /data, then
    // /var.
    std::ranges::sort(paths);
    return paths;
  }
};

// Docker's own inspect output: members it adds later are skipped.
constexpr record::Options kInspect{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

constexpr auto kHealthcheck = record::fields<ImageHealthcheck>(
    kInspect, record::or_null<record::Texts>("Test", &ImageHealthcheck::test));
constexpr auto kMetadata = record::fields<ImageMetadata>(
    kInspect, record::or_null<VolumePaths>("volumes", &ImageMetadata::volumes),
    record::or_null<record::Of<kHealthcheck>>("healthcheck", &ImageMetadata::healthcheck));

}  // namespace

bool ImageMetadata::has_healthcheck() const {
  // The order of the tests matters, as front() is undefined on an empty list. ["NONE"] gives
  // false, ["CMD","true"] gives true.
  return healthcheck && healthcheck->test && !healthcheck->test->empty() &&
         healthcheck->test->front() != "NONE";
}

std::expected<ImageMetadata, ReadError> ImageMetadata::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kMetadata, value);
}

std::expected<void, SourceFault> apply_healthchecks(Value& document,
                                                    const std::vector<std::string>& healthy) {
  // contains() comes first because operator[] on a mutable object would insert a null member for a
  // missing key.
  if (!document.is_object() || !document.contains("services") ||
      !document["services"].is_object()) {
    return std::unexpected(SourceFault::Kind::EvidenceIncomplete);
  }
  auto& services = document["services"];
  std::vector<std::string> names;
  for (auto it = services.begin(); it != services.end(); ++it)
    names.push_back(it.key());
  std::ranges::sort(names);
  for (const auto& name : names) {
    auto& service = services[name];
    // A service without depends_on is refused, while an empty object passes. Services edited
    // before the refusal keep their new conditions, so after an error the document may be partly
    // changed.
    if (!service.is_object() || !service.contains("depends_on") ||
        !service["depends_on"].is_object()) {
      return std::unexpected(SourceFault::Kind::EvidenceIncomplete);
    }
    for (auto it = service["depends_on"].begin(); it != service["depends_on"].end(); ++it) {
      if (std::ranges::find(healthy, it.key()) == healthy.end())
        continue;
      if (!it.value().is_object())
        return std::unexpected(SourceFault::Kind::EvidenceIncomplete);
      // Replaces an existing condition; the entry's other members stay.
      it.value()["condition"] = "service_healthy";
    }
  }
  return {};
}

}  // namespace caldermoss::previews::docker_image_metadata
