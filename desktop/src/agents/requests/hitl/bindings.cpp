/*
 * Ties the page's command names to the form functions in one constant table, which bindings()
 * hands out as a span. Reading and checking the arguments is left to the binding layer and to the
 * argument types.
 */
#include "agents/requests/hitl/bindings.hpp"

#include <array>

#include "agents/requests/hitl/arguments_impl.hpp"
#include "agents/requests/hitl/forms.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_requests::hitl {
namespace {

using command_binding::bind;
using command_binding::trimmed_segment;

// The argument names stand in the order of the function's parameters after the supervisor.
// releaseEditor and editorDirty have the same type, so the compiler would not notice the two being
// swapped.
constexpr std::array kBindings{
    bind<&cancel_human_input_form>("cancel_human_input_form",
                                   {trimmed_segment("formId"), "intent"}),
    bind<&get_human_input_form>(
        "get_human_input_form",
        {trimmed_segment("formId"), "editorId", "releaseEditor", "editorDirty", "draftRefresh"}),
    bind<&list_hitl_pending_actions>("list_hitl_pending_actions", {"projectId", "taskId"}),
    bind<&open_form_review_file>("open_form_review_file",
                                 {trimmed_segment("formId"), "resourceId"}),
    bind<&submit_human_input_form>("submit_human_input_form", {trimmed_segment("formId"), "answers",
                                                               "uploadedFileIds", "reviewVersion"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  // The table has static storage, so the span stays valid.
  return kBindings;
}

}  // namespace caldermoss::agent_requests::hitl
