/*
 * Answers a source-select POST with a receipt built from the request itself, and keeps no state
 * between calls.
 */
#include "import_workflow_routes.hpp"

#include <string>

namespace caldermoss::dev_sidecar {
namespace {

class ImportWorkflowRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST" || req.path != "/project-imports/workflow/source-select")
      return false;
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    // input points into body, so body has to outlive it; a null pointer covers both an unreadable
    // body and one without an input member.
    const auto* input = body.is_object() && body.contains("input") ? &body["input"] : nullptr;
    if (input == nullptr || !input->is_object() || !input->contains("action") ||
        !(*input)["action"].is_object()) {
      set_error(res, 400, "invalid_input", "The selection could not be read.");
      return true;
    }
    const ordered_json& action = (*input)["action"];
    ordered_json receipt;
    receipt["importRef"] = input->value("importRef", std::string());
    // An expectedRevision of 4 is answered with revision 5, and a missing one counts as 0 and
    // gives 1. The 0ULL default also sets the type read, so the sum is made in unsigned 64-bit
    // arithmetic.
    receipt["revision"] = input->value("expectedRevision", 0ULL) + 1;
    receipt["sourceRevision"] = input->value("sourceRevision", 0ULL) + 1;
    receipt["selection"] = {{"mode", action.value("mode", std::string())},
                            {"selectionRef", action.value("selectionRef", std::string())},
                            {"selectionRevision", action.value("selectionRevision", 0ULL)},
                            {"label", action.value("label", std::string())},
                            {"reviewed", action.value("reviewed", false)}};
    set_json(res, 200, ordered_json{{"ok", true}, {"result", receipt}});
    return true;
  }
};

}  // namespace

std::unique_ptr<RouteFamily> import_workflow_routes() {
  return std::make_unique<ImportWorkflowRoutes>();
}

}  // namespace caldermoss::dev_sidecar
