/*
 * Ties the three secret capture handlers to their command names through a constant table, which
 * the returned span views without owning.
 */
#include "agents/requests/hitl/secret_capture/bindings.hpp"

#include <array>

#include "agents/requests/hitl/arguments_impl.hpp"
#include "agents/requests/hitl/secret_capture/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "vault/project_secrets/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {
namespace {

using command_binding::bind;
using command_binding::trimmed_segment;

// The keys follow each handler's parameters after the supervisor and, where taken, the vault
// service; a reordered parameter needs its key moved too. requestId is marked as a trimmed segment
// in all three rows.
constexpr std::array kBindings{
    bind<&cancel_secret_capture_request>("cancel_secret_capture_request",
                                         {trimmed_segment("requestId"), "intent"}),
    bind<&get_secret_capture_request>("get_secret_capture_request", {trimmed_segment("requestId")}),
    bind<&submit_secret_capture_request>(
        "submit_secret_capture_request",
        {"projectId", trimmed_segment("requestId"), "secrets", "reuseKeys", "expectedRevision"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl::secret_capture
