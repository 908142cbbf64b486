/*
 * Plays the service side of deleting projects and tasks. A DELETE creates a receipt in memory with
 * the state "stopping", and later POST steps on that removal edit the same receipt and return it.
 * One handler matches decoded path segments and holds one mutex for the whole request, so each
 * step sees a consistent receipt. Receipts stay readable by id for the life of the object;
 * confirming the native cleanup only takes them off the list.
 */
#include "removal_routes.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::dev_sidecar {
namespace {

// The project every task removal names: the routes keep no projects of their own.
constexpr std::string_view kTaskProject = "0f1c2d3e-4b5a-4c6d-8e7f-000000000001";

// The decoded segments of a raw path; nothing when one is malformed.
std::optional<std::vector<std::string>> segments(std::string_view raw) {
  // Splits before decoding, so an encoded slash stays within its segment: "/tasks/a%2Fb" gives
  // "tasks" and "a/b". One malformed segment rejects the whole path.
  std::vector<std::string> out;
  if (!raw.starts_with('/'))
    return std::nullopt;
  raw.remove_prefix(1);
  while (true) {
    const auto slash = raw.find('/');
    auto segment = decode_segment(raw.substr(0, slash));
    if (!segment)
      return std::nullopt;
    out.push_back(std::move(*segment));
    // Without a further slash, the substr above has taken the rest of the path, so this was the
    // last segment.
    if (slash == std::string_view::npos)
      break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

// `confirmed` is kept beside the receipt so that it affects the list without appearing in any
// reply.
struct Removal {
  ordered_json receipt;
  bool confirmed = false;
};

class RemovalRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    const auto parts = segments(req.target.substr(0, req.target.find('?')));
    if (!parts || parts->empty())
      return false;
    const auto& p = *parts;
    // Held until the request is answered. remove relies on it and must not lock again, as the
    // mutex is not recursive.
    std::lock_guard lock(mutex_);
    if ((p[0] == "projects" || p[0] == "tasks") && p.size() == 3 && p[2] == "removal-target" &&
        req.method == "GET") {
      set_json(res, 200, target(p[0] == "projects" ? "project" : "task", p[1]));
      return true;
    }
    if ((p[0] == "projects" || p[0] == "tasks") && p.size() == 2 && req.method == "DELETE")
      return remove(req, res, p[0] == "projects", p[1]);
    if (p[0] != "removals")
      return false;
    if (p.size() == 1 && req.method == "GET") {
      ordered_json list = ordered_json::array();
      for (const auto& id : order_) {
        // Only a confirmed cleanup hides an entry; settled or acknowledged removals are still
        // listed.
        if (!removals_[id].confirmed)
          list.push_back(removals_[id].receipt);
      }
      set_json(res, 200, list);
      return true;
    }
    if (p.size() < 2)
      return false;
    auto found = removals_.find(p[1]);
    // An unknown id is answered here, before method and step are checked, so even an unknown step
    // on it gives 404.
    if (found == removals_.end()) {
      set_error(res, 404, "removal_not_found", "Removal not found.");
      return true;
    }
    auto& removal = found->second;
    auto& receipt = removal.receipt;
    const json body = json::parse(req.body, nullptr, false);
    if (p.size() == 2 && req.method == "GET") {
      set_json(res, 200, receipt);
      return true;
    }
    if (p.size() != 3 || req.method != "POST")
      return false;
    const std::string& step = p[2];
    if (step == "reveal") {
      set_json(res, 200, ordered_json{{"opened", false}});
      return true;
    }
    if (step == "settle") {
      receipt["state"] = "cleaned";
      receipt["message"] = "Removal finished.";
      // "delete" sets deleteProjectFiles to true and any other choice to false; either way the
      // decision is no longer pending. Without the member, both fields keep their values.
      if (body.is_object() && body.contains("folderChoice")) {
        receipt["deleteProjectFiles"] = body["folderChoice"] == "delete";
        receipt["folderDecisionRequired"] = false;
      }
    } else if (step == "native-processes") {
      const auto count =
          body.is_object() && body["settlements"].is_array() ? body["settlements"].size() : 0;
      receipt["message"] = fmt::format("{} temporary processes settled.", count);
    } else if (step == "native-cleanup-confirmed") {
      removal.confirmed = true;
      receipt["message"] = "Project removed.";
    } else if (step == "acknowledge") {
      receipt["acknowledgedAt"] = now_iso();
    } else {
      // No branch has run at this point, so an unknown step leaves the receipt and its update time
      // unchanged.
      return false;
    }
    receipt["updatedAt"] = now_iso();
    set_json(res, 200, receipt);
    return true;
  }

 private:
  // Builds everything from the kind and id, without checking that such an entity exists. Project
  // "7" gets the title "Project 7" and the token "folder-7"; a task gets no token and counts
  // itself as one task.
  static ordered_json target(const char* kind, const std::string& id) {
    const bool project = std::string_view(kind) == "project";
    ordered_json out{{"entityKind", kind},
                     {"entityId", id},
                     {"projectId", project ? id : std::string(kTaskProject)},
                     {"title", fmt::format("{} {}", project ? "Project" : "Task", id)},
                     {"taskCount", project ? 0 : 1},
                     {"activeRunCount", 0},
                     {"savedWorkspaceCount", 0}};
    if (project)
      out["projectFolderToken"] = "folder-" + id;
    return out;
  }

  // Runs under the lock taken by handle. Each call makes a new removal, so deleting the same id
  // twice leaves two receipts.
  bool remove(const httplib::Request& req, httplib::Response& res, bool project,
              const std::string& id) {
    const json body = json::parse(req.body, nullptr, false);
    const std::string removal_id = fmt::format("removal-{}", ++next_);
    const std::string now = now_iso();
    ordered_json receipt = target(project ? "project" : "task", id);
    // The token belongs to the target reply only; for a task there is none and erase does nothing.
    receipt.erase("projectFolderToken");
    receipt["removalId"] = removal_id;
    receipt["state"] = "stopping";
    receipt["message"] = "Stopping work.";
    receipt["createdAt"] = now;
    receipt["updatedAt"] = now;
    receipt["acknowledgedAt"] = nullptr;
    // Only a first value: a later settle that carries a folderChoice overwrites it.
    if (project)
      receipt["deleteProjectFiles"] = body.is_object() && body.contains("deleteFolderToken");
    receipt["retryable"] = true;
    removals_[removal_id] = Removal{receipt};
    order_.push_back(removal_id);
    if (project) {
      set_json(res, 200,
               ordered_json{{"projectId", id},
                            {"projectName", receipt["title"]},
                            {"deleted", true},
                            {"message", "Project deleted."},
                            {"receipt", receipt}});
    } else {
      set_json(res, 200,
               ordered_json{{"taskId", id},
                            {"deleted", true},
                            {"message", "Task deleted."},
                            {"receipt", receipt}});
    }
    return true;
  }

  std::mutex mutex_;
  std::map<std::string, Removal> removals_;
  // Keeps creation order for the list. The map sorts its keys as text, which would put
  // "removal-10" before "removal-2".
  std::vector<std::string> order_;
  unsigned next_ = 0;
};

}  // namespace

std::unique_ptr<RouteFamily> removal_routes() {
  return std::make_unique<RemovalRoutes>();
}

}  // namespace caldermoss::dev_sidecar
