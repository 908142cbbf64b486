#pragma once

// What the worktree, change, checkpoint and snapshot commands share on their way to the agent
// service: the argument kinds they read, and replies passed on without being read.
//
// A value passed on (a reply, a `metadata` argument) keeps its content, but every object in it
// comes out with its members in ascending byte order of their names: the page must not come to
// depend on an order the agent service never promised.

#include <cstdint>
#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::task_worktrees::forwarding {

// An identifier that fills exactly one path segment of a route, already encoded. An empty id,
// "." or ".." would address another route, so the call is refused before anything is sent.
struct Segment {
  std::string encoded;
  static std::expected<Segment, std::string> from_call(const command_binding::Call& call,
                                                       std::string_view name);
};

// Any JSON value; {} when the argument is absent or null.
struct Metadata {
  json::Value value;
  static std::expected<Metadata, std::string> from_call(const command_binding::Call& call,
                                                        std::string_view name);
};

// The value with every object's members in ascending byte order (a repeated name keeps its last
// value).
json::Value passed_on(const json::Value& value);

// "&" or "?" joined parts, each "name=" and the encoded value; "" when there are none.
std::string query(const std::vector<std::pair<std::string_view, std::string_view>>& parts);

// One exchange, the 2xx reply passed on.
std::expected<json::Value, std::string> get(const sidecar::SidecarSupervisor& supervisor,
                                            std::string_view path);
std::expected<json::Value, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body);

}  // namespace caldermoss::task_worktrees::forwarding
