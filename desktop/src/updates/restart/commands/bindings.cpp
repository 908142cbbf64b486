/*
 * Pairs each restart-preparation command's name with the function that answers it and, where it
 * takes one, the name of its JSON argument.
 */
#include <array>

#include "shared/command_binding/bind.hpp"
#include "updates/restart/commands/restart_commands.hpp"

namespace caldermoss::updates::restart_commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_app_update_preparation>("get_app_update_preparation"),
    bind<&begin_app_update_preparation>("begin_app_update_preparation", {"input"}),
    bind<&confirm_app_update_preparation>("confirm_app_update_preparation", {"input"}),
    bind<&cancel_app_update_preparation>("cancel_app_update_preparation", {"input"}),
};

}  // namespace

// The span views a constexpr array of static storage, so it stays valid until the program ends.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::updates::restart_commands
