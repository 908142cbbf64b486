#pragma once

// The messages the user writes while the assistant still answers wait in the thread's queue at
// the agent service. The one command here checks the queue action and forwards it.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/planning_chat/pm_chat/arguments.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::planning_chat::pm_chat_queue {

inline constexpr std::string_view kInvalidActionText = "The queued message action is invalid.";

// The request body of a valid action, rebuilt from what was read: "action" first, then the
// variant's members in their order; nothing for anything else.
std::optional<json::Value> queue_request_body(const json::Value& action);

// POST /pm-chat/threads/{id}/message-queue; the agent service's reply unchanged.
std::expected<json::Value, std::string> manage_pm_chat_message_queue(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, json::Value action);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::planning_chat::pm_chat_queue
