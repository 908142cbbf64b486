#pragma once

// Previews that the discovery analysis proposes for an imported project. The desktop reads,
// checks and writes them back; it never makes one.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::discovery_support_types {

enum class PreviewKind : std::uint8_t { web, api, docs, admin, slides, db, worker, other };

inline constexpr auto kPreviewKindNames = named_enum::name_table<PreviewKind::other>(
    {"web", "api", "docs", "admin", "slides", "db", "worker", "other"});
constexpr const auto& enum_names(PreviewKind) {
  return kPreviewKindNames;
}

// Judges a Docker description (its compact JSON text) against the key names the draft declares.
using DockerCheck = bool (*)(std::string_view docker_json, std::span<const std::string> key_names);

struct PreviewDraft {
  std::string draft_id;
  std::string display_name;
  PreviewKind kind = PreviewKind::web;
  std::optional<std::uint16_t> port;
  std::optional<std::string> external_url;
  // The Docker description as compact JSON text, kept whole.
  std::optional<std::string> docker;
  std::string working_directory;
  std::vector<std::string> setup_commands;
  std::optional<std::string> start_command;
  std::optional<std::string> health_check_path;
  std::optional<std::string> base_path;
  std::vector<std::string> depends_on;
  std::vector<std::string> required_key_names;

  // A Docker draft is judged by `docker_check`; without one it is refused, as nothing else can
  // tell which secret values its services reach.
  bool valid(DockerCheck docker_check = nullptr) const;
  friend bool operator==(const PreviewDraft&, const PreviewDraft&) = default;
};

std::expected<PreviewDraft, json::ReadError> read_preview_draft(const json::Value& value,
                                                                std::string_view path = {});
void write_preview_draft(const PreviewDraft& draft, json::Value& out);

}  // namespace caldermoss::imports::discovery_support_types
