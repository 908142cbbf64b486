/*
 * Stores preview specs per project and answers the preview requests from them, and replaces
 * environment values with their names in project request bodies for the log. A target is split
 * into decoded segments plus a query flag, and the handler picks a route by segment count, names
 * and method. Only specs are stored: the status in a record is chosen by the route that answers,
 * not remembered from an earlier start or stop. The mutex is taken once in the handler, and the
 * private helpers rely on it being held.
 */
#include "preview_routes.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace caldermoss::dev_sidecar {

namespace {

struct Target {
  std::vector<std::string> segments;  // decoded, after "/projects/"
  bool prepare = false;
  bool confirm_cleanup = false;
};

std::optional<Target> parse_target(const std::string& target) {
  constexpr std::string_view kPrefix = "/projects/";
  if (!target.starts_with(kPrefix))
    return std::nullopt;
  std::string_view rest = std::string_view(target).substr(kPrefix.size());
  Target t;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    // The whole query must equal one of the two forms, so at most one flag is set; an empty query
    // or an extra parameter makes the target unrecognised.
    t.prepare = query == "prepareStart=true";
    t.confirm_cleanup = query == "confirmSetupCleanup=true";
    if (!t.prepare && !t.confirm_cleanup)
      return std::nullopt;
    rest = rest.substr(0, q);
  }
  while (true) {
    const auto slash = rest.find('/');
    auto segment = decode_segment(rest.substr(0, slash));
    if (!segment)
      return std::nullopt;
    t.segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos)
      break;
    rest = rest.substr(slash + 1);
  }
  return t;
}

// The spec must hold previewId, since operator[] on a const object does not add a missing key;
// upsert writes it before storing.
ordered_json record_of(const std::string& project, const ordered_json& spec, const char* status) {
  ordered_json r;
  r["runtimeKind"] = spec.contains("docker") ? "docker" : "process";
  r["externalUrl"] = spec.value("externalUrl", ordered_json());
  r["previewId"] = spec["previewId"];
  r["projectId"] = project;
  r["slug"] = spec.value("slug", ordered_json());
  r["displayName"] = spec.value("displayName", ordered_json());
  r["kind"] = spec.value("kind", ordered_json("web"));
  r["status"] = status;
  r["setupStatus"] = "not_required";
  r["port"] = spec.value("port", ordered_json());
  r["refreshStatus"] = std::string_view(status) == "ready" ? "current" : "not_running";
  r["dependsOn"] = spec.value("dependsOn", ordered_json::array());
  // value() uses its default only for a missing key, so a stored null needs this second step to
  // become an empty list.
  if (r["dependsOn"].is_null())
    r["dependsOn"] = ordered_json::array();
  r["logs"] = ordered_json::array();
  // The url key is absent, not null, unless the record is ready and has a numeric port.
  if (r["port"].is_number() && std::string_view(status) == "ready")
    r["url"] = "http://127.0.0.1:" + std::to_string(r["port"].get<int>()) + "/";
  return r;
}

class PreviewRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    // Tested on the raw target before parse_target, so any POST below this project gets 200 with
    // null, whatever its query, and stores no spec.
    if (req.target.starts_with("/projects/preview-tamsel-native/")) {
      if (req.method != "POST")
        return false;
      set_json(res, 200, nullptr);
      return true;
    }
    auto t = parse_target(req.target);
    if (!t || t->segments.size() < 2)
      return false;
    std::lock_guard lock(mutex_);
    const std::string& project = t->segments[0];
    const std::string& what = t->segments[1];
    const std::size_t n = t->segments.size();
    if (n == 2 && what == "preview-environment-admission" && req.method == "GET") {
      set_json(res, 200, ordered_json{{"kind", "legacy"}, {"projectId", project}});
    } else if (n == 2 && what == "preview-launch-admission" && req.method == "GET") {
      set_json(res, 200, ordered_json{{"status", "admitted"}});
    } else if (n == 2 && what == "previews") {
      if (req.method == "POST")
        return upsert(project, req, res);
      if (req.method == "GET")
        return reply_stack(project, t->prepare, "idle", res);
      if (req.method == "DELETE")
        return reply_stack(project, false, "stopped", res);
      return false;
    } else if (n == 3 && what == "previews" && t->segments[2] == "start" && req.method == "POST") {
      // Matched before the id routes, so a POST to previews/start acts on the whole project even
      // if a preview has the id "start".
      return reply_stack(project, false, "ready", res);
    } else if (n >= 3 && what == "previews") {
      const std::string& id = t->segments[2];
      auto spec = find(project, id);
      // An unknown id is a 404 whatever the method; only for a known one can the routes below
      // return false.
      if (!spec) {
        set_error(res, 404, "not_found", "No such preview.");
        return true;
      }
      if (n == 4 && t->segments[3] == "spec" && req.method == "DELETE") {
        projects_[project].erase(id);
        set_json(res, 200, ordered_json{{"deleted", true}});
      } else if (n == 4 && t->segments[3] == "refresh" && req.method == "POST") {
        set_json(res, 200, record_of(project, *spec, "ready"));
      } else if (n == 3 && req.method == "GET") {
        const ordered_json record = record_of(project, *spec, "idle");
        set_json(res, 200,
                 t->prepare
                     ? ordered_json{{"target", record}, {"configurations", ordered_json::object()}}
                     : record);
      } else if (n == 3 && req.method == "POST") {
        set_json(res, 200, record_of(project, *spec, "ready"));
      } else if (n == 3 && req.method == "DELETE") {
        set_json(res, 200, record_of(project, *spec, "stopped"));
      } else {
        return false;
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  // Returns a copy, and uses find rather than operator[] so that asking for an unknown project
  // does not create an entry.
  std::optional<ordered_json> find(const std::string& project, const std::string& id) {
    auto p = projects_.find(project);
    if (p == projects_.end())
      return std::nullopt;
    auto s = p->second.find(id);
    if (s == p->second.end())
      return std::nullopt;
    return s->second;
  }

  bool upsert(const std::string& project, const httplib::Request& req, httplib::Response& res) {
    ordered_json input = ordered_json::parse(req.body, nullptr, false);
    if (!input.is_object() || !input.contains("displayName")) {
      set_error(res, 400, "invalid_spec", "The preview spec was not readable.");
      return true;
    }
    // A string id is kept, so posting it again replaces that spec; any other value, or none, is
    // overwritten with a generated one, the first being preview-1.
    std::string id = input.value("previewId", ordered_json()).is_string()
                         ? input["previewId"].get<std::string>()
                         : "preview-" + std::to_string(++next_id_);
    input["previewId"] = id;
    // Stored as sent apart from the id, including members such as docker that record_of reads; it
    // replaces an older spec whole, without merging. The defaults filled in below affect only this
    // reply.
    projects_[project][id] = input;
    ordered_json spec;
    spec["externalUrl"] = input.value("externalUrl", ordered_json());
    spec["previewId"] = id;
    spec["projectId"] = project;
    spec["slug"] =
        input.value("slug", ordered_json()).is_string() ? input["slug"] : ordered_json(id);
    spec["displayName"] = input["displayName"];
    spec["kind"] =
        input.value("kind", ordered_json()).is_string() ? input["kind"] : ordered_json("web");
    spec["port"] = input.value("port", ordered_json());
    spec["dependsOn"] = input.value("dependsOn", ordered_json()).is_array() ? input["dependsOn"]
                                                                            : ordered_json::array();
    spec["createdAt"] = now_iso();
    spec["updatedAt"] = spec["createdAt"];
    set_json(res, 200, spec);
    return true;
  }

  bool reply_stack(const std::string& project, bool prepare, const char* status,
                   httplib::Response& res) {
    ordered_json previews = ordered_json::array();
    // Map order is by id text, so preview-10 comes before preview-2; an unknown project gets an
    // empty entry and a total of 0.
    for (const auto& [id, spec] : projects_[project])
      previews.push_back(record_of(project, spec, status));
    const auto count = previews.size();
    ordered_json summary = {{"total", count}, {"idle", 0},     {"installing", 0}, {"starting", 0},
                            {"ready", 0},     {"stopping", 0}, {"stopped", 0},    {"failed", 0}};
    // status has to be one of the keys above, or a new one is added. Three specs with "ready" give
    // total 3, ready 3 and 0 elsewhere.
    summary[status] = count;
    ordered_json stack = {{"projectId", project},
                          {"previews", std::move(previews)},
                          {"pendingChanges", ordered_json::array()},
                          {"summary", std::move(summary)}};
    set_json(res, 200,
             prepare ? ordered_json{{"target", stack}, {"configurations", ordered_json::object()}}
                     : stack);
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, ordered_json>> projects_;
  std::uint64_t next_id_ = 0;
};

// A values object becomes the list of its names; an empty one carries nothing and stays.
bool names_only(ordered_json& object) {
  if (!object.is_object() || object.empty())
    return false;
  // The names are collected first, because the object being read is the one overwritten.
  ordered_json names = ordered_json::array();
  for (const auto& [name, value] : object.items())
    names.push_back(name);
  object = std::move(names);
  return true;
}

bool redact_phone_launch(ordered_json& launch) {
  // contains comes before operator[], which on a non-const object would insert a null accountEnv.
  return launch.is_object() && launch.contains("accountEnv") && names_only(launch["accountEnv"]);
}

}  // namespace

std::unique_ptr<RouteFamily> preview_routes() {
  return std::make_unique<PreviewRoutes>();
}

// Edits a parsed copy in place and returns it as dumped text, or nullopt when nothing was
// replaced. {"projectEnv":{"A":"1"},"slug":"s"} becomes {"projectEnv":["A"],"slug":"s"}.
std::optional<ordered_json> preview_logged_body(const httplib::Request& req) {
  if (req.method != "POST" || !req.target.starts_with("/projects/"))
    return std::nullopt;
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  if (!body.is_object())
    return std::nullopt;
  // Collected with |=, which evaluates its right side even when already true; a short-circuiting
  // || would leave later objects with their values.
  bool redacted = false;
  if (auto env = body.find("projectEnv"); env != body.end())
    redacted |= names_only(*env);
  if (auto launch = body.find("phoneLaunch"); launch != body.end())
    redacted |= redact_phone_launch(*launch);
  if (auto launches = body.find("phoneLaunches"); launches != body.end() && launches->is_object()) {
    for (auto& [id, launch] : launches->items())
      redacted |= redact_phone_launch(launch);
  }
  if (!redacted)
    return std::nullopt;
  return body.dump();
}

}  // namespace caldermoss::dev_sidecar
