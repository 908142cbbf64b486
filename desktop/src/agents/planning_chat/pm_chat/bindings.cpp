/*
 * Publishes the chat's thread, status, preference and diagnostics commands as one constant table
 * that ties a command name to its function and to the names of its page arguments.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "agents/planning_chat/pm_chat/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::planning_chat::pm_chat {
namespace {

using command_binding::bind;
using command_binding::segment;

// Names follow the order of the parameters after the supervisor, which is not listed; a command
// that takes only the supervisor has no list.
constexpr std::array kBindings{
    bind<&list_pm_chat_threads>("list_pm_chat_threads"),
    bind<&start_pm_chat_thread>("start_pm_chat_thread", {"title", "projectId", "seedFromAppProject",
                                                         "provider", "holdsDrafts"}),
    bind<&set_pm_chat_thread_project>("set_pm_chat_thread_project",
                                      {segment("threadId"), "projectId", "setBy"}),
    bind<&get_pm_chat_status>("get_pm_chat_status"),
    bind<&get_pm_chat_preferences>("get_pm_chat_preferences"),
    bind<&save_pm_chat_preferences>("save_pm_chat_preferences", {"defaultProvider"}),
    bind<&get_pm_chat_prompt_diagnostics>("get_pm_chat_prompt_diagnostics",
                                          {"threadId", "provider", "purpose"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::pm_chat
