/*
 * Separates the commands, which need a supervisor, from the parts they are built on: the readers
 * and writers work on plain JSON values, and the diagnostics path builder on plain arguments. A
 * reply flows from request to reader to struct, and the matching to_json overload turns that
 * struct back into JSON. Commands report errors as text, while the bare readers report a
 * json::ReadError.
 */
#pragma once

// The chat's thread, status, preference and prompt read-out commands: each is one request to the
// agent service, whose reply is checked against its record and written back in a fixed form.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/planning_chat/pm_chat/arguments.hpp"
#include "agents/planning_chat/pm_chat/records.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::planning_chat::pm_chat {

// Has no trailing slash; callers add "/" and the encoded thread id themselves, as the
// command-access route also does.
inline constexpr std::string_view kThreadsPath = "/pm-chat/threads";
// The error for a diagnostics request that names local_preview as its provider.
inline constexpr std::string_view kDiagnosticsNeedAgentText =
    "PM chat prompt diagnostics require Codex or Claude Code.";

// ---- threads ----

std::expected<PmChatThreadListResult, std::string> list_pm_chat_threads(
    const sidecar::SidecarSupervisor& supervisor);

// Arguments left out are still sent, as null or false, rather than dropped from the body.
std::expected<PmChatThreadDetail, std::string> start_pm_chat_thread(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> title,
    std::optional<std::string> project_id, std::optional<bool> seed_from_app_project,
    std::optional<PmChatProvider> provider, std::optional<bool> holds_drafts);

// The project id is not optional here, so this command offers no null for "no project".
std::expected<PmChatThreadDetail, std::string> set_pm_chat_thread_project(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string project_id,
    std::optional<std::string> set_by);

// A request whose reply is a thread, the way every thread command reads it.
std::expected<PmChatThreadDetail, std::string> request_thread(
    const sidecar::SidecarSupervisor& supervisor, sidecar::loopback_client::Method method,
    std::string_view path, const json::Value* body);

// ---- status and preferences ----

struct PmChatProviderStatus {
  // The defaults only hold until a reader fills the record; they are not fallbacks for members
  // missing from a reply.
  PmChatProvider provider = PmChatProvider::local_preview;
  std::string label;
  bool ready = false;
  std::optional<std::string> last_error;
};

// The preferred provider has a type of its own because it can be "automatic"; the current and
// resolved providers are always concrete ones.
struct PmChatStatus {
  std::string status;
  PmChatProvider provider = PmChatProvider::local_preview;
  PmChatProviderPreference preferred_provider = PmChatProviderPreference::automatic;
  PmChatProvider resolved_provider = PmChatProvider::local_preview;
  // One entry per provider the service reports, in the order of the reply. Each has its own ready
  // flag and last error, apart from the overall ones in this struct.
  std::vector<PmChatProviderStatus> providers;
  bool storage_ready = false;
  bool bundle_ready = false;
  bool project_tools_ready = false;
  std::vector<std::string> tool_names;
  // Empty when the service reports null, which is different from an empty string.
  std::optional<std::string> last_error;
};

// Returned by both the get and the save command, so a caller can replace its copy after either
// one.
struct PmChatPreferences {
  PmChatProviderPreference default_provider = PmChatProviderPreference::automatic;
  std::optional<std::string> updated_at;
};

// Unknown members are ignored by these readers, but a required member that is missing or of the
// wrong type is an error.
std::expected<PmChatStatus, json::ReadError> read_status(const json::Value& value);
std::expected<PmChatPreferences, json::ReadError> read_preferences(const json::Value& value);
json::Value to_json(const PmChatStatus& status);
json::Value to_json(const PmChatPreferences& preferences);

std::expected<PmChatStatus, std::string> get_pm_chat_status(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<PmChatPreferences, std::string> get_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor);
// Takes the preference type, so "automatic" can be saved as well as a particular provider.
std::expected<PmChatPreferences, std::string> save_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor, PmChatProviderPreference default_provider);

// ---- prompt diagnostics ----

enum class PmChatControlPromptPurpose : std::uint8_t {
  first_greeting,
  reconnect_ack,
  resume,
  user_turn_context,
};
// Names match the enumerators by position: resume has the value 2 and is third in the list. Adding
// an enumerator at the end means changing the template argument as well as the list.
inline constexpr auto kPmChatControlPromptPurposeNames =
    named_enum::name_table<PmChatControlPromptPurpose::user_turn_context>(
        {"first_greeting", "reconnect_ack", "resume", "user_turn_context"});
// The parameter is unnamed because only its type matters: it selects this overload for the enum.
constexpr const auto& enum_names(PmChatControlPromptPurpose) {
  return kPmChatControlPromptPurposeNames;
}

struct PmChatPromptDiagnostics {
  // Not local_preview as in the other records, since prompt_diagnostics_path refuses that
  // provider.
  PmChatProvider provider = PmChatProvider::codex_cli;
  PmChatControlPromptPurpose purpose = PmChatControlPromptPurpose::resume;
  std::string context_version;
  std::string visibility;
  std::string prompt_hash;
  std::string bundle_hash;
  std::string control_prompt_hash;
  std::string context_hash;
  std::vector<std::string> allowed_tool_names;
  std::vector<std::string> bundle_tool_refs;
  std::string thread_id;
  // Both project members are optional independently of each other, so an id may come without a
  // name.
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  // The width of these counts matches the Count type in the field table; widening one means
  // widening the other.
  std::uint32_t turn_count = 0;
  std::uint32_t voice_realtime_text_turn_count = 0;
  std::uint32_t voice_transcript_turn_count = 0;
  std::uint32_t tool_turn_count = 0;
  std::uint32_t screen_context_turn_count = 0;
  std::string context_summary;
  std::string control_prompt_summary;
  std::string rendered_at;
};

// Exposed apart from the command, so a diagnostics record can be parsed without sending a request.
std::expected<PmChatPromptDiagnostics, json::ReadError> read_prompt_diagnostics(
    const json::Value& value);
json::Value to_json(const PmChatPromptDiagnostics& diagnostics);

// "/pm-chat/threads/{id}/prompt-diagnostics?provider=..&purpose=..", "resume" when no purpose.
std::expected<std::string, std::string> prompt_diagnostics_path(
    std::string_view thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose);

// Fails with kDiagnosticsNeedAgentText before any request when the provider is local_preview.
std::expected<PmChatPromptDiagnostics, std::string> get_pm_chat_prompt_diagnostics(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose);

// Defined in bindings.cpp beside the table it returns, not with the commands. The span views a
// constant of static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::planning_chat::pm_chat
