/*
 * Keeps agent runs and two settings objects in memory and answers requests against them. `handle`
 * holds the one mutex for the whole request, tries the paths in turn and passes runs, project runs
 * and runtime settings to private helpers that rely on that lock. Both ways of creating a run
 * build it with `run_record` and file it in `runs_` under its id, where reads, cancels and
 * listings find it. A run stays "queued" until a DELETE cancels it, and the state lasts only as
 * long as the object.
 */
#include "agent_run_routes.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::dev_sidecar {
namespace {

constexpr std::string_view kRuns = "/agent-providers/runs";
constexpr std::string_view kShutdown = "/native-shutdown";

// Copies the member as sent, whatever its type. On a body that is not an object, such as one that
// failed to parse, find gives end() and the result is null.
ordered_json or_null(const json& body, const char* member) {
  auto it = body.find(member);
  return it == body.end() ? ordered_json(nullptr) : ordered_json(*it);
}

ordered_json run_record(std::string id, ordered_json project, ordered_json task,
                        ordered_json provider) {
  // Read once, so that a new run has equal creation and update times.
  const std::string now = now_iso();
  return ordered_json{{"runId", std::move(id)},
                      {"projectId", std::move(project)},
                      {"taskId", std::move(task)},
                      {"agentBundle", nullptr},
                      {"provider", std::move(provider)},
                      {"status", "queued"},
                      {"artifacts", ordered_json::array()},
                      {"createdAt", now},
                      {"updatedAt", now}};
}

class AgentRunRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    // The private helpers must not lock again, as std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    const std::string& path = req.path;
    // The false argument turns parse exceptions off: an empty or malformed body becomes a
    // discarded value that fails is_object(), so requests without a body can pass through here
    // too.
    const json body = json::parse(req.body, nullptr, false);
    if (path == "/agent-providers/status" && req.method == "GET") {
      set_json(res, 200, status());
      return true;
    }
    if ((path == "/providers/availability" && req.method == "GET") ||
        (path == "/providers/availability/refresh" && req.method == "POST")) {
      set_json(res, 200,
               ordered_json{{"incidents", ordered_json::array()},
                            {"heldTaskCount", 0},
                            {"heldPlanCount", 0},
                            {"providerChecks", ordered_json::array()}});
      return true;
    }
    if (path.starts_with("/tasks/") && path.ends_with("/provider-recovery")) {
      if (req.method == "GET") {
        // Cuts the id from between the two fixed ends: "/tasks/t1/provider-recovery" has 27
        // characters, and 27 - 7 - 18 leaves 2, "t1".
        const auto task =
            path.substr(7, path.size() - 7 - std::string_view("/provider-recovery").size());
        set_json(res, 200,
                 ordered_json{{"taskId", task},
                              {"incident", nullptr},
                              {"incidentActive", false},
                              {"alternatives", ordered_json::array()}});
      } else {
        set_error(res, 409, "recovery_unavailable", "No provider recovery is open for this task.");
      }
      return true;
    }
    if (path == kRuns && req.method == "POST") {
      // The counter is raised before use, so the first run is "run-1". Members that the body lacks
      // are recorded as null.
      auto record = run_record(fmt::format("run-{}", ++next_run_), or_null(body, "projectId"),
                               or_null(body, "taskId"), or_null(body, "provider"));
      runs_[record["runId"].get<std::string>()] = record;
      set_json(res, 200, record);
      return true;
    }
    if (path.starts_with(std::string(kRuns) + "/"))
      return run(req, res, path.substr(kRuns.size() + 1));
    if (path.starts_with("/projects/") && path.ends_with("/task-runs"))
      return task_runs(req, res, body);
    if (path.starts_with("/agent-runtime-settings"))
      return runtime_settings(req, res, body);
    if (path == "/execution-settings") {
      // A PATCH merges by top-level key: {"planRetryLimit": 3} changes that one and leaves the
      // other two, and an unknown key is added. Other methods just read.
      if (req.method == "PATCH" && body.is_object())
        for (const auto& [key, value] : body.items())
          execution_[key] = value;
      set_json(res, 200, execution_);
      return true;
    }
    if (path == "/providers/execution-profiles" && req.method == "GET") {
      set_json(res, 200,
               ordered_json{{"status", "available"},
                            {"defaultProfileId", "default_permissions"},
                            {"profiles", ordered_json::array({{{"id", "default_permissions"}}})},
                            {"providerMappings", ordered_json::array()},
                            {"lastError", nullptr}});
      return true;
    }
    if (path == "/costs/report" && req.method == "POST") {
      set_json(res, 200, ordered_json{{"rows", ordered_json::array()}, {"totalCost", 0}});
      return true;
    }
    if (path == "/costs/export" && req.method == "POST") {
      set_json(res, 200, ordered_json{{"csv", "Project,Task,Agent,Provider,Model,Cost\r\n"}});
      return true;
    }
    return false;
  }

 private:
  static ordered_json status() {
    const std::string now = now_iso();
    ordered_json rows = ordered_json::array();
    for (const auto& [provider, label] :
         {std::pair{"codex_cli", "Codex CLI"}, std::pair{"claude_code_cli", "Claude Code"}})
      rows.push_back(ordered_json{{"provider", provider},
                                  {"label", label},
                                  {"installed", false},
                                  {"authenticated", nullptr},
                                  {"version", nullptr},
                                  {"status", "missing"},
                                  {"checkedAt", now},
                                  {"lastError", nullptr},
                                  {"repairAction", "Install the command line, then check again."}});
    return ordered_json{{"status", "not_ready"},
                        {"providers", rows},
                        {"lastCheckedAt", now},
                        {"lastError", nullptr}};
  }

  bool run(const httplib::Request& req, httplib::Response& res, std::string rest) {
    const bool shutdown = rest.ends_with(kShutdown);
    // "run-1/native-shutdown" is cut back to "run-1", so both path forms look up the same record.
    if (shutdown)
      rest.resize(rest.size() - kShutdown.size());
    auto id = decode_segment(rest);
    // An id that cannot be decoded is treated like an unknown one. The lookup precedes the method
    // check, so a missing run gives 404 whatever the method.
    auto it = id ? runs_.find(*id) : runs_.end();
    if (it == runs_.end()) {
      set_error(res, 404, "run_not_found", "The run was not found.");
      return true;
    }
    // Cancelling keeps the record, so later reads and listings still show the run.
    if (req.method == "DELETE" && !shutdown) {
      it->second["status"] = "canceled";
      it->second["updatedAt"] = now_iso();
    } else if (!(req.method == "GET" && !shutdown) && !(req.method == "POST" && shutdown)) {
      return false;
    }
    // Reached by a DELETE just applied, a GET of the run, or a POST to its shutdown path, which
    // leaves the record unchanged.
    set_json(res, 200, it->second);
    return true;
  }

  bool task_runs(const httplib::Request& req, httplib::Response& res, const json& body) {
    // Both fixed ends are 10 characters long: "/projects/p1/task-runs" has 22, which leaves 2 for
    // "p1".
    const std::string middle = req.path.substr(10, req.path.size() - 10 - 10);
    auto project = decode_segment(middle);
    if (!project) {
      set_error(res, 400, "invalid_project", "The project id is not one path segment.");
      return true;
    }
    if (req.method == "POST") {
      if (!body.is_object() || !body.contains("taskId") || !body["taskId"].is_string()) {
        set_error(res, 400, "invalid_task_run", "A task run needs its task.");
        return true;
      }
      // The number comes from the same counter as the other way of creating runs, so the two
      // cannot produce the same id. The provider is fixed here, whatever the body says.
      auto record =
          run_record(fmt::format("run-{}", ++next_run_), *project, body["taskId"], "codex_cli");
      runs_[record["runId"].get<std::string>()] = record;
      set_json(res, 200, record);
      return true;
    }
    if (req.method != "GET")
      return false;
    ordered_json list = ordered_json::array();
    // The map sorts ids as text, so "run-10" is listed before "run-2". A run created without a
    // project holds null there and matches no project.
    for (const auto& [id, record] : runs_)
      if (record["projectId"] == *project)
        list.push_back(record);
    set_json(res, 200, ordered_json{{"runs", list}});
    return true;
  }

  bool runtime_settings(const httplib::Request& req, httplib::Response& res, const json& body) {
    const std::string& path = req.path;
    if (path == "/agent-runtime-settings") {
      // Unlike the execution settings, this PATCH replaces all three members: a name or preference
      // left out becomes empty and absent providers become null, rather than keeping their earlier
      // values.
      if (req.method == "PATCH" && body.is_object()) {
        settings_["agentName"] = body.value("agentName", "");
        settings_["providerPreference"] = body.value("providerPreference", "");
        settings_["providers"] =
            body.contains("providers") ? ordered_json(body["providers"]) : nullptr;
      } else if (req.method != "GET") {
        return false;
      }
      set_json(res, 200, settings_);
      return true;
    }
    if (path == "/agent-runtime-settings/installation" && req.method == "POST") {
      // `installations` is not among the initial settings; indexing creates it on the first
      // choice. A choice without an installation id is stored as null.
      if (body.is_object() && body.contains("provider"))
        settings_["installations"][body["provider"].dump()] =
            ordered_json(body.value("installationId", json()));
      set_json(res, 200, settings_);
      return true;
    }
    if (path == "/agent-runtime-settings/refresh" && req.method == "POST") {
      set_json(res, 200,
               ordered_json{{"catalogs", ordered_json::array()}, {"refreshedAt", now_iso()}});
      return true;
    }
    if (path == "/agent-runtime-settings/claude-update" ||
        path == "/agent-runtime-settings/codex-update") {
      // The method is not checked before answering: POST reports "up_to_date" and any other method
      // "unknown".
      set_json(res, 200,
               ordered_json{{"state", req.method == "POST" ? "up_to_date" : "unknown"},
                            {"installedVersion", nullptr},
                            {"latestVersion", nullptr}});
      return true;
    }
    return false;
  }

  // Guards all the members below; `handle` is the one place that takes it.
  std::mutex mutex_;
  std::uint64_t next_run_ = 0;
  std::map<std::string, ordered_json> runs_;
  ordered_json settings_ = {{"agentName", "Forvale"},
                            {"providerPreference", "codex_cli"},
                            {"providers", ordered_json::object()}};
  ordered_json execution_ = {
      {"defaultProvider", "codex_cli"}, {"maxConcurrentTaskRuns", 2}, {"planRetryLimit", 1}};
};

}  // namespace

std::unique_ptr<RouteFamily> agent_run_routes() {
  return std::make_unique<AgentRunRoutes>();
}

}  // namespace caldermoss::dev_sidecar
