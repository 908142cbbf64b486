/*
 * Ties the two commands that open pages for a request to their names in one constant table, which
 * bindings() hands out as a span.
 */
#include "agents/requests/hitl/provider_link/bindings.hpp"

#include <array>

#include "agents/requests/hitl/provider_link/form_reference/form_reference.hpp"
#include "agents/requests/hitl/provider_link/provider_link.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl_provider_link {
namespace {

using command_binding::bind;

// formId is listed without trimmed_segment, so it gets no trimming here;
// open_human_input_reference checks the identifier itself.
constexpr std::array kBindings{
    bind<&form_reference::open_human_input_reference>("open_human_input_reference",
                                                      {"formId", "href"}),
    bind<&open_secret_provider_settings>("open_secret_provider_settings",
                                         {"requestId", "fieldKey"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl_provider_link
