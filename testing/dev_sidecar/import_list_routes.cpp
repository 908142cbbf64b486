/*
 * Keeps started imports in memory and answers requests to start or list them. start adds one entry
 * per operation id, holding the receipt for the caller and the status that the list route copies
 * out in starting order. One mutex guards the entries, so requests handled on different threads
 * see a whole list.
 */
#include "import_list_routes.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "random/random.hpp"

namespace caldermoss::dev_sidecar {
namespace {

struct Started {
  std::string operation_id;
  ordered_json receipt;
  ordered_json status;
};

std::string fresh_ref() {
  return random::uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
}

ordered_json ok(ordered_json result) {
  return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

class ImportListRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST")
      return false;
    if (req.path == "/project-imports/request") {
      const ordered_json body = ordered_json::parse(req.body, nullptr, false);
      // The non-throwing parse yields a discarded value for bad JSON, which is_object rejects; a
      // missing or non-string operationId gets the same 400.
      if (!body.is_object() || !body.contains("operationId") || !body["operationId"].is_string()) {
        set_error(res, 400, "invalid_input", "The import request could not be read.");
        return true;
      }
      set_json(res, 200, ok(start(body)));
      return true;
    }
    if (req.path == "/project-imports/list") {
      ordered_json list = ordered_json::array();
      std::lock_guard lock(mutex_);
      for (const auto& s : started_)
        list.push_back(s.status);
      set_json(res, 200, ok(std::move(list)));
      return true;
    }
    if (req.path == "/project-imports/conversation") {
      set_json(res, 200, ok(nullptr));
      return true;
    }
    return false;
  }

 private:
  ordered_json start(const ordered_json& body) {
    const std::string operation = body["operationId"].get<std::string>();
    // The lock spans both the search and the append; released in between, two requests with one
    // operation id could each add an import.
    std::lock_guard lock(mutex_);
    for (const auto& s : started_) {
      if (s.operation_id == operation) {
        // The flag is changed in a copy, so the stored receipt stays as first given. A repeat gets
        // the same importRef and uiRef, and a different label in it has no effect.
        ordered_json again = s.receipt;
        again["created"] = false;
        return again;
      }
    }
    const std::string import_ref = fresh_ref();
    const std::string ui_ref = fresh_ref();
    std::string label = "Imported project";
    if (body.contains("input") && body["input"].is_object() &&
        body["input"].contains("projectLabel") && body["input"]["projectLabel"].is_string())
      label = body["input"]["projectLabel"].get<std::string>();
    ordered_json receipt{{"importRef", import_ref}, {"revision", 1},
                         {"created", true},         {"status", "waiting"},
                         {"stage", "source"},       {"nextAction", "choose_source"},
                         {"uiRef", ui_ref}};
    ordered_json status{{"importRef", import_ref},
                        {"revision", 1},
                        {"label", label},
                        {"sourceLabel", nullptr},
                        {"stage", "source"},
                        {"status", "waiting"},
                        {"summary", "Choose the source to import."},
                        {"nextAction", "choose_source"},
                        {"blocker", nullptr},
                        {"capabilities", ordered_json::array()},
                        {"report", nullptr},
                        {"continuationStatus", "not_required"},
                        {"uiRef", ui_ref}};
    // status can be moved because only the entry needs it, while receipt is copied in because it
    // is also returned.
    started_.push_back({operation, receipt, std::move(status)});
    return receipt;
  }

  std::mutex mutex_;
  std::vector<Started> started_;
};

}  // namespace

std::unique_ptr<RouteFamily> import_list_routes() {
  return std::make_unique<ImportListRoutes>();
}

}  // namespace caldermoss::dev_sidecar
