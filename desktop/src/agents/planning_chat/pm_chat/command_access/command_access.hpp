#pragma once

// How far the assistant may act on the machine from one chat thread: looking things up only, or
// changing files and running commands in the project and in folders the user chose. The agent
// service keeps the setting; a folder reaches it only as the answer of the system's picker, never
// as a path the page names.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "agents/planning_chat/pm_chat/arguments.hpp"
#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::planning_chat::pm_chat_command_access {

inline constexpr std::string_view kInvalidActionText = "Tamsel’s access action is invalid.";
inline constexpr std::string_view kNotLocalFolderText = "Choose a local folder.";
inline constexpr std::string_view kUnreadableFolderNameText = "That folder name could not be read.";

// The picker's answer as a local folder path: a file URL without a host (or with "localhost")
// percent-decoded, or an absolute path as it stands.
std::expected<std::string, std::string> picked_folder_path(std::string_view answer);

// The body to send for `action`, showing the folder picker for "choose_folder"; a cancelled
// picker asks for the state as it is.
std::expected<json::Value, std::string> command_access_request(const json::Value& action,
                                                               platform::Dialogs& dialogs);

std::expected<json::Value, std::string> manage_pm_chat_command_access(
    platform::Dialogs& dialogs, const sidecar::SidecarSupervisor& supervisor, std::string thread_id,
    json::Value action);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::planning_chat::pm_chat_command_access
