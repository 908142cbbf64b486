#pragma once

// The agent service's answers to removing, opening and revealing a library file. Passed on as
// reported: a different resourceId or `opened` false is still an answer, not a failure.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::resources::contracts {

struct ResourceDeleteResult {
  std::string resource_id;
  bool deleted = false;
  bool file_deleted = false;
  bool tombstoned = false;
  std::string message;
};

struct ResourceOpenResult {
  bool opened = false;
  std::string resource_id;
  std::string file_name;
};

struct ResourceRevealResult {
  bool revealed = false;
  std::string resource_id;
  std::string file_name;
};

// Every member required and never null; members they do not name are skipped.
std::expected<ResourceDeleteResult, json::ReadError> read_delete_result(const json::Value& value,
                                                                        std::string_view path = {});
std::expected<ResourceOpenResult, json::ReadError> read_open_result(const json::Value& value,
                                                                    std::string_view path = {});
std::expected<ResourceRevealResult, json::ReadError> read_reveal_result(const json::Value& value,
                                                                        std::string_view path = {});

json::Value to_json(const ResourceDeleteResult& result);
json::Value to_json(const ResourceOpenResult& result);
json::Value to_json(const ResourceRevealResult& result);

}  // namespace caldermoss::resources::contracts
