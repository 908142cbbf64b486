/*
 * Ties the names the page calls to the five activity commands, so a call reaches its function with
 * its arguments matched by name.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/commands/bindings.hpp"
#include "agents/activity/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::agent_activity::commands {
namespace {

using command_binding::bind;
using command_binding::segment;

// The names follow the function's own parameters after the supervisor: for the session read
// "limit" stands second and "beforeSequence" third. Reordering a signature means reordering its
// names.
constexpr std::array kBindings{
    bind<&get_agent_activity_session>("get_agent_activity_session",
                                      {"sessionId", "limit", "beforeSequence", "view"}),
    bind<&get_latest_agent_activity>("get_latest_agent_activity",
                                     {"sourceType", "parentId", "limit"}),
    bind<&get_latest_agent_activity_batch>("get_latest_agent_activity_batch",
                                           {"sourceType", "parentIds", "limit"}),
    bind<&get_task_artifact_image>("get_task_artifact_image",
                                   {segment("runId"), segment("artifactId")}),
    bind<&get_browser_qa_screenshot>("get_browser_qa_screenshot",
                                     {segment("runId"), segment("artifactId")}),
};

}  // namespace

// The span views an array with static storage, so it stays valid after the call.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_activity::commands
