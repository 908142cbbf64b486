/*
 * Ties each install command name the page sends to the function that serves it and hands the table
 * out as one span.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "providers/install/provider_install.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"

namespace caldermoss::provider_install {
namespace {

using command_binding::bind;

// Argument names follow the order of the function's parameters after the supervisor or opener, so
// docsUrl fills docs_url.
constexpr std::array kBindings{
    bind<&get_provider_install_status>("get_provider_install_status"),
    bind<&open_provider_install_docs>("open_provider_install_docs", {"provider", "docsUrl"}),
    bind<&launch_provider_install>("launch_provider_install", {"provider", "methodId"}),
    bind<&get_provider_install_run>("get_provider_install_run", {"runId"}),
    bind<&cancel_provider_install>("cancel_provider_install", {"runId"}),
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::provider_install
