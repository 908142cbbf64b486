/*
 * Turns image metadata text into a record of volume paths and healthcheck test, and separately
 * edits a parsed services document so that chosen dependencies wait for health. The two halves
 * share no state. The record tells through has_healthcheck whether an image has a usable check,
 * and apply_healthchecks takes a plain list of service names and works on the caller's document in
 * place.
 */
#include "project_previews/docker_image_metadata/docker_image_metadata.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::project_previews::docker_image_metadata {

namespace {

using json::ObjectReader;
using json::ReadError;
using json::UnknownMembers;
using json::Value;

std::expected<ImageHealthcheck, ReadError> read_healthcheck(ObjectReader r) {
  ImageHealthcheck out;
  CALDERMOSS_TRY(test, r.optional_array("Test"));
  // A missing test stays unset, which differs from an empty list, though has_healthcheck answers
  // false for both.
  if (test)
    CALDERMOSS_TRY_ASSIGN(out.test, test->strings());
  return out;
}

}  // namespace

// The emptiness test must come before front(), which is undefined on an empty vector. A test of
// ["NONE"] gives false, ["CMD", "true"] gives true.
bool ImageMetadata::has_healthcheck() const {
  return healthcheck && healthcheck->test && !healthcheck->test->empty() &&
         healthcheck->test->front() != "NONE";
}

std::expected<ImageMetadata, ReadError> ImageMetadata::read(std::string_view text) {
  return json::read_record<ImageMetadata>(
      text, {.unknown_members = UnknownMembers::ignore},
      [](ObjectReader& r) -> std::expected<ImageMetadata, ReadError> {
        ImageMetadata out;
        // Missing and null volumes both leave the field unset, while {} yields an empty list.
        if (const Value* volumes = r.optional_value("volumes");
            volumes != nullptr && !volumes->is_null()) {
          if (!volumes->is_object())
            return std::unexpected(ReadError::invalid("volumes", "expected an object"));
          std::vector<std::string> paths;
          for (auto it = volumes->begin(); it != volumes->end(); ++it)
            paths.push_back(it.key());
          // Sorting makes the result independent of the key order in the text.
          std::ranges::sort(paths);
          out.volumes = std::move(paths);
        }
        CALDERMOSS_TRY(healthcheck, r.optional_object("healthcheck"));
        if (healthcheck)
          CALDERMOSS_TRY_ASSIGN(out.healthcheck, read_healthcheck(std::move(*healthcheck)));
        return out;
      });
}

std::expected<void, SourceFault> apply_healthchecks(Value& document,
                                                    const std::vector<std::string>& healthy) {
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
    if (!service.is_object() || !service.contains("depends_on") ||
        !service["depends_on"].is_object()) {
      return std::unexpected(SourceFault::Kind::EvidenceIncomplete);
    }
    // A dependency outside the list is skipped before its shape is looked at. With healthy holding
    // "db", the entry for db gets its condition overwritten and keeps its other members, and one
    // for cache stays as it was. Edits made before a failure remain in the document.
    for (auto it = service["depends_on"].begin(); it != service["depends_on"].end(); ++it) {
      if (std::ranges::find(healthy, it.key()) == healthy.end())
        continue;
      if (!it.value().is_object())
        return std::unexpected(SourceFault::Kind::EvidenceIncomplete);
      it.value()["condition"] = "service_healthy";
    }
  }
  return {};
}

}  // namespace caldermoss::project_previews::docker_image_metadata
