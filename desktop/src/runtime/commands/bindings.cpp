/*
 * Ties each command name the page calls to its handler in a table fixed at compile time.
 */
#include "runtime/commands/bindings.hpp"

#include <array>

#include "runtime/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::runtime::commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_runtime_setup_status>("get_runtime_setup_status"),
    bind<&cancel_runtime_setup>("cancel_runtime_setup"),
    bind<&retry_runtime_setup>("retry_runtime_setup"),
    bind<&repair_runtime_setup>("repair_runtime_setup"),
};

}  // namespace

// The span views the static table, so it stays valid for the whole run and owns nothing.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::runtime::commands
