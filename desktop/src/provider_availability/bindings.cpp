/*
 * Builds a compile-time table tying two command names to their functions and hands it out as a
 * span.
 */
#include "sidecar/supervisor_commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "command_binding/bind.hpp"
#include "provider_availability/provider_availability.hpp"

namespace caldermoss::provider_availability {
namespace {

using command_binding::bind;

// The argument names follow the function's parameters in order, after the supervisor.
constexpr std::array kBindings{
    bind<&get_provider_availability>("get_provider_availability"),
    bind<&refresh_provider_availability>("refresh_provider_availability", {"force", "provider"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::provider_availability
