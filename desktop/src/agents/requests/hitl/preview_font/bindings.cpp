/*
 * Offers get_managed_preview_font to the page through a constant table with a single entry.
 */
#include "agents/requests/hitl/preview_font/bindings.hpp"

#include <array>

#include "agents/requests/hitl/preview_font/preview_font.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl::preview_font {
namespace {

using command_binding::bind;

// The names follow the function's parameters after the supervisor: family first, then weight.
constexpr std::array kBindings{
    bind<&get_managed_preview_font>("get_managed_preview_font", {"family", "weight"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl::preview_font
