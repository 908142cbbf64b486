/*
 * Binds the two update commands to their functions under the names the page calls, each taking one
 * argument, "input"; bindings() returns a view of a table that lasts as long as the program.
 */
#include <array>

#include "shared/command_binding/bind.hpp"
#include "updates/installation/apply/update_install.hpp"

namespace caldermoss::updates::update_install {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&install_app_update>("install_app_update", {"input"}),
    bind<&restart_current_app_after_update_preparation>(
        "restart_current_app_after_update_preparation", {"input"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::updates::update_install
