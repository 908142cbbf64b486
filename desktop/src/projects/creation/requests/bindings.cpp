/*
 * Ties four page command names to the functions that carry them out, listing the JSON argument
 * names that supply each function's parameters.
 */
#include "projects/creation/requests/bindings.hpp"

#include <array>

#include "projects/creation/requests/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::project_creation::requests {
namespace {

using command_binding::bind;
using command_binding::trimmed_segment;

// Argument names stand in the order of the function's parameters after the supervisor, which is
// not listed: `retryFailed` is third for continue but second for resolve.
constexpr std::array kBindings{
    bind<&list_project_creation_requests>("list_project_creation_requests", {"scope", "scopeId"}),
    bind<&continue_project_creation_request>(
        "continue_project_creation_request",
        {trimmed_segment("requestId"), "voiceHandoffActive", "retryFailed"}),
    bind<&resolve_project_creation_request>("resolve_project_creation_request",
                                            {trimmed_segment("requestId"), "retryFailed"}),
    bind<&cancel_project_creation_request>("cancel_project_creation_request",
                                           {trimmed_segment("requestId")}),
};

}  // namespace

// The span stays valid for the whole run because the array has static storage.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_creation::requests
