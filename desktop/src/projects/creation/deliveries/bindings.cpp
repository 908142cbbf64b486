/*
 * Builds the compile-time table that ties delivery command names and argument keys to the
 * functions in commands.hpp, and hands it out as a read-only view. It holds no changing state.
 */
#include "projects/creation/deliveries/bindings.hpp"

#include <array>

#include "projects/creation/deliveries/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::project_creation::deliveries {
namespace {

using command_binding::bind;

// Keys follow the order of each function's parameters after the supervisor, which has no key:
// classify_project_delivery has four keys for the four parameters that follow it. A new entry
// needs the same match.
constexpr std::array kBindings{
    bind<&list_project_deliveries>("list_project_deliveries", {"projectId"}),
    bind<&get_project_delivery_settings>("get_project_delivery_settings", {"projectId"}),
    bind<&save_project_delivery_settings>("save_project_delivery_settings",
                                          {"projectId", "directory"}),
    bind<&classify_project_delivery>(
        "classify_project_delivery",
        {"projectId", "deliveryId", "disposition", "finalFileOutcomeId"}),
    bind<&retry_project_delivery>("retry_project_delivery", {"projectId", "deliveryId"}),
    bind<&open_project_delivery>("open_project_delivery", {"projectId", "deliveryId"}),
    bind<&reveal_project_delivery>("reveal_project_delivery", {"projectId", "deliveryId"}),
    bind<&export_project_deliveries>("export_project_deliveries", {"projectId"}),
    bind<&list_project_delivery_recovery_candidates>("list_project_delivery_recovery_candidates",
                                                     {"projectId"}),
    bind<&recover_project_deliveries>("recover_project_deliveries", {"projectId", "deliveries"}),
};

}  // namespace

// The view may be kept, as the array behind it lives as long as the program.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_creation::deliveries
