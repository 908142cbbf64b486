/*
 * Ties the two testing file commands to their functions by name, in a table fixed at compile time.
 */
#include "agents/requests/hitl/testing_preview/bindings.hpp"

#include <array>

#include "agents/requests/hitl/testing_preview/testing_preview.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl::testing_preview {
namespace {

using command_binding::bind;
using command_binding::trimmed_segment;

// Argument names follow the order of the function's parameters after the supervisor and opener, so
// a reordered signature needs the same change here.
constexpr std::array kBindings{
    bind<&preview_form_testing_file>(
        "preview_form_testing_file",
        {trimmed_segment("formId"), "position", "action", "session", "network"}),
    bind<&reveal_form_testing_file>("reveal_form_testing_file",
                                    {trimmed_segment("formId"), "file"}),
};

}  // namespace

// The span views a static array and stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl::testing_preview
