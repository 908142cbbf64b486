/*
 * Registers the release-notes command under the name the page calls, with the argument list that
 * names its one input.
 */
#include <array>

#include "app_updates/update_commands/update_commands.hpp"
#include "command_binding/bind.hpp"

namespace caldermoss::app_updates::update_commands {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_app_update_release_notes>("get_app_update_release_notes", {"input"}),
};

}  // namespace

// The span views kBindings, which has static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::app_updates::update_commands
