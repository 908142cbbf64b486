/*
 * Lists the onboarding commands under the names the page calls them by, and hands the table out as
 * a view.
 */
#include "product/onboarding/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/onboarding/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::onboarding::commands {
namespace {

using command_binding::bind;

// Only arguments that come from the page are named, in parameter order; the supervisor and the
// opener are not among them.
constexpr std::array kBindings{
    bind<&get_onboarding_preferences>("get_onboarding_preferences"),
    bind<&save_onboarding_preferences>("save_onboarding_preferences",
                                       {"skippedItemIds", "degradedMode", "wizard"}),
    bind<&get_onboarding_system_check>("get_onboarding_system_check"),
    bind<&open_system_dependency_docs>("open_system_dependency_docs", {"id", "docsUrl"}),
};

}  // namespace

// The span stays valid because the array has static storage.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::onboarding::commands
