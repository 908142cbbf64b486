/*
 * Ties the page's command names to the functions that load a thread, send a turn or cancel one.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "agents/planning_chat/pm_chat/turns/turns.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::planning_chat::pm_chat_turns {
namespace {

using command_binding::bind;
using command_binding::segment;

// Argument names are matched to parameters by position, after `supervisor`, so reordering a
// function's parameters means reordering its names here. Both agent commands bind the same
// template, and the template argument alone decides which agent gets the turn.
constexpr std::array kBindings{
    bind<&get_pm_chat_thread>("get_pm_chat_thread",
                              {"threadId", "beforeSequence", "fromTurnId", "fullHistory"}),
    bind<&send_agent_turn<AgentTurn::codex>>(
        "send_pm_chat_codex_turn",
        {"threadId", "body", "attachmentIds", "submissionId", "afterSequence", "tryProviderOnce"}),
    bind<&send_agent_turn<AgentTurn::claude>>(
        "send_pm_chat_claude_turn",
        {"threadId", "body", "attachmentIds", "submissionId", "afterSequence", "tryProviderOnce"}),
    bind<&send_pm_chat_preview_turn>(
        "send_pm_chat_preview_turn",
        {segment("threadId"), "body", "attachmentIds", "submissionId", "afterSequence"}),
    bind<&cancel_pm_chat_turn>("cancel_pm_chat_turn", {segment("threadId")}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::pm_chat_turns
