#include "environment_routes.hpp"

#include <map>
#include <mutex>
#include <string>

#include "random/random.hpp"

namespace caldermoss::dev_sidecar {
namespace {

constexpr const char* kDefaultProject = "d0000000-0000-4000-8000-000000000001";
constexpr const char* kSidecarGeneration = "d0000000-0000-4000-8000-000000000002";

std::string fresh_ref() {
  return random::uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
}

ordered_json ok(ordered_json result) {
  return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

struct Environment {
  ordered_json authority;
  ordered_json inspection;  // null until one is reported
};

class EnvironmentRoutes final : public RouteFamily {
 public:
  explicit EnvironmentRoutes(std::string project_id)
      : project_id_(project_id.empty() ? kDefaultProject : std::move(project_id)) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST")
      return false;
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    if (req.path == "/project-imports/environment-native-authority") {
      authority(body, res);
      return true;
    }
    if (req.path == "/project-imports/environment") {
      const std::string import_ref = body.is_object() ? body.value("importRef", "") : "";
      std::lock_guard lock(mutex_);
      auto it = environments_.find(import_ref);
      if (it == environments_.end()) {
        set_error(res, 404, "not_found", "The import was not found.");
        return true;
      }
      set_json(res, 200, ok(view(it->second)));
      return true;
    }
    if (req.path == "/project-imports/environment-inspection") {
      std::lock_guard lock(mutex_);
      const std::string ref = body.is_object() ? body.value("authorityRef", "") : "";
      for (auto& [import_ref, environment] : environments_) {
        if (environment.authority["authorityRef"] == ref && body.contains("inspection")) {
          environment.inspection = body["inspection"];
          set_json(res, 200, ok(view(environment)));
          return true;
        }
      }
      set_error(res, 404, "not_found", "The import was not found.");
      return true;
    }
    return false;
  }

 private:
  void authority(const ordered_json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("nativeGeneration")) {
      set_error(res, 400, "invalid_input", "The authority request could not be read.");
      return;
    }
    std::lock_guard lock(mutex_);
    const std::string kind = body.value("kind", "");
    if (kind == "resolve") {
      for (auto& [import_ref, environment] : environments_) {
        if (environment.authority["authorityRef"] == body.value("authorityRef", "")) {
          set_json(res, 200, ok(context(environment)));
          return;
        }
      }
      set_error(res, 404, "not_found", "The import was not found.");
      return;
    }
    const ordered_json input = body.value("input", ordered_json::object());
    if (!input.is_object() || !input.contains("importRef")) {
      set_error(res, 400, "invalid_input", "The authority request could not be read.");
      return;
    }
    const std::string import_ref = input["importRef"].get<std::string>();
    Environment& environment = environments_[import_ref];
    environment.authority = ordered_json{
        {"authorityRef", fresh_ref()},
        {"importRef", import_ref},
        {"projectId", project_id_},
        {"importRevision", input.value("expectedRevision", 1)},
        {"sourceRevision", input.value("sourceRevision", 1)},
        {"baselineSha", std::string(40, 'a')},
        {"proposal",
         {{"ref", "d0000000-0000-4000-8000-000000000003"},
          {"revision", 1},
          {"digest", std::string(64, 'a')}}},
        {"configurationRef", nullptr},
        {"environmentRevision", 0},
        {"requestRef", nullptr},
        {"requestRevision", nullptr},
        {"expectedVaultRevision", 0},
        {"sidecarGeneration", kSidecarGeneration},
        {"nativeGeneration", body["nativeGeneration"]},
    };
    set_json(res, 200, ok(context(environment)));
  }

  static ordered_json context(const Environment& environment) {
    return ordered_json{{"authority", environment.authority},
                        {"saveIntent", nullptr},
                        {"replayView", nullptr},
                        {"unissuedOperationId", nullptr}};
  }

  static ordered_json view(const Environment& environment) {
    const ordered_json& a = environment.authority;
    return ordered_json{
        {"importRef", a["importRef"]},
        {"revision", a["importRevision"]},
        {"sourceRevision", a["sourceRevision"]},
        {"baselineSha", a["baselineSha"]},
        {"proposal", a["proposal"]},
        {"environmentRevision", 0},
        {"workflowUpdate", nullptr},
        {"state", "needs_review"},
        {"leads", ordered_json::array()},
        {"environmentFileCandidates", nullptr},
        {"inspection", environment.inspection},
        {"configuration", nullptr},
        {"request", nullptr},
        {"receipt", nullptr},
        {"pendingSaveOperationId", nullptr},
        {"blocker", nullptr},
        {"canReview", true},
        {"canRequest", false},
        {"canResume", false},
        {"canReconcile", false},
    };
  }

  std::string project_id_;
  std::mutex mutex_;
  std::map<std::string, Environment> environments_;
};

}  // namespace

std::unique_ptr<RouteFamily> environment_routes(std::string project_id) {
  return std::make_unique<EnvironmentRoutes>(std::move(project_id));
}

}  // namespace caldermoss::dev_sidecar
