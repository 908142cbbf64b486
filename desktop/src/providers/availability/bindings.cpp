/*
 * Lists the availability and task recovery commands, each binding a command name to the C++
 * function that runs it.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "providers/availability/availability.hpp"
#include "providers/availability/recovery.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::provider_availability {
namespace {

using command_binding::bind;

// The names in braces follow the order of the function's parameters after the supervisor, so a
// changed signature needs a matching change here.
constexpr std::array kBindings{
    bind<&get_provider_availability>("get_provider_availability"),
    bind<&refresh_provider_availability>("refresh_provider_availability", {"force", "provider"}),
    bind<&get_task_provider_recovery>("get_task_provider_recovery", {"taskId"}),
    bind<&recover_task_provider>("recover_task_provider", {"taskId", "input"}),
};

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::provider_availability
