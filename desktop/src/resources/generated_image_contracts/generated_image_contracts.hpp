#pragma once

// How an image the system generated was made. Both records are strict: a member they do not
// name refuses them, since a part that carried something unexpected could be grouped wrongly.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::resources::generated_image_contracts {

inline constexpr std::uint8_t kLastPartIndex = 13;
inline constexpr std::size_t kMaxGroupIdUnits = 80;

enum class GeneratedImageRole : std::uint8_t {
  image,
  preview,
  editable_svg,
  layer,
  cutout,
  visual_map,
  upscaled,
};
inline constexpr auto kGeneratedImageRoleNames =
    named_enum::name_table<GeneratedImageRole::upscaled>(
        {"image", "preview", "editable_svg", "layer", "cutout", "visual_map", "upscaled"});
constexpr const auto& enum_names(GeneratedImageRole) {
  return kGeneratedImageRoleNames;
}

// One file of a result made of several files.
struct GeneratedImagePart {
  GeneratedImageRole role = GeneratedImageRole::image;
  std::optional<std::uint8_t> index;
  std::optional<std::string> group_id;
  bool operator==(const GeneratedImagePart&) const = default;
};

struct GeneratedImageProvenance {
  std::string provider;
  std::string model;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string review_status;
  std::optional<GeneratedImagePart> part;
  bool operator==(const GeneratedImageProvenance&) const = default;
};

// A whole number from 0 to 13 in any JSON number form (3, 3.0 and 3e0 alike).
std::expected<std::uint8_t, json::ReadError> read_part_index(const json::Value& value,
                                                             std::string_view path = {});
// A string of at most 80 UTF-16 code units, kept exactly as sent.
std::expected<std::string, json::ReadError> deserialize_group_id(const json::Value& value,
                                                                 std::string_view path = {});

std::expected<GeneratedImagePart, json::ReadError> read_part(const json::Value& value,
                                                             std::string_view path = {});
std::expected<GeneratedImageProvenance, json::ReadError> read_provenance(
    const json::Value& value, std::string_view path = {});

// Members without a value are left out, never written as null.
json::Value to_json(const GeneratedImagePart& part);
json::Value to_json(const GeneratedImageProvenance& provenance);

}  // namespace caldermoss::resources::generated_image_contracts
