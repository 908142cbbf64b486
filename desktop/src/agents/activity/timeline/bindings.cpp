#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/timeline/bindings.hpp"
#include "agents/activity/timeline/timeline.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::agent_activity::activity {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_activity_timeline>("get_activity_timeline", {"projectId", "scope", "category",
                                                           "actorType", "limit", "cursor"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_activity::activity
