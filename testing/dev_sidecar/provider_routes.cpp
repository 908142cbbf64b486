/*
 * Simulates installing and signing in to two coding-agent command lines, with all state in memory.
 * A router matches method and raw path, decodes any id in the path and calls one method of a
 * shared state object, which validates the input, takes its mutex and returns a status with a JSON
 * body. The states build on each other: an install run sets the installed flag, a session can
 * start only after that, and a finished input line in a running session sets the authenticated
 * flag. Session output and status changes are also written to stdout as JSON lines while the mutex
 * is held.
 */
#include "provider_routes.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "random/random.hpp"

namespace caldermoss::dev_sidecar {
namespace {

constexpr std::string_view kSessionsPrefix = "/onboarding/provider-sign-in/sessions/";
constexpr std::string_view kRunsPrefix = "/onboarding/provider-install/runs/";

// Returned by value, so it is complete before the mutex is released and can be sent without
// holding it.
struct Reply {
  int status = 200;
  ordered_json body;
};

Reply error(int status, std::string_view code, std::string_view message) {
  return Reply{status, ordered_json{{"error", code}, {"message", message}}};
}

// The text members are views of string literals and stay valid for the whole run; only the two
// flags change.
struct Agent {
  std::string_view id;
  std::string_view label;
  std::string_view login_command;
  std::string_view sign_in_docs;
  std::string_view install_docs;
  std::string_view npm_package;
  bool installed = false;
  // Set only through a session, and a session needs `installed`, which is never cleared, so a
  // signed-in agent is also an installed one.
  bool authenticated = false;
};

struct Session {
  std::string id;
  // An index into the fixed agents_ array, so it cannot go stale.
  std::size_t agent = 0;
  std::string status = "running";
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<int> exit_code;
  ordered_json output = ordered_json::array();
  // Numbers output chunks only, from 0 in each session; status lines do not use it up.
  std::uint64_t next_sequence = 0;
};

// Holds no status, because launch_install completes a run before storing it and run_json can
// report success for each one.
struct Run {
  std::string id;
  std::size_t agent = 0;
  std::string method;
  std::string started_at;
  std::string completed_at;
  ordered_json output = ordered_json::array();
};

std::optional<std::uint16_t> dimension(const json& body, const char* key) {
  // The contains test has to come first: operator[] on a const json must not be used with a
  // missing key.
  if (!body.contains(key) || !body[key].is_number_integer())
    return std::nullopt;
  const auto n = body[key].get<long long>();
  if (n < 0 || n > 0xFFFF)
    return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// Owns all agents, sessions and runs. Each public method takes mutex_ itself; the private helpers
// expect it to be held already where they touch changing state. The mutex is not recursive, so a
// public method must not call another one.
class Providers {
 public:
  Reply readiness() {
    std::lock_guard lock(mutex_);
    ordered_json checks = ordered_json::array();
    std::size_t ready = 0;
    for (const auto& a : agents_) {
      ordered_json c;
      c["provider"] = a.id;
      c["label"] = a.label;
      c["installed"] = a.installed;
      // Null means unknown: sign-in cannot be judged without the command line. Both branches are
      // wrapped in ordered_json because the conditional operator needs one common type.
      c["authenticated"] = a.installed ? ordered_json(a.authenticated) : ordered_json(nullptr);
      c["version"] = a.installed ? ordered_json("1.0.0-dev") : ordered_json(nullptr);
      const char* status = !a.installed ? "missing" : a.authenticated ? "ready" : "needs_auth";
      c["status"] = status;
      c["checkedAt"] = now_iso();
      c["lastError"] = nullptr;
      c["repairAction"] = !a.installed       ? ordered_json("Install the command line.")
                          : !a.authenticated ? ordered_json("Sign in to continue.")
                                             : ordered_json(nullptr);
      if (a.id == "codex_cli" && a.installed && !a.authenticated)
        c["connectionRequired"] = "connect";
      ready += a.installed && a.authenticated ? 1 : 0;
      checks.push_back(std::move(c));
    }
    ordered_json s;
    // With two agents, both signed in gives "ready", one gives "partial" and none gives
    // "not_ready". An agent that is installed but signed out does not count.
    s["status"] = ready == agents_.size() ? "ready" : ready > 0 ? "partial" : "not_ready";
    s["checks"] = std::move(checks);
    s["lastCheckedAt"] = now_iso();
    s["lastError"] = nullptr;
    return Reply{200, s};
  }

  // No limits are ever hit here: availability follows only install and sign-in.
  Reply availability() {
    std::lock_guard lock(mutex_);
    ordered_json checks = ordered_json::array();
    for (const auto& a : agents_) {
      ordered_json c;
      c["provider"] = a.id;
      c["status"] = !a.installed ? "missing" : a.authenticated ? "available" : "signed_out";
      c["checkedAt"] = now_iso();
      checks.push_back(std::move(c));
    }
    ordered_json s;
    s["incidents"] = ordered_json::array();
    s["heldTaskCount"] = 0;
    s["heldPlanCount"] = 0;
    s["providerChecks"] = std::move(checks);
    return Reply{200, s};
  }

  // Offers npm as the single method for each agent, which matches the only methodId that
  // launch_install accepts.
  Reply install_status() {
    std::lock_guard lock(mutex_);
    ordered_json providers = ordered_json::array();
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      const Agent& a = agents_[i];
      ordered_json methods = ordered_json::array();
      ordered_json npm;
      npm["provider"] = a.id;
      npm["methodId"] = "npm";
      npm["label"] = "npm";
      npm["supported"] = true;
      npm["recommended"] = true;
      npm["commandPreview"] = "npm install -g " + std::string(a.npm_package);
      npm["docsUrl"] = a.install_docs;
      npm["detail"] = "Installs the command line for your account with npm.";
      npm["repairAction"] = nullptr;
      npm["manualSteps"] = ordered_json::array();
      methods.push_back(std::move(npm));
      ordered_json p;
      p["provider"] = a.id;
      p["label"] = a.label;
      p["installed"] = a.installed;
      p["methods"] = std::move(methods);
      providers.push_back(std::move(p));
    }
    ordered_json s;
    s["status"] = "ready";
    s["providers"] = std::move(providers);
    // Always empty, as a run is already finished when launch_install returns.
    s["activeRunIds"] = ordered_json::array();
    s["checkedAt"] = now_iso();
    s["lastError"] = nullptr;
    return Reply{200, s};
  }

  // Performs the whole run in one call: it checks the request, makes an id, records one output
  // line and sets the installed flag. Launching again for an installed agent simply records
  // another run under a new id.
  Reply launch_install(const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    const auto agent =
        body.is_object() ? find_agent(body.value("provider", std::string{})) : std::nullopt;
    // An agent is found only when the body is an object, so testing it first means the later
    // member checks run on an object.
    if (!agent || !body.contains("methodId") || !body["methodId"].is_string())
      return error(400, "invalid_request", "A known `provider` and a `methodId` are required.");
    if (body["methodId"] != "npm")
      return error(409, "unsupported_method", "This install method is not offered here.");
    auto id = random::uuid_v4();
    if (!id)
      return error(503, "unavailable", "No run id could be made.");
    std::lock_guard lock(mutex_);
    Run run;
    run.id = *id;
    run.agent = *agent;
    run.method = "npm";
    run.started_at = now_iso();
    run.output.push_back(ordered_json{{"stream", "status"},
                                      {"text", "Installed the command line."},
                                      {"createdAt", run.started_at}});
    run.completed_at = now_iso();
    agents_[*agent].installed = true;
    // The pair's key is copied from run.id before its second member moves the run away. After this
    // line `run` is moved-from, so the reply is built from the stored element.
    auto [it, inserted] = runs_.emplace(run.id, std::move(run));
    return Reply{200, run_json(it->second)};
  }

  Reply install_run(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end())
      return error(404, "not_found", "The install run does not exist.");
    // Runs finish as they start, so a cancel finds nothing left to stop.
    return Reply{200, run_json(it->second)};
  }

  Reply sign_in_status() {
    std::lock_guard lock(mutex_);
    return Reply{200, sign_in_status_json()};
  }

  // Clears the flag but keeps the command line installed and leaves sessions as they are. Signing
  // out twice gives 409 the second time.
  Reply sign_out(const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    const auto agent =
        body.is_object() ? find_agent(body.value("provider", std::string{})) : std::nullopt;
    if (!agent)
      return error(400, "invalid_request", "A known `provider` is required.");
    std::lock_guard lock(mutex_);
    if (!agents_[*agent].authenticated)
      return error(409, "not_signed_in", "This coding agent is not signed in.");
    agents_[*agent].authenticated = false;
    return Reply{200, sign_in_status_json()};
  }

  // Checks the body and makes the id before locking, then tests the installed flag under the lock,
  // where it cannot change before the session is stored. Earlier sessions of the same agent are
  // left running.
  Reply start_session(const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    const auto agent =
        body.is_object() ? find_agent(body.value("provider", std::string{})) : std::nullopt;
    const auto cols = body.is_object() ? dimension(body, "cols") : std::nullopt;
    const auto rows = body.is_object() ? dimension(body, "rows") : std::nullopt;
    if (!agent || !cols || !rows)
      return error(400, "invalid_request", "A known `provider`, `cols` and `rows` are required.");
    auto id = random::uuid_v4();
    if (!id)
      return error(503, "unavailable", "No session id could be made.");
    std::lock_guard lock(mutex_);
    if (!agents_[*agent].installed)
      return error(409, "not_installed", "Install the command line before signing in.");
    Session s;
    s.id = *id;
    s.agent = *agent;
    s.cols = *cols;
    s.rows = *rows;
    s.started_at = now_iso();
    // As with runs, `s` is moved-from after this, so everything below goes through the iterator.
    // Map elements do not move when others are inserted, so such references stay valid.
    auto [it, inserted] = sessions_.emplace(s.id, std::move(s));
    latest_ = it->first;
    // The status line goes out before the first output, so a reader of stdout learns of the
    // session before it gets chunk 0. The reply, built last, already includes that chunk.
    announce(it->second, "The sign-in started.");
    output(it->second, "Open the sign-in page, then press Enter here.\r\n");
    return Reply{200, session_json(it->second)};
  }

  // Looks at each call's data by itself and keeps none of it. Sending "abc" changes nothing, and a
  // later "\r" completes the sign-in; "abc\r" does both in one call.
  Reply input(const std::string& id, const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
      return error(400, "invalid_request", "A text `data` is required.");
    std::lock_guard lock(mutex_);
    Session* s = live_session(id);
    if (!s)
      return not_live(id);
    const std::string& data = body["data"].get_ref<const std::string&>();
    // A finished line signs the account in; nothing typed is written back.
    if (data.find('\r') != std::string::npos || data.find('\n') != std::string::npos) {
      agents_[s->agent].authenticated = true;
      // Output comes before finish, so the final status line carries this chunk in its outputLines
      // and no output follows the end of the session.
      output(*s, "Signed in.\r\n");
      finish(*s, "succeeded", 0, "Signed in.");
    }
    return Reply{200, session_json(*s)};
  }

  // Stores the new size for later replies. It writes no stdout line, and an ended session is
  // refused rather than changed.
  Reply resize(const std::string& id, const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    const auto cols = body.is_object() ? dimension(body, "cols") : std::nullopt;
    const auto rows = body.is_object() ? dimension(body, "rows") : std::nullopt;
    if (!cols || !rows)
      return error(400, "invalid_request", "`cols` and `rows` must be integers from 0 to 65535.");
    std::lock_guard lock(mutex_);
    Session* s = live_session(id);
    if (!s)
      return not_live(id);
    s->cols = *cols;
    s->rows = *rows;
    return Reply{200, session_json(*s)};
  }

  // Can be repeated: a session that has already ended is returned as it stands, with its first
  // status, exit code and end time, and no second status line is written.
  Reply stop(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end())
      return error(404, "not_found", "The sign-in session does not exist.");
    if (it->second.status == "running")
      finish(it->second, "canceled", 130, "The sign-in was stopped.");
    return Reply{200, session_json(it->second)};
  }

 private:
  // Callable without the lock, because it reads only agent ids, which never change. A linear
  // search is enough for this small array.
  std::optional<std::size_t> find_agent(const std::string& id) const {
    for (std::size_t i = 0; i < agents_.size(); ++i)
      if (agents_[i].id == id)
        return i;
    return std::nullopt;
  }

  // Gives a pointer into sessions_ for a running session and null for an unknown or ended one. Use
  // it only while the lock is held; callers turn null into a reply with not_live.
  Session* live_session(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() || it->second.status != "running" ? nullptr : &it->second;
  }
  // Expects that live_session has just failed under the same lock, so an id that does exist must
  // belong to an ended session: 404 for unknown, 409 for ended.
  Reply not_live(const std::string& id) const {
    if (!sessions_.contains(id))
      return error(404, "not_found", "The sign-in session does not exist.");
    return error(409, "not_running", "The sign-in session has ended.");
  }

  // Written under the lock, so sequence numbers reach stdout in order.
  void output(Session& s, std::string_view data) {
    // The same chunk is kept in the session and sent to stdout, so its sequence, data and time
    // agree in both places. After the opening prompt took 0, "Signed in." gets 1.
    ordered_json chunk;
    chunk["sequence"] = s.next_sequence++;
    chunk["data"] = data;
    chunk["createdAt"] = now_iso();
    s.output.push_back(chunk);
    ordered_json line;
    line["type"] = "provider_sign_in.output";
    line["sessionId"] = s.id;
    line["provider"] = agents_[s.agent].id;
    // Flattens the chunk into the line, next to the session id and provider, instead of nesting
    // it.
    for (const auto& [key, value] : chunk.items())
      line[key] = value;
    write_stdout_line(line.dump());
  }

  // Writes the full session state as one line, including all output so far, so change the
  // session's fields before calling it.
  void announce(const Session& s, std::string_view message) {
    ordered_json line;
    line["type"] = "provider_sign_in.status";
    const ordered_json current = session_json(s);
    for (const auto& [key, value] : current.items())
      line[key] = value;
    line["message"] = message;
    line["createdAt"] = now_iso();
    write_stdout_line(line.dump());
  }

  // The one place where a session ends. Status, exit code and end time are set together before the
  // announcement, so no line shows an ended session without them. Callers make sure that the
  // session is still running.
  void finish(Session& s, std::string status, int exit_code, std::string_view message) {
    s.status = std::move(status);
    s.exit_code = exit_code;
    s.ended_at = now_iso();
    announce(s, message);
  }

  // Used for replies, status lines and the active session alike, so a member added here shows up
  // in all three. End time and exit code are null until finish sets them.
  ordered_json session_json(const Session& s) const {
    const Agent& a = agents_[s.agent];
    ordered_json j;
    j["sessionId"] = s.id;
    j["provider"] = a.id;
    j["status"] = s.status;
    j["commandPreview"] = a.login_command;
    j["cols"] = s.cols;
    j["rows"] = s.rows;
    j["startedAt"] = s.started_at;
    j["endedAt"] = s.ended_at ? ordered_json(*s.ended_at) : ordered_json(nullptr);
    j["lastExitCode"] = s.exit_code ? ordered_json(*s.exit_code) : ordered_json(nullptr);
    j["lastError"] = nullptr;
    j["outputLines"] = s.output;
    return j;
  }

  ordered_json run_json(const Run& run) const {
    ordered_json j;
    j["runId"] = run.id;
    j["provider"] = agents_[run.agent].id;
    j["methodId"] = run.method;
    j["status"] = "succeeded";
    j["phase"] = "finished";
    j["commandPreview"] = "npm install -g " + std::string(agents_[run.agent].npm_package);
    j["outputLines"] = run.output;
    j["startedAt"] = run.started_at;
    j["completedAt"] = run.completed_at;
    j["exitCode"] = 0;
    j["finalMessage"] = "The command line is installed.";
    j["repairAction"] = nullptr;
    return j;
  }

  // Lists both agents and the active session. It takes no lock, because sign_out calls it while
  // already holding the mutex.
  ordered_json sign_in_status_json() const {
    ordered_json providers = ordered_json::array();
    for (const auto& a : agents_) {
      ordered_json p;
      p["provider"] = a.id;
      p["label"] = a.label;
      p["installed"] = a.installed;
      p["authenticated"] = a.installed ? ordered_json(a.authenticated) : ordered_json(nullptr);
      p["readyForSignIn"] = a.installed && !a.authenticated;
      p["profile"] = a.authenticated ? "shared" : "signed_out";
      p["commandPreview"] = a.login_command;
      p["docsUrl"] = a.sign_in_docs;
      p["detail"] = a.authenticated ? "Signed in." : "Not signed in.";
      p["manualFallback"] = "Run `" + std::string(a.login_command) + "` in a terminal.";
      p["repairAction"] = nullptr;
      providers.push_back(std::move(p));
    }
    ordered_json s;
    s["status"] = "ready";
    s["providers"] = std::move(providers);
    // Only the session started last can be shown as active. If A is running and B starts and then
    // ends, this gives null although A still accepts input.
    auto it = sessions_.find(latest_);
    s["activeSession"] = it != sessions_.end() && it->second.status == "running"
                             ? session_json(it->second)
                             : ordered_json(nullptr);
    s["checkedAt"] = now_iso();
    s["lastError"] = nullptr;
    return s;
  }

  std::mutex mutex_;
  std::array<Agent, 2> agents_{{
      {"codex_cli", "Codex", "codex login", "https://developers.openai.com/codex/auth",
       "https://platform.openai.com/docs/codex/cli", "@openai/codex"},
      {"claude_code_cli", "Claude Code", "claude /login",
       "https://code.claude.com/docs/en/authentication",
       "https://code.claude.com/docs/en/quickstart", "@anthropic-ai/claude-code"},
  }};
  std::map<std::string, Session> sessions_;
  std::map<std::string, Run> runs_;
  // Id of the session started last; it is kept after that session ends, so readers must check the
  // status too.
  std::string latest_;
};

// The raw path before any query: ids are single percent-encoded segments.
std::string raw_path(const httplib::Request& req) {
  // Without a query, find returns npos and substr keeps the whole target.
  return req.target.substr(0, req.target.find('?'));
}

class ProviderRoutes final : public RouteFamily {
 public:
  // Returns false without touching the response when no route matches; an error such as a 404
  // still counts as handled.
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    auto reply = route(req);
    if (!reply)
      return false;
    set_json(res, reply->status, reply->body);
    return true;
  }

 private:
  // Fixed paths are compared whole before the id prefixes are tried. Nothing is returned for a
  // path or method that belongs to no route here.
  std::optional<Reply> route(const httplib::Request& req) {
    const std::string path = raw_path(req);
    const std::string& m = req.method;
    if (m == "POST" && path == "/providers/readiness/check")
      return providers_.readiness();
    if ((m == "GET" && path == "/providers/availability") ||
        (m == "POST" && path == "/providers/availability/refresh"))
      return providers_.availability();
    if (m == "GET" && path == "/onboarding/provider-install/status")
      return providers_.install_status();
    if (m == "POST" && path == "/onboarding/provider-install/runs")
      return providers_.launch_install(req.body);
    if (m == "GET" && path == "/onboarding/provider-sign-in/status")
      return providers_.sign_in_status();
    if (m == "POST" && path == "/onboarding/provider-sign-in/sign-out")
      return providers_.sign_out(req.body);
    if (m == "POST" && path == "/onboarding/provider-sign-in/sessions")
      return providers_.start_session(req.body);
    // GET and DELETE share one answer. Any other method falls through to the sessions prefix test,
    // which a run path fails.
    if (path.starts_with(kRunsPrefix) && (m == "GET" || m == "DELETE")) {
      const auto id = decode_segment(std::string_view(path).substr(kRunsPrefix.size()));
      if (!id)
        return error(400, "invalid_request", "The run id is malformed.");
      return providers_.install_run(*id);
    }
    if (!path.starts_with(kSessionsPrefix))
      return std::nullopt;
    const std::string_view rest = std::string_view(path).substr(kSessionsPrefix.size());
    const auto slash = rest.find('/');
    // The action keeps its slash: for "abc/input" the id is "abc" and the action "/input", while
    // plain "abc" has an empty action. A trailing slash gives "/", which matches no action.
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Split first, decode second, so an encoded slash inside an id cannot be mistaken for the
    // start of an action. A malformed id is answered with 400 before the method or action is
    // looked at.
    const auto id = decode_segment(rest.substr(0, slash));
    if (!id)
      return error(400, "invalid_request", "The session id is malformed.");
    if (m == "DELETE" && action.empty())
      return providers_.stop(*id);
    if (m == "POST" && action == "/input")
      return providers_.input(*id, req.body);
    if (m == "POST" && action == "/resize")
      return providers_.resize(*id, req.body);
    return std::nullopt;
  }

  Providers providers_;
};

}  // namespace

std::unique_ptr<RouteFamily> provider_routes() {
  return std::make_unique<ProviderRoutes>();
}

// Decides by path alone, whatever the method, so input is reduced even when the route later turns
// the request down.
std::optional<ordered_json> provider_logged_body(const httplib::Request& req) {
  const std::string path = raw_path(req);
  if (!path.starts_with(kSessionsPrefix) || !path.ends_with("/input"))
    return std::nullopt;
  const json body = json::parse(req.body, nullptr, false);
  // A body without text data is reduced as well, to its byte count, since it may still hold
  // something typed.
  if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
    return ordered_json{{"unreadable", req.body.size()}}.dump();
  // The length counts bytes of the decoded text: "abc\r" is logged as {"data":{"length":4}}. dump
  // makes the result a JSON string holding that text, not a nested object.
  return ordered_json{{"data", {{"length", body["data"].get_ref<const std::string&>().size()}}}}
      .dump();
}

}  // namespace caldermoss::dev_sidecar
