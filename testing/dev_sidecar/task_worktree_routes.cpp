/*
 * Imitates task worktrees and workspace checkpoints purely as JSON records in memory; no git
 * command runs and no directory is created. The route class splits the raw request path into an
 * identifier and an action, then calls the one store object, which looks up or changes a record
 * under its lock and returns a status with a body. Records have to be created through a project
 * route before they can be fetched or acted on, and they vanish with the route object. A path that
 * fits no route yields no reply, which passes the request on.
 */
#include "task_worktree_routes.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace caldermoss::dev_sidecar {

namespace {

// What the store hands back in place of touching the HTTP response; handle() is the one place that
// writes it out.
struct Reply {
  int status = 200;
  ordered_json body;
};

Reply error(int status, std::string_view code, std::string_view message) {
  return Reply{status, ordered_json{{"error", code}, {"message", message}}};
}

// Malformed JSON and non-object bodies become an empty object, so the create routes still succeed
// with defaults and later member lookups can rely on having an object.
ordered_json body_of(const httplib::Request& req) {
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  return body.is_object() ? body : ordered_json::object();
}

// Missing members and members of another type both read as an empty string.
std::string text_member(const ordered_json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// A path below `prefix`: its first segment decoded, and what follows it ("" or "/action").
struct Below {
  std::string id;
  std::string rest;
};
// For prefix "/projects/", the path "/projects/a%2Fb/task-worktrees" gives id "a/b" and rest
// "/task-worktrees". The slash is searched for before decoding, so an encoded one stays inside the
// id. An empty id or a malformed escape gives nothing.
std::optional<Below> below(std::string_view raw_path, std::string_view prefix) {
  if (!raw_path.starts_with(prefix))
    return std::nullopt;
  const std::string_view tail = raw_path.substr(prefix.size());
  const auto slash = tail.find('/');
  auto id = decode_segment(tail.substr(0, slash));
  if (!id || id->empty())
    return std::nullopt;
  // The rest keeps its leading slash and is not decoded, which is why the actions are compared as
  // "/park" and the like.
  return Below{std::move(*id),
               slash == std::string_view::npos ? std::string{} : std::string(tail.substr(slash))};
}

// Every public method takes the lock once for its whole run, so none of them may call another one
// while holding it.
class Worktrees {
 public:
  // Builds a complete record from the project id and the body's taskId and runId; the other
  // members start from fixed values or the clock. With project "p1" and task "t7", the first
  // record gets id "wt-1", branch "task/t7" and path "p1/.worktrees/wt-1".
  Reply create(const std::string& project_id, const ordered_json& body) {
    std::lock_guard lock(mutex_);
    const std::string id = "wt-" + std::to_string(++next_);
    const std::string now = now_iso();
    const std::string task_id = text_member(body, "taskId");
    ordered_json w;
    w["worktreeId"] = id;
    w["projectId"] = project_id;
    w["taskId"] = task_id;
    w["runId"] = text_member(body, "runId");
    w["branchName"] = "task/" + task_id;
    w["baseRef"] = "main";
    w["displayPath"] = project_id + "/.worktrees/" + id;
    w["status"] = "ready";
    w["dirtySummary"] = {{"clean", true},
                         {"fileCounts",
                          {{"changed", 0},
                           {"added", 0},
                           {"modified", 0},
                           {"deleted", 0},
                           {"renamed", 0},
                           {"untracked", 0},
                           {"binary", 0},
                           {"generated", 0},
                           {"total", 0}}},
                         {"files", ordered_json::array()},
                         {"truncated", false}};
    w["completionPolicy"] = "review_before_merge";
    w["mergeApplyState"] = "not_ready";
    w["cleanupState"] = "not_ready";
    w["hostChangeSetId"] = nullptr;
    w["hostChangeSet"] = nullptr;
    w["mergeBlockerCode"] = nullptr;
    w["repairAction"] = nullptr;
    w["completedWithoutFileChanges"] = false;
    w["launchFailedBeforeProviderSpawn"] = false;
    w["systemIntegration"] = false;
    w["completionProtected"] = false;
    w["createdAt"] = now;
    w["updatedAt"] = now;
    w["lastCheckedAt"] = nullptr;
    w["cleanedAt"] = nullptr;
    // The map keeps its own copy; the reply shows the record as it was at creation, and later
    // actions change only the stored one.
    worktrees_[id] = w;
    return Reply{200, w};
  }

  Reply get(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = worktrees_.find(id);
    return it == worktrees_.end() ? unknown() : Reply{200, it->second};
  }

  // No match is a normal answer here, a 200 with a null body, whereas get() answers an unknown id
  // with 404. If several records share the run, the first in key order wins.
  Reply for_run(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, w] : worktrees_) {
      if (w["runId"] == run_id)
        return Reply{200, w};
    }
    return Reply{200, nullptr};
  }

  // An absent query parameter filters nothing; when both are given, both must match. Keys are
  // compared as text, so "wt-10" is listed before "wt-2". The bare list is returned because one
  // route sends it as is and another wraps it in a snapshot.
  ordered_json of_project(const std::string& project_id, const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ordered_json list = ordered_json::array();
    for (const auto& [id, w] : worktrees_) {
      if (w["projectId"] != project_id)
        continue;
      if (req.has_param("taskId") && w["taskId"] != req.get_param_value("taskId"))
        continue;
      if (req.has_param("status") && w["status"] != req.get_param_value("status"))
        continue;
      list.push_back(w);
    }
    return list;
  }

  // The worktree after `action`, or the refusal of an unknown one.
  Reply act(const std::string& id, const std::string& action) {
    std::lock_guard lock(mutex_);
    auto it = worktrees_.find(id);
    if (it == worktrees_.end())
      return unknown();
    ordered_json& w = it->second;
    const std::string now = now_iso();
    // Set before the action is looked at, so reveal and resume-completion move this time too,
    // although they change nothing else.
    w["updatedAt"] = now;
    if (action == "/refresh") {
      w["lastCheckedAt"] = now;
    } else if (action == "/park") {
      w["mergeApplyState"] = "parked";
      w["cleanupState"] = "parked";
    } else if (action == "/merge") {
      // No earlier state is required: an action applies whatever the record's current status is.
      // Merge and resume-completion wrap the record in an object, while the actions that reach the
      // end of the method return it bare.
      w["status"] = "merged";
      w["mergeApplyState"] = "merged";
      w["cleanupState"] = "eligible";
      return Reply{200, {{"outcome", "merged"}, {"worktree", w}}};
    } else if (action == "/discard" || action == "/cleanup") {
      // The record stays in the map, so get() and the lists still return it, now with status
      // "deleted". Discard and cleanup differ only in mergeApplyState, which cleanup leaves alone.
      w["status"] = "deleted";
      w["cleanupState"] = "cleaned";
      w["cleanedAt"] = now;
      if (action == "/discard")
        w["mergeApplyState"] = "discarded";
    } else if (action == "/complete") {
      w["completedWithoutFileChanges"] = true;
      w["mergeApplyState"] = "waiting_for_human";
    } else if (action == "/resume-completion") {
      return Reply{200, {{"worktree", w}}};
    } else if (action == "/reveal") {
      // Nothing to open on a development machine.
      return Reply{200, {{"opened", false}}};
    } else {
      return error(404, "not_found", "No such task worktree action.");
    }
    return Reply{200, w};
  }

  // Draws its number from the same counter as create(), so a checkpoint made after "wt-1" is
  // "cp-2".
  Reply create_checkpoint(const std::string& project_id, const ordered_json& body) {
    std::lock_guard lock(mutex_);
    const std::string id = "cp-" + std::to_string(++next_);
    ordered_json c;
    c["checkpointId"] = id;
    c["projectId"] = project_id;
    c["runId"] = text_member(body, "runId");
    // Copied with whatever type it has, and null when absent, unlike runId, which falls back to an
    // empty string.
    c["taskId"] = body.contains("taskId") ? body["taskId"] : ordered_json(nullptr);
    c["status"] = "open";
    // value() throws on a non-object, so this relies on the caller passing the result of
    // body_of().
    c["metadata"] = body.value("metadata", ordered_json::object());
    c["createdAt"] = now_iso();
    c["completedAt"] = nullptr;
    checkpoints_[id] = c;
    return Reply{200, c};
  }

  // A non-empty status text from the body is kept as given, for example "failed"; otherwise the
  // status becomes "completed". Completing again overwrites both the status and the time.
  Reply complete_checkpoint(const std::string& id, const ordered_json& body) {
    std::lock_guard lock(mutex_);
    auto it = checkpoints_.find(id);
    if (it == checkpoints_.end())
      return error(404, "not_found", "The workspace checkpoint does not exist.");
    const std::string status = text_member(body, "status");
    it->second["status"] = status.empty() ? "completed" : status;
    it->second["completedAt"] = now_iso();
    return Reply{200, it->second};
  }

  Reply checkpoint(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = checkpoints_.find(id);
    if (it == checkpoints_.end())
      return error(404, "not_found", "The workspace checkpoint does not exist.");
    return Reply{200, it->second};
  }

  // Like for_run(), answers a run without a checkpoint with 200 and null.
  Reply checkpoint_for_run(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    for (const auto& [id, c] : checkpoints_) {
      if (c["runId"] == run_id)
        return Reply{200, c};
    }
    return Reply{200, nullptr};
  }

 private:
  static Reply unknown() { return error(404, "not_found", "The task worktree does not exist."); }

  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::string, ordered_json> worktrees_;
  std::map<std::string, ordered_json> checkpoints_;
};

class TaskWorktreeRoutes final : public RouteFamily {
 public:
  // The response is written only once a reply exists, so a false return leaves it as it came in.
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    auto reply = answer(req);
    if (!reply)
      return false;
    set_json(res, reply->status, reply->body);
    return true;
  }

 private:
  std::optional<Reply> answer(const httplib::Request& req) {
    // Identifiers are percent-encoded segments: split the raw target before decoding.
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    // Without runId these two collection paths match nothing below either, since the later
    // prefixes end in a slash, and the request is passed on.
    if (get && raw_path == "/task-worktrees" && req.has_param("runId"))
      return worktrees_.for_run(req.get_param_value("runId"));
    if (get && raw_path == "/workspace/checkpoints" && req.has_param("runId"))
      return worktrees_.checkpoint_for_run(req.get_param_value("runId"));
    if (auto w = below(raw_path, "/task-worktrees/")) {
      if (get && w->rest.empty())
        return worktrees_.get(w->id);
      // Any non-empty rest goes to act(), which answers an unknown action with 404; a GET with a
      // rest falls through to no reply.
      if (post && !w->rest.empty())
        return worktrees_.act(w->id, w->rest);
    }
    // No changes are tracked, so the id is only required to be present and the answers are the
    // same for any task.
    if (auto c = below(raw_path, "/task-changes/"); c && get) {
      if (c->rest == "/file")
        return error(404, "not_found", "The changed file does not exist.");
      // Has to precede the plain listing, which would otherwise also take the countOnly request.
      // An absent parameter reads as an empty string and so does not match.
      if (c->rest.empty() && req.get_param_value("countOnly") == "true")
        return Reply{200, {{"total", 0}}};
      if (c->rest.empty())
        return Reply{200, {{"entries", ordered_json::array()}, {"total", 0}}};
    }
    if (auto c = below(raw_path, "/workspace/checkpoints/")) {
      if (get && c->rest.empty())
        return worktrees_.checkpoint(c->id);
      if (post && c->rest == "/complete")
        return worktrees_.complete_checkpoint(c->id, body_of(req));
    }
    if (auto p = below(raw_path, "/projects/")) {
      if (p->rest == "/task-worktrees" && post)
        return worktrees_.create(p->id, body_of(req));
      if (p->rest == "/task-worktrees" && get)
        return Reply{200, worktrees_.of_project(p->id, req)};
      if (p->rest == "/workspace/checkpoints" && post)
        return worktrees_.create_checkpoint(p->id, body_of(req));
      if (p->rest == "/task-workspace-snapshot" && get) {
        // The snapshot passes the request along, so the taskId and status filters apply here as
        // well.
        return Reply{200, {{"projectId", p->id}, {"worktrees", worktrees_.of_project(p->id, req)}}};
      }
      if (p->rest == "/workspace/git-readiness" && get)
        return Reply{200, {{"ready", true}, {"reasons", ordered_json::array()}}};
    }
    return std::nullopt;
  }

  // One store serves all requests, which is how a record created by one is found by the next.
  Worktrees worktrees_;
};

}  // namespace

std::unique_ptr<RouteFamily> task_worktree_routes() {
  return std::make_unique<TaskWorktreeRoutes>();
}

}  // namespace caldermoss::dev_sidecar
