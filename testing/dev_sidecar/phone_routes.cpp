/*
 * Plays the phone preview, signing set-up and screenshot endpoints, and separately reduces request
 * bodies to what the log may hold. The handler takes the undecoded path, splits it, then decodes
 * each part, and matches on the number and content of the parts. Preparation, cancel and native
 * preview replies are built from the request and the clock; signing sessions are the one thing
 * remembered, in a map guarded by a mutex. A session is created by the signing-setup POST, and its
 * id then leads later requests to the signing method.
 */
#include "phone_routes.hpp"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::dev_sidecar {
namespace {

constexpr std::string_view kSigningPrefix = "/phone-signing-setup/";

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  // Starts after the leading slash. "/a/b" gives "a" and "b"; "/a/" gives "a" and an empty part,
  // so a trailing slash changes the count that routes are matched on.
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string raw_path(const httplib::Request& req) {
  // The target is used because httplib has already decoded req.path, where an encoded slash inside
  // an id would look like a separator. Without a query, find gives npos and the whole target is
  // kept.
  return req.target.substr(0, req.target.find('?'));
}

ordered_json platform_runtime(const ordered_json& job) {
  return {{"support", "supported"},
          {"expoGo", "not_qualified"},
          {"testApp",
           {{"setupAvailability", "available"},
            {"recipe", "configured"},
            {"profile", "development"},
            {"build", nullptr},
            {"job", job},
            {"buildPage", nullptr},
            {"compatibility", "unchecked"}}},
          {"urls", {{"test_app", nullptr}, {"expo_go", nullptr}}}};
}

// Puts the job under the named platform and null under the other. The outer status stays "idle"
// even when the job says "running".
ordered_json preview_record(const std::string& project, const std::string& preview,
                            const std::string& platform, const ordered_json& job) {
  ordered_json phone = {{"connection", "lan"},
                        {"link", "unavailable"},
                        {"expoSdkVersion", nullptr},
                        {"expoCliVersion", nullptr},
                        {"sourceRevision", nullptr},
                        {"platforms",
                         {{"ios", platform_runtime(platform == "ios" ? job : nullptr)},
                          {"android", platform_runtime(platform == "android" ? job : nullptr)}}},
                        {"accountConfigured", false},
                        {"issue", nullptr},
                        {"notices", ordered_json::array()}};
  return {{"projectId", project},
          {"previewId", preview},
          {"status", "idle"},
          {"setupStatus", "pending"},
          {"refreshStatus", "not_running"},
          {"dependsOn", ordered_json::array()},
          {"logs", ordered_json::array()},
          {"phone", phone}};
}

ordered_json native_status(const std::string& project, const std::string& platform,
                           const std::string& state) {
  return {{"projectId", project}, {"platform", platform},    {"state", state},
          {"device", nullptr},    {"appId", nullptr},        {"sourceCommit", nullptr},
          {"message", nullptr},   {"cleanupRequired", false}};
}

class PhoneRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    const std::string path = raw_path(req);
    const auto parts = segments(path);
    std::vector<std::string> decoded;
    for (const auto& part : parts) {
      // Decoding after the split keeps an encoded slash inside its part; one part that cannot be
      // decoded leaves the whole request unanswered.
      auto d = decode_segment(part);
      if (!d)
        return false;
      decoded.push_back(std::move(*d));
    }
    // /projects/<p>/previews/<v>/test-apps/<platform>[/prepare|/signing-setup]
    if (decoded.size() >= 6 && decoded[0] == "projects" && decoded[2] == "previews" &&
        decoded[4] == "test-apps" && (decoded[5] == "ios" || decoded[5] == "android")) {
      const std::string& project = decoded[1];
      const std::string& preview = decoded[3];
      const std::string& platform = decoded[5];
      // Neither this nor the cancel below stores a job, so a cancel succeeds without an earlier
      // preparation.
      if (decoded.size() == 7 && decoded[6] == "prepare" && req.method == "POST") {
        set_json(res, 200,
                 preview_record(
                     project, preview, platform,
                     {{"status", "running"}, {"phase", "checkout"}, {"startedAt", now_iso()}}));
        return true;
      }
      if (decoded.size() == 6 && req.method == "DELETE") {
        set_json(res, 200,
                 preview_record(project, preview, platform,
                                {{"status", "cancelled"}, {"finishedAt", now_iso()}}));
        return true;
      }
      if (decoded.size() == 7 && decoded[6] == "signing-setup" && platform == "ios" &&
          req.method == "POST") {
        std::lock_guard lock(mutex_);
        // Incremented first, so ids start at signing-setup-1; the lock covers the counter and the
        // insertion together, which keeps concurrent ids distinct.
        const std::string id = "signing-setup-" + std::to_string(++sessions_);
        states_[id] = {{"status", "preparing"}};
        set_json(res, 200, view(id));
        return true;
      }
      return false;
    }
    // /projects/<p>/native-previews[/<platform>]
    if (decoded.size() >= 3 && decoded[0] == "projects" && decoded[2] == "native-previews") {
      const std::string& project = decoded[1];
      if (decoded.size() == 3 && req.method == "GET") {
        set_json(res, 200,
                 {{"projectId", project},
                  {"headCommit", nullptr},
                  {"recipe", "missing"},
                  {"platforms", ordered_json::array()},
                  {"previews", ordered_json::array()}});
        return true;
      }
      if (decoded.size() == 4 && (decoded[3] == "ios" || decoded[3] == "android")) {
        if (req.method == "POST")
          set_json(res, 200, native_status(project, decoded[3], "failed"));
        else if (req.method == "DELETE")
          set_json(res, 200, native_status(project, decoded[3], "stopped"));
        else
          return false;
        return true;
      }
      return false;
    }
    // /agent-activity/runs/<run>/mobile-qa-screenshots/<artifact>
    if (decoded.size() == 5 && decoded[0] == "agent-activity" && decoded[1] == "runs" &&
        decoded[3] == "mobile-qa-screenshots" && req.method == "GET") {
      // A 1x1 JPEG is not worth keeping; the page only needs some image text.
      set_json(res, 200,
               {{"artifactId", decoded[4]},
                {"mimeType", "image/jpeg"},
                {"contentBase64", "/9j/4AAQSkZJRgABAQAAAQABAAD/2Q=="}});
      return true;
    }
    if (path.starts_with(kSigningPrefix))
      return signing(req, res, decoded);
    return false;
  }

 private:
  bool signing(const httplib::Request& req, httplib::Response& res,
               const std::vector<std::string>& decoded) {
    std::lock_guard lock(mutex_);
    // The prefix test in handle includes the trailing slash, so a second part exists, if only an
    // empty one.
    const std::string& id = decoded[1];
    auto it = states_.find(id);
    // Looked up before the method is examined: an unknown session gives 404 for any request, while
    // a known one can still end in false.
    if (it == states_.end()) {
      set_error(res, 404, "not_found", "The signing setup session has ended.");
      return true;
    }
    if (decoded.size() == 2 && req.method == "GET") {
      // The first GET moves the session on before replying, so no GET reports "preparing"; a
      // stopped session stays stopped.
      if (it->second["status"] == "preparing")
        it->second = {{"status", "running"}, {"step", "register_device"}};
    } else if (decoded.size() == 2 && req.method == "DELETE") {
      // The entry is kept, so a later GET reports "stopped" rather than 404.
      it->second = {{"status", "stopped"}, {"reason", "user"}};
    } else if (decoded.size() == 3 && req.method == "POST" &&
               (decoded[2] == "input" || decoded[2] == "resize")) {
      // The terminal is not real: input and sizes change nothing.
    } else {
      return false;
    }
    set_json(res, 200, view(id));
    return true;
  }

  // Callers hold the mutex and have the id in the map; at() would throw for an unknown one.
  ordered_json view(const std::string& id) const {
    return {{"sessionId", id}, {"state", states_.at(id)}, {"output", ""}};
  }

  std::mutex mutex_;
  unsigned sessions_ = 0;
  std::map<std::string, ordered_json> states_;
};

// An ordered_json argument is converted to json here, so names come out sorted: {"B":1,"A":2}
// gives ["A","B"]. A value that is not an object gives an empty list, so its content is not
// logged.
ordered_json names_of(const json& object) {
  ordered_json names = ordered_json::array();
  if (object.is_object()) {
    for (const auto& [name, value] : object.items())
      names.push_back(name);
  }
  return names;
}

}  // namespace

std::unique_ptr<RouteFamily> phone_routes() {
  return std::make_unique<PhoneRoutes>();
}

// Returns nullopt for requests it has no replacement for. A replacement is dumped text, so the
// optional holds a JSON string rather than an object.
std::optional<ordered_json> phone_logged_body(const httplib::Request& req) {
  const std::string path = raw_path(req);
  if (req.method != "POST")
    return std::nullopt;
  if (path.starts_with("/projects/") && path.find("/test-apps/") != std::string::npos &&
      (path.ends_with("/prepare") || path.ends_with("/signing-setup"))) {
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    // A body that is not a JSON object is reduced to its size in bytes, so its raw text is not
    // returned.
    if (!body.is_object())
      return ordered_json{{"unreadable", req.body.size()}}.dump();
    // Member names only: the values are the Expo token and the project's secrets.
    ordered_json logged = ordered_json::object();
    for (const auto& [name, value] : body.items()) {
      // Only this member keeps its value: {"accountName":"x","env":{"K":"v"}} becomes
      // {"accountName":"x","env":["K"]}.
      if (name == "accountName")
        logged[name] = value;
      else
        logged[name] = names_of(value);
    }
    return logged.dump();
  }
  if (path.starts_with(kSigningPrefix) && path.ends_with("/input")) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
      return ordered_json{{"unreadable", req.body.size()}}.dump();
    // The size counts UTF-8 bytes after JSON unescaping, so "é" counts as 2 and an escaped newline
    // as 1.
    return ordered_json{{"data", {{"length", body["data"].get_ref<const std::string&>().size()}}}}
        .dump();
  }
  return std::nullopt;
}

}  // namespace caldermoss::dev_sidecar
