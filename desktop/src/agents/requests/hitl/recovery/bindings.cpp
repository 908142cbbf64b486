/*
 * Ties the two recovery handlers to their command names through a constant table, which the
 * returned span views without owning.
 */
#include "agents/requests/hitl/recovery/bindings.hpp"

#include <array>

#include "agents/requests/hitl/recovery/recovery.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl_recovery {
namespace {

using command_binding::bind;

// Both arguments are strings, so the types would not reveal a swap of the two keys.
constexpr std::array kBindings{
    bind<&reopen_hitl_request>("reopen_hitl_request", {"kind", "requestId"}),
    bind<&retry_hitl_resume>("retry_hitl_resume", {"kind", "requestId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl_recovery
