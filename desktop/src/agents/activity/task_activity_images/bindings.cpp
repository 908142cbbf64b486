#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "agents/activity/task_activity_images/bindings.hpp"
#include "agents/activity/task_activity_images/task_activity_images.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::agent_activity::task_activity_images {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_task_activity_image>("get_task_activity_image",
                                   {"runId", "kind", "sourceId", "variant"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_activity::task_activity_images
