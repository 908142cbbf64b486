/*
 * Answers questions about single JSON members and lines, keeping no state of its own.
 * control_field tests a member's string by its name, its enclosing object and that object's type,
 * against fixed word lists, identifier and protocol_name; whatever fits no rule is not a control
 * field. For interrupts, claude_interrupt_id takes the id out of the request,
 * is_claude_interrupt_response compares an answer with that id, and claude_result_fields reads the
 * result line. The caller has to keep the id and know whether an interrupt is pending.
 */
#include "guard_stream_protocol/guard_stream_protocol.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "safe_text/safe_text.hpp"

namespace caldermoss::guard_stream_protocol {
namespace {

using json::Value;

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

// Names of members, matched whole and with case. A word such as "text" is also in kTypeWords, but
// there it is a member's value.
constexpr std::string_view kDataFields[] = {
    "text",    "input",     "delta",       "output",       "stdout",           "stderr",
    "command", "arguments", "tool_output", "partial_json", "aggregatedOutput", "structuredContent"};

constexpr std::string_view kStatuses[] = {
    "idle",    "error",    "active",    "paused",    "failed",    "running",    "pending",
    "success", "complete", "completed", "cancelled", "notLoaded", "inProgress", "interrupted"};

// Serves both "type" and "subtype". A word missing here makes control_field answer false for that
// member.
constexpr std::string_view kTypeWords[] = {"user",
                                           "init",
                                           "text",
                                           "system",
                                           "result",
                                           "success",
                                           "thinking",
                                           "tool_use",
                                           "assistant",
                                           "text_delta",
                                           "input_text",
                                           "fileChange",
                                           "tool_result",
                                           "output_text",
                                           "userMessage",
                                           "mcpToolCall",
                                           "stream_event",
                                           "message_stop",
                                           "agentMessage",
                                           "functionCall",
                                           "message_start",
                                           "message_delta",
                                           "thinking_delta",
                                           "error_max_turns",
                                           "signature_delta",
                                           "input_json_delta",
                                           "commandExecution",
                                           "content_block_stop",
                                           "functionCallOutput",
                                           "content_block_start",
                                           "content_block_delta",
                                           "error_during_execution"};

// Objects whose own "id" may be an identifier; kIdMembers names the members that hold one wherever
// they stand.
constexpr std::string_view kIdParents[] = {"turn", "item", "goal", "thread", "message"};
constexpr std::string_view kIdMembers[] = {
    "uuid", "turnId", "itemId", "threadId", "sessionId", "session_id", "parent_tool_use_id"};
constexpr std::string_view kRoles[] = {"user", "tool", "system", "assistant"};
constexpr std::string_view kIdPrefixes[] = {"call_", "msg_", "toolu_", "thread_", "turn_", "item_"};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Gives null for a missing member and for a value that is no object, so lookups can be nested
// without a test at each level. The pointer leads into `value` and lasts only as long as that
// does.
const Value* member(const Value& value, std::string_view name) {
  if (!value.is_object())
    return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : &*it;
}

bool string_is(const Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A value that is no object counts as absent too, so callers must also test something that needs
// an object.
bool absent_or_null(const Value& value, std::string_view name) {
  const auto* m = member(value, name);
  return m == nullptr || m->is_null();
}

}  // namespace

bool data_field(std::string_view name) {
  return one_of(name, kDataFields);
}

bool identifier(std::string_view text) {
  if (safe_text::uuid(text))
    return true;
  // The shortest prefix has four characters, so "msg_" alone is accepted. "toolu_01Ab-9" passes as
  // well, while "msg_a.b" fails on the dot.
  if (text.size() < 4 || text.size() > 200)
    return false;
  if (!std::any_of(std::begin(kIdPrefixes), std::end(kIdPrefixes),
                   [&](std::string_view p) { return text.starts_with(p); }))
    return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

// Wider than identifier: dots, slashes and colons are allowed and no prefix is needed.
// "files/read:v1" passes, "read file" does not.
bool protocol_name(std::string_view text) {
  if (text.empty() || text.size() > 200)
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

bool control_field(std::string_view name, const Value& value, std::string_view enclosing,
                   const std::optional<std::string>& type) {
  if (!value.is_string())
    return false;
  const std::string_view text = value.get_ref<const std::string&>();
  // At the top of a line any string will do as an id, so "7" passes there. Inside "item" it must
  // pass identifier, and inside an object not in kIdParents it is refused.
  if (name == "id")
    return enclosing.empty() || (one_of(enclosing, kIdParents) && identifier(text));
  if (one_of(name, kIdMembers))
    return identifier(text);
  if (name == "role")
    return one_of(text, kRoles);
  // `type` may be absent, and an absent value equals none of these words, so a name without a
  // known type is not a control field.
  if (name == "name")
    return protocol_name(text) &&
           (type == "functionCall" || type == "tool_use" || type == "mcpToolCall");
  if (name == "tool" || name == "server")
    return protocol_name(text) && type == "mcpToolCall";
  // Only at the top of a line. Unlike protocol_name this takes no hyphen or colon and sets no
  // upper length.
  if (name == "method")
    return enclosing.empty() && !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
             return ascii_alnum(c) || c == '.' || c == '/' || c == '_';
           });
  if (name == "status")
    return one_of(text, kStatuses);
  if (name == "jsonrpc")
    return text == "2.0" && enclosing.empty();
  if (name == "type" || name == "subtype")
    return one_of(text, kTypeWords);
  return false;
}

bool is_claude_interrupt_response(const Value& value, std::string_view id) {
  // Either spelling of a parent tool id rules the line out; a null counts as no parent.
  if (!absent_or_null(value, "parent_tool_use_id") || !absent_or_null(value, "parentToolUseId"))
    return false;
  if (!string_is(member(value, "type"), "control_response"))
    return false;
  const auto* response = member(value, "response");
  if (response == nullptr)
    return false;
  return string_is(member(*response, "subtype"), "success") &&
         string_is(member(*response, "request_id"), id);
}

// A line that is not a result, or has a parent tool id, gives the default: no reason and no
// notification.
ClaudeResult claude_result_fields(const Value& value, bool interrupt_pending) {
  ClaudeResult out;
  if (!value.is_object() || !absent_or_null(value, "parent_tool_use_id") ||
      !absent_or_null(value, "parentToolUseId") || !string_is(member(value, "type"), "result"))
    return out;
  if (const auto* reason = member(value, "terminal_reason"); reason && reason->is_string()) {
    const auto& text = reason->get_ref<const std::string&>();
    // The two aborted reasons count only while an interrupt is pending. "aborted_tools" without
    // one leaves the reason absent, as any unlisted reason does.
    if (text == "completed" || text == "background_requested" ||
        (interrupt_pending && (text == "aborted_tools" || text == "aborted_streaming")))
      out.terminal_reason = text;
  }
  if (const auto* origin = member(value, "origin"))
    out.task_notification = string_is(member(*origin, "kind"), "task-notification");
  return out;
}

std::optional<std::string> claude_interrupt_id(std::string_view bytes) {
  // These 26 characters are compared before parsing, so other lines cost no parse. "type" must
  // come first and without spaces: a blank after its colon is enough for no match. The type is not
  // tested again after the parse.
  constexpr std::string_view kPrefix = "{\"type\":\"control_request\",";
  if (bytes.size() < 26 || !bytes.starts_with(kPrefix))
    return std::nullopt;
  json::ReadOptions options;
  auto value = json::parse(bytes, options);
  if (!value || !value->is_object())
    return std::nullopt;
  const auto* id = member(*value, "request_id");
  if (id == nullptr || !id->is_string())
    return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  // 36 is the length of a hyphenated UUID: 32 hex digits and four hyphens.
  if (text.size() != 36 || !safe_text::uuid(text))
    return std::nullopt;
  const auto* request = member(*value, "request");
  if (request == nullptr || !string_is(member(*request, "subtype"), "interrupt"))
    return std::nullopt;
  return text;
}

}  // namespace caldermoss::guard_stream_protocol
