/*
 * Lists the two link commands in one constexpr table and hands it out as a span.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "resources/safe_links/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"

namespace caldermoss::safe_links::commands {
namespace {

using command_binding::bind;

// The argument names follow the order of each function's parameters after the supervisor and the
// opener.
constexpr std::array kBindings{
    bind<&open_pm_chat_link>("open_pm_chat_link", {"threadId", "turnId", "url"}),
    bind<&open_resource_link>("open_resource_link", {"request"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::safe_links::commands
