/*
 * Lists the product-operations functions as named commands, with the argument names for each.
 */
#include <array>

#include "command_binding/bind.hpp"
#include "product_operations/commands/commands.hpp"

namespace caldermoss::product_operations::commands {
namespace {

using command_binding::bind;

// The preferences are read with operations alone, while saving also takes the choices and an
// expectedRevision.
constexpr std::array kBindings{
    bind<&get_product_operations_preferences>("get_product_operations_preferences", {"operations"}),
    bind<&save_product_operations_preferences>("save_product_operations_preferences",
                                               {"choices", "expectedRevision", "operations"}),
    bind<&record_product_activity>("record_product_activity", {"activity", "operations"}),
};

}  // namespace

// The span refers to a constant with static storage, so it outlives the call.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::product_operations::commands
