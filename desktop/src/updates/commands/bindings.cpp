/*
 * Builds the constant table that ties each update command's name to its function and lends it out
 * as a span, which stays valid for the whole run because the table has static storage.
 */
#include <array>

#include "shared/command_binding/bind.hpp"
#include "updates/commands/update_commands.hpp"

namespace caldermoss::updates::update_commands {
namespace {

using command_binding::bind;

// The braces list only `input`; manager, preferences, window and app parameters get no name here.
constexpr std::array kBindings{
    bind<&get_app_update_release_notes>("get_app_update_release_notes", {"input"}),
    bind<&get_app_update_status>("get_app_update_status"),
    bind<&check_app_update>("check_app_update"),
    bind<&download_app_update>("download_app_update", {"input"}),
    bind<&cancel_app_update>("cancel_app_update", {"input"}),
    bind<&open_discovered_download>("open_discovered_download", {"input"}),
    bind<&get_app_update_policy>("get_app_update_policy"),
    bind<&save_app_update_preferences>("save_app_update_preferences", {"input"}),
    // install_app_update joins these with the installation.
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::updates::update_commands
