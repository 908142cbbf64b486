#pragma once

// A bounded preview of a library file: the leading bytes as text or base64, with the file's
// record and what the agent service hid in them. Values are carried, not compared: a readBytes
// above byteLimit or an unfamiliar encoding goes to the page as it came.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "resources/contracts/contracts.hpp"

namespace caldermoss::resources::preview_contract {

struct ContentRedaction {
  bool applied = false;
  std::uint32_t secrets = 0;
  std::uint32_t local_paths = 0;
  std::uint32_t forvale_settings = 0;
  bool dropped_partial_tail = false;
};

struct ResourceFilePreview {
  contracts::ResourceFileRecord resource;
  std::string content;
  std::string encoding;
  bool truncated = false;
  std::uint64_t byte_limit = 0;
  std::uint32_t read_bytes = 0;
  ContentRedaction redaction;
};

// Every member required and never null; members they do not name are skipped.
std::expected<ContentRedaction, json::ReadError> read_redaction(const json::Value& value,
                                                                std::string_view path = {});
std::expected<ResourceFilePreview, json::ReadError> read_file_preview(const json::Value& value,
                                                                      std::string_view path = {});

json::Value to_json(const ContentRedaction& redaction);
json::Value to_json(const ResourceFilePreview& preview);

// "?byteLimit=N&encoding=E" with the parts that are given, in that order whatever order the page
// used; "" when neither is. `extra` parts, already encoded, follow them.
std::string preview_query(std::optional<std::uint64_t> byte_limit,
                          const std::optional<std::string>& encoding,
                          const std::vector<std::string>& extra = {});

}  // namespace caldermoss::resources::preview_contract
