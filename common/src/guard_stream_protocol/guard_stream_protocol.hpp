#pragma once

// What the two coding agents' line protocols mean to the masking of their output: which members
// carry data, which carry the protocol's own words, and how an interrupt request, its answer and
// the result line that follows it are recognised.

#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::guard_stream_protocol {

// Members whose value is the agent's or the program's data, never a protocol word.
bool data_field(std::string_view name);
// A member whose string value is one of the protocol's own words or identifiers. `enclosing` is
// empty at the top of a line; `type` is the enclosing object's "type" string, if any.
bool control_field(std::string_view name, const json::Value& value, std::string_view enclosing,
                   const std::optional<std::string>& type);
bool identifier(std::string_view text);
bool protocol_name(std::string_view text);

// The answer of the agent to the interrupt request `id`.
bool is_claude_interrupt_response(const json::Value& value, std::string_view id);

struct ClaudeResult {
  std::optional<std::string> terminal_reason;
  bool task_notification = false;
};
ClaudeResult claude_result_fields(const json::Value& value, bool interrupt_pending);

// The request id of an interrupt control request as the parent writes it, byte for byte.
std::optional<std::string> claude_interrupt_id(std::string_view bytes);

}  // namespace caldermoss::guard_stream_protocol
