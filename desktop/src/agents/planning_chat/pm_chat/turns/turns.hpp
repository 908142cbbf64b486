#pragma once

// Reading a thread with a window of its turns, sending a turn to the thread's provider, and
// stopping the turn that runs. The agent service owns the turns; each command is one request and
// answers with the thread as the agent service then has it.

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
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::planning_chat::pm_chat_turns {

using pm_chat::OptionalTryOnceReview;
using pm_chat::PmChatThreadDetail;
using pm_chat::ProviderTryOnceReview;

inline constexpr std::string_view kOneSelectorText =
    "Choose a message, a page cursor, or the full conversation.";

// The path of a thread read with at most one of the three selectors; none asks for the newest
// page (cursor 0).
std::expected<std::string, std::string> thread_path(std::string_view thread_id,
                                                    std::optional<std::uint32_t> before_sequence,
                                                    const std::optional<std::string>& from_turn_id,
                                                    bool full_history);

struct PmChatTurnSubmission {
  std::string body;
  std::vector<std::string> attachment_ids;
  std::optional<std::string> submission_id;
  std::optional<std::uint32_t> after_sequence;
  std::optional<ProviderTryOnceReview> try_provider_once;
};
json::Value to_json(const PmChatTurnSubmission& submission);

// "codex-turn", "claude-turn" or "preview-turn" after the encoded thread id.
std::expected<PmChatThreadDetail, std::string> send_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string_view thread_id,
    const PmChatTurnSubmission& submission, std::string_view segment);

std::expected<PmChatThreadDetail, std::string> get_pm_chat_thread(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id,
    std::optional<std::uint32_t> before_sequence, std::optional<std::string> from_turn_id,
    std::optional<bool> full_history);

// The codex and claude turns differ only in their route; the preview turn also in taking no review.
enum class AgentTurn : std::uint8_t { codex, claude };
template <AgentTurn Agent>
std::expected<PmChatThreadDetail, std::string> send_agent_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string body,
    std::optional<std::vector<std::string>> attachment_ids,
    std::optional<std::string> submission_id, std::optional<std::uint32_t> after_sequence,
    OptionalTryOnceReview try_provider_once);
// The preview engine takes no review: whatever the page puts there is never read.
std::expected<PmChatThreadDetail, std::string> send_pm_chat_preview_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string body,
    std::optional<std::vector<std::string>> attachment_ids,
    std::optional<std::string> submission_id, std::optional<std::uint32_t> after_sequence);

std::expected<PmChatThreadDetail, std::string> cancel_pm_chat_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::planning_chat::pm_chat_turns
