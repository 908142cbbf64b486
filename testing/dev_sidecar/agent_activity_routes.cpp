/*
 * Matches the raw request target, cut at its query, against a few activity paths and writes a
 * fixed JSON shape for each. The handler keeps no state, so it takes no lock and the order of
 * requests does not matter. It returns false, with the response untouched, for other methods and
 * paths; true means that an answer, possibly an error, was written.
 */
#include "agent_activity_routes.hpp"

#include <string>
#include <string_view>

namespace caldermoss::dev_sidecar {

namespace {

// The value of `key` in the raw query, still encoded; empty when absent.
std::string query_value(const std::string& target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string::npos)
    return {};
  std::string_view query = std::string_view(target).substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The check for '=' keeps longer names out: for the key "variant", "variants=1" has an 's' at
    // index 7 and is passed over, while "variant=small" gives "small".
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

ordered_json empty_session(const std::string& id) {
  ordered_json session;
  session["id"] = id;
  session["sourceType"] = "task_run";
  session["sourceId"] = "development";
  session["status"] = "succeeded";
  session["updatedAt"] = now_iso();
  return ordered_json{{"session", session}, {"items", ordered_json::array()}};
}

class AgentActivityRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "GET")
      return false;
    // With no '?' in the target, find gives npos and substr takes it all.
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    constexpr std::string_view kSessions = "/agent-activity/sessions/";
    constexpr std::string_view kRuns = "/agent-activity/runs/";
    if (raw_path.starts_with(kSessions)) {
      const auto id = decode_segment(std::string_view(raw_path).substr(kSessions.size()));
      if (!id) {
        set_error(res, 400, "invalid_request", "The session id is malformed.");
        return true;
      }
      set_json(res, 200, empty_session(*id));
    } else if (raw_path == "/agent-activity/latest") {
      set_json(res, 200, nullptr);
    } else if (raw_path == "/agent-activity/latest-batch") {
      set_json(res, 200, ordered_json{{"activitiesByParentId", ordered_json::object()}});
    } else if (raw_path == "/activity") {
      set_json(
          res, 200,
          ordered_json{{"events", ordered_json::array()}, {"total", 0}, {"nextCursor", nullptr}});
    } else if (raw_path.starts_with(kRuns) && raw_path.find("/images/") != std::string::npos) {
      // References are plain characters, so the last segment is the source as sent.
      const std::string source = raw_path.substr(raw_path.rfind('/') + 1);
      set_json(res, 200,
               ordered_json{{"status", "unavailable"},
                            {"sourceId", source},
                            {"variant", query_value(req.target, "variant")},
                            {"reason", "reference_missing"}});
    } else if (raw_path.starts_with(kRuns)) {
      // This prefix also matches image paths, so the image test has to stay ahead of it.
      set_error(res, 404, "not_found", "No image is kept for this run.");
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<RouteFamily> agent_activity_routes() {
  return std::make_unique<AgentActivityRoutes>();
}

}  // namespace caldermoss::dev_sidecar
