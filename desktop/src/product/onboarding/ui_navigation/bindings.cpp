/*
 * Exposes the window's answer to a navigation request as a named command, through a constant
 * table.
 */
#include "product/onboarding/ui_navigation/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/onboarding/ui_navigation/ui_navigation.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::onboarding::ui_navigation {
namespace {

using command_binding::bind;

// The names follow request_id and opened in order; the supervisor before them is not named.
constexpr std::array kBindings{
    bind<&acknowledge_ui_navigation>("acknowledge_ui_navigation", {"requestId", "opened"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::onboarding::ui_navigation
