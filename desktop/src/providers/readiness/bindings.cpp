/*
 * Exposes the readiness check as a named command; the returned span views a constant array with
 * static storage, so it stays valid for the whole run.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "providers/readiness/provider_readiness.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::provider_readiness {
namespace {

constexpr std::array kBindings{
    command_binding::bind<&get_provider_readiness>("get_provider_readiness"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::provider_readiness
