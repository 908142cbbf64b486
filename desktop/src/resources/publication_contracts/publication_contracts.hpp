#pragma once

// The copy of a library file that the agent service places in the project's folder, and its
// answer when asked to show that copy. A failed publication is data, never an error.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::resources::publication_contracts {

enum class ResourcePublicationStatus : std::uint8_t {
  pending,
  publishing,
  published,
  failed,
  not_applicable,
};
inline constexpr auto kResourcePublicationStatusNames =
    named_enum::name_table<ResourcePublicationStatus::not_applicable>(
        {"pending", "publishing", "published", "failed", "not_applicable"});
constexpr const auto& enum_names(ResourcePublicationStatus) {
  return kResourcePublicationStatusNames;
}

struct ResourcePublication {
  ResourcePublicationStatus status = ResourcePublicationStatus::pending;
  std::optional<std::string> relative_path;
  std::optional<std::string> failure_reason;
  std::optional<std::string> published_at;
  bool retryable = false;
  bool operator==(const ResourcePublication&) const = default;
};

struct ResourcePublicationRevealResult {
  bool revealed = false;
  std::string resource_id;
  std::string file_name;
  std::string relative_path;
};

// Both skip members they do not name.
std::expected<ResourcePublication, json::ReadError> read_publication(const json::Value& value,
                                                                     std::string_view path = {});
std::expected<ResourcePublicationRevealResult, json::ReadError> read_reveal_result(
    const json::Value& value, std::string_view path = {});

// Every member, null where there is no value.
json::Value to_json(const ResourcePublication& publication);
json::Value to_json(const ResourcePublicationRevealResult& result);

}  // namespace caldermoss::resources::publication_contracts
