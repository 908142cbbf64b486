#pragma once

// Playing time and picture size of a media file in the library, as the agent service measured
// them. Sizes are plain numbers here: a scaled picture may be 640.5 wide.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::resources::media_contracts {

struct ResourceMediaSummary {
  std::optional<double> duration_seconds;
  std::optional<double> width;
  std::optional<double> height;
  bool operator==(const ResourceMediaSummary&) const = default;
};

// Members it does not name are skipped.
std::expected<ResourceMediaSummary, json::ReadError> read_media_summary(const json::Value& value,
                                                                        std::string_view path = {});
// Every member, null where there is no value.
json::Value to_json(const ResourceMediaSummary& summary);

}  // namespace caldermoss::resources::media_contracts
