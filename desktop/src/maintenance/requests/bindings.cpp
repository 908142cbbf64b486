/*
 * Binds `request_app_maintenance` as a command with one named argument, `action`; the returned
 * span stays valid because the table is a namespace constant.
 */
#include <array>

#include "maintenance/requests/requests.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"

namespace caldermoss::maintenance {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&request_app_maintenance>("request_app_maintenance", {"action"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::maintenance
