/*
 * Exposes the commands for reporting preferences, activity and diagnostics by name, through a
 * constant table handed out as a span.
 */
#include <array>

#include "product/operations/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::product_operations::commands {
namespace {

using command_binding::bind;

// Names follow the parameters in order, but the window has none: save takes choices,
// expected_revision, window and operations, yet lists three names. "operations" is listed although
// Operations::from_call fills it from application state, using the name it is given.
constexpr std::array kBindings{
    bind<&get_product_operations_preferences>("get_product_operations_preferences", {"operations"}),
    bind<&save_product_operations_preferences>("save_product_operations_preferences",
                                               {"choices", "expectedRevision", "operations"}),
    bind<&record_product_activity>("record_product_activity", {"activity", "operations"}),
    bind<&get_product_diagnostics_context>("get_product_diagnostics_context", {"operations"}),
    bind<&capture_product_diagnostic>("capture_product_diagnostic", {"report", "operations"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::product_operations::commands
