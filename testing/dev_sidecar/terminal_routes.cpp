/*
 * Answers the terminal HTTP requests from a table of sessions in memory, and writes session events
 * as JSON lines on stdout. The route handler picks the session id and action out of the request
 * path and passes the body to the session table, which returns a status and a JSON body for the
 * handler to send. One mutex guards the table and the id of the latest session. The count of
 * running sessions is kept apart from it, as a process-wide atomic, so that the restart check can
 * read it without reaching a route object. A session must be started before it can take input, a
 * resize or a stop, and it stays in the table after it ends.
 */
#include "terminal_routes.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "random/random.hpp"

namespace caldermoss::dev_sidecar {

namespace {

// Goes up once in `start` and down once per session in `stop`. It is unsigned, so a second
// decrement for the same session would wrap it round and make the process look busy for good.
std::atomic<std::uint64_t> running_sessions{0};

struct Reply {
  int status = 200;
  ordered_json body;
};

class Sessions {
 public:
  // The size is checked and the id made before the lock is taken, so a refused start leaves the
  // table, `latest_` and the running count as they were.
  Reply start(const std::string& body_text) {
    auto size = read_size(body_text);
    if (!size)
      return bad_size();
    auto id = caldermoss::random::uuid_v4();
    if (!id)
      return error(503, "unavailable", "No session id could be made.");
    std::lock_guard lock(mutex_);
    Session s;
    s.id = *id;
    s.cols = size->first;
    s.rows = size->second;
    s.started_at = now_iso();
    auto [it, inserted] = sessions_.emplace(*id, std::move(s));
    latest_ = *id;
    running_sessions.fetch_add(1);
    return Reply{200, status_json(it->second)};
  }

  // The body is judged before the session is looked up: a request without a text `data` gets 400
  // even when the id is unknown. Empty text succeeds but writes no line and uses up no sequence
  // number; the first line of a session has sequence 0.
  Reply input(const std::string& id, const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
      return error(400, "invalid_request", "A text `data` is required.");
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (auto refused = unless_running(s))
      return *refused;
    const std::string data = body["data"].get<std::string>();
    if (!data.empty()) {
      // Written under the lock, so sequence numbers reach stdout in order.
      ordered_json line;
      line["type"] = "terminal.output";
      line["sessionId"] = s->id;
      line["sequence"] = s->next_sequence++;
      line["data"] = data;
      line["createdAt"] = now_iso();
      // By default `dump` throws on invalid UTF-8; with `replace` it writes the replacement
      // character and the line still goes out.
      write_stdout_line(line.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return Reply{200, status_json(*s)};
  }

  Reply resize(const std::string& id, const std::string& body_text) {
    auto size = read_size(body_text);
    if (!size)
      return bad_size();
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (auto refused = unless_running(s))
      return *refused;
    s->cols = size->first;
    s->rows = size->second;
    return Reply{200, status_json(*s)};
  }

  Reply stop(const std::string& id) {
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (!s)
      return unknown();
    // A second stop answers the same ended status and announces nothing new.
    if (s->running) {
      // The state changes before `status_json` is called, so the announced line already says
      // "terminated" and carries the end time, which also serves as its `createdAt`.
      s->running = false;
      running_sessions.fetch_sub(1);
      s->ended_at = now_iso();
      ordered_json line;
      line["type"] = "terminal.status";
      // Held in a named variable because `items()` only refers to the object: a temporary could be
      // gone before the loop has walked it.
      const ordered_json current = status_json(*s);
      for (const auto& [key, value] : current.items())
        line[key] = value;
      line["message"] = "The terminal session was stopped.";
      line["signal"] = nullptr;
      line["createdAt"] = *s->ended_at;
      write_stdout_line(line.dump());
    }
    return Reply{200, status_json(*s)};
  }

  // The most recently started session, or idle when none was started.
  Reply status() {
    std::lock_guard lock(mutex_);
    // Until a start succeeds the table is empty, so the lookup misses and the idle answer follows.
    // A stopped session is still found and reports "terminated".
    if (Session* s = find(latest_))
      return Reply{200, status_json(*s)};
    ordered_json idle;
    idle["status"] = "idle";
    for (const char* k : {"sessionId", "shell", "cols", "rows", "startedAt", "endedAt",
                          "lastExitCode", "lastError"})
      idle[k] = nullptr;
    return Reply{200, idle};
  }

 private:
  struct Session {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string started_at;
    std::optional<std::string> ended_at;
    bool running = true;
    std::uint64_t next_sequence = 0;
  };

  static std::optional<std::pair<std::uint16_t, std::uint16_t>> read_size(
      const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    if (!body.is_object())
      return std::nullopt;
    // Accepts integers from 0 to 65535. The range is tested before the cast, which would turn
    // 65536 into 0. A number such as 80.0 is refused as not an integer, and an unsigned value too
    // large for `long long` comes out negative and is refused as well.
    const auto dim = [&](const char* key) -> std::optional<std::uint16_t> {
      if (!body.contains(key) || !body[key].is_number_integer())
        return std::nullopt;
      const auto n = body[key].get<long long>();
      if (n < 0 || n > 0xFFFF)
        return std::nullopt;
      return static_cast<std::uint16_t>(n);
    };
    auto cols = dim("cols");
    auto rows = dim("rows");
    if (!cols || !rows)
      return std::nullopt;
    return std::pair{*cols, *rows};
  }

  static ordered_json status_json(const Session& s) {
    ordered_json j;
    j["status"] = s.running ? "running" : "terminated";
    j["sessionId"] = s.id;
    j["shell"] = "echo";
    j["cols"] = s.cols;
    j["rows"] = s.rows;
    j["startedAt"] = s.started_at;
    j["endedAt"] = s.ended_at ? ordered_json(*s.ended_at) : ordered_json(nullptr);
    // An ended session reports exit code 0, since no real process stands behind it to supply
    // another.
    j["lastExitCode"] = s.running ? ordered_json(nullptr) : ordered_json(0);
    j["lastError"] = nullptr;
    return j;
  }

  static Reply error(int status, std::string_view code, std::string_view message) {
    return Reply{status, ordered_json{{"error", code}, {"message", message}}};
  }
  static Reply bad_size() {
    return error(400, "invalid_request", "`cols` and `rows` must be integers from 0 to 65535.");
  }
  static Reply unknown() { return error(404, "not_found", "The terminal session does not exist."); }
  static Reply not_running() {
    return error(409, "not_running", "The terminal session is not running.");
  }

  // The refusal for a session that is missing or has ended, or nothing when it runs.
  static std::optional<Reply> unless_running(const Session* s) {
    if (!s)
      return unknown();
    if (!s->running)
      return not_running();
    return std::nullopt;
  }

  // The pointer refers into `sessions_`, so it is used only while the caller holds `mutex_`.
  Session* find(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::string latest_;
};

class TerminalRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override;

 private:
  Sessions sessions_;
};

// Returns false when no route matches and leaves the response untouched. For
// "/terminal/sessions/a%2Fb/resize" the rest splits at the real slash into the segment "a%2Fb" and
// the action "/resize"; decoding first would have cut the id in two.
bool TerminalRoutes::handle(const httplib::Request& req, httplib::Response& res) {
  // The session id is one percent-encoded segment: split the raw target before decoding.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  constexpr std::string_view kSessionsPrefix = "/terminal/sessions/";
  std::optional<Reply> reply;
  if (raw_path.starts_with(kSessionsPrefix)) {
    const std::string_view rest = std::string_view(raw_path).substr(kSessionsPrefix.size());
    const auto slash = rest.find('/');
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    const auto id = decode_segment(rest.substr(0, slash));
    // A malformed id is refused before the method and action are looked at, so it gets 400 even
    // where a well-formed id would match no route.
    if (!id)
      reply =
          Reply{400, {{"error", "invalid_request"}, {"message", "The session id is malformed."}}};
    else if (req.method == "DELETE" && action.empty())
      reply = sessions_.stop(*id);
    else if (req.method == "POST" && action == "/resize")
      reply = sessions_.resize(*id, req.body);
    else if (req.method == "POST" && action == "/input")
      reply = sessions_.input(*id, req.body);
  } else if (req.method == "POST" && raw_path == "/terminal/sessions") {
    reply = sessions_.start(req.body);
  } else if (req.method == "GET" && raw_path == "/terminal/status") {
    reply = sessions_.status();
  }
  if (!reply)
    return false;
  set_json(res, reply->status, reply->body);
  return true;
}

}  // namespace

std::unique_ptr<RouteFamily> terminal_routes() {
  return std::make_unique<TerminalRoutes>();
}

// A snapshot: a session may start or stop right after the load.
bool terminal_session_running() {
  return running_sessions.load() > 0;
}

}  // namespace caldermoss::dev_sidecar
