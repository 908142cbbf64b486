/*
 * Exposes reading and saving the theme as named commands, through a constant table handed out as a
 * span.
 */
#include "product/onboarding/theme/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/onboarding/theme/theme.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::onboarding::theme {
namespace {

using command_binding::bind;

// Names pair with parameters by position, after the supervisor, which gets none. Swapping
// highContrast and reducedMotion would still compile, as both are bool.
constexpr std::array kBindings{
    bind<&get_theme_preferences>("get_theme_preferences"),
    bind<&save_theme_preferences>("save_theme_preferences",
                                  {"mode", "accent", "highContrast", "reducedMotion", "fontScale"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::onboarding::theme
