// The development agent service. It stands in for caldermoss-sidecar in tests and in `make run`:
// it listens on 127.0.0.1 (a free port), reports where on stdout, answers /health and the storage
// routes, serves scripted replies, records what it receives and follows an events file.
//
// Environment (inherited from `app`):
//   CALDERMOSS_SIDECAR_TOKEN    bearer token every request must carry (required)
//   CALDERMOSS_SIDECAR_VERSION  version reported by /health (default 0.9.0)
//   CALDERMOSS_RUNTIME_SETUP_STATE, CALDERMOSS_APP_DATA_DIR, CALDERMOSS_SQLITE_PATH,
//   CALDERMOSS_OBJECT_STORE_DIR
//   DEV_SIDECAR_ROUTES  JSON array of {"method","path","status","body"} with optional "raw",
//                       "delayMs", "times", "drop", "truncate" and "repeat" (the body sent that
//                       many times, chunked); reread when it changes
//                       "heldUntil" (a path: the reply waits until that file exists)
//                       Also "headers" ({name: value} added to the reply) and "contentLength"
//                       (the length the reply declares; a shorter body then breaks off)
//                       A body of any bytes: "rawBase64"
//   DEV_SIDECAR_LOG     every request and every stdin line is appended as one JSON line
//   DEV_SIDECAR_EVENTS  every line appended to this file is written to stdout
//   DEV_SIDECAR_MODE    comma-separated: no-ready, ready-only, startup-failed,
//                       startup-failed-fatal, exit:N, ignore-shutdown, wrong-version, stderr,
//                       update-ack, update-refuse, update-silent (see update_routes),
//                       update-ack-when:PATH (update-ack, its acknowledgement held until PATH
//                       exists, as an agent service that takes its time to settle its work),
//                       repair-if-missing:PATH (exit 86, asking for a repair, when the runtime
//                       it was given has nothing at PATH below its root)
//
// Besides /health, GET /dev/environment answers the CALDERMOSS_ variables of this launch (the
// token only as its length); the log starts with the same as {"environment": {...}}, for tests
// that cannot reach the service with its token. Each built-in route family has its own file:
// storage_routes (the storage routes and /home/overview), terminal_routes (echo sessions under
// /terminal/), task_worktree_routes (in-memory task worktrees, changes and checkpoints),
// task_environment_routes (the task-environment routes and what the log keeps of their bodies),
// key_routes (the analysis capabilities and the key readiness routes), agent_activity_routes
// (empty activity under /agent-activity/ and /activity), mcp_routes (MCP connections in memory
// under /mcp-connections), image_routes (image phases, results and files staged in
// DEV_SIDECAR_IMAGE_STAGING); scripted replies, the log and the events file are in scripted.
// import_routes answers the project-import workflow routes of native copy work from the step
// lists in DEV_SIDECAR_IMPORTS, keeping their places across launches. process_routes answers the
// imported-command job routes, its grants read from DEV_SIDECAR_PROCESS_GRANTS.
// provider_routes keeps the coding-agent command lines in memory: readiness, install runs that
// finish at once, sign-in sessions with their stdout lines (typed input logged by length only).
// docker_routes hands out the Docker preview jobs of DEV_SIDECAR_DOCKER_JOBS and announces them.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_activity_routes.hpp"
// Project previews.
#include "fmt/format.h"
#include "preview_routes.hpp"
#include "scripted.hpp"
#include "storage_routes.hpp"
#include "support.hpp"
#include "task_environment_routes.hpp"
#include "terminal_routes.hpp"
// task worktrees, changes and checkpoints
#include "task_worktree_routes.hpp"
// Outside-service keys.
#include "key_routes.hpp"
// The project-import workflow routes of native copy work.
#include "import_routes.hpp"
// Starting and listing imports.
#include "import_list_routes.hpp"
// The environment step of imports.
#include "environment_routes.hpp"
// MCP server connections.
#include "mcp_routes.hpp"
// Image generation.
#include "image_routes.hpp"
// The import workflow's source choice.
#include "import_workflow_routes.hpp"
#include "media_routes.hpp"
// Restart preparation and the update shutdown.
#include "update_routes.hpp"
// Agent runs, provider availability, agent settings and costs.
#include "agent_run_routes.hpp"
// Project and task removals.
#include "removal_routes.hpp"
// Imported-command jobs.
#include "process_routes.hpp"
// Coding-agent command lines.
#include "provider_routes.hpp"
// Phone previews and mobile QA.
#include "phone_routes.hpp"
// Docker preview jobs.
#include "docker_routes.hpp"

extern char** environ;

namespace {

using namespace caldermoss::dev_sidecar;

constexpr std::string_view kShutdownLine = R"({"type":"sidecar.shutdown","version":1})";

struct Modes {
  bool no_ready = false;
  bool ready_only = false;
  bool startup_failed = false;
  bool startup_failed_fatal = false;
  std::optional<int> exit_status;
  bool ignore_shutdown = false;
  bool wrong_version = false;
  bool stderr_output = false;
  UpdateShutdownMode update_shutdown = UpdateShutdownMode::off;
  std::string update_ack_when;
  std::optional<std::string> repair_if_missing;
};

Modes parse_modes(const std::string& text) {
  Modes m;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "no-ready")
      m.no_ready = true;
    if (item == "ready-only")
      m.ready_only = true;
    if (item == "startup-failed")
      m.startup_failed = true;
    if (item == "startup-failed-fatal")
      m.startup_failed_fatal = true;
    if (item == "ignore-shutdown")
      m.ignore_shutdown = true;
    if (item == "wrong-version")
      m.wrong_version = true;
    if (item == "stderr")
      m.stderr_output = true;
    if (item == "update-ack")
      m.update_shutdown = UpdateShutdownMode::acknowledge;
    if (item == "update-refuse")
      m.update_shutdown = UpdateShutdownMode::refuse;
    if (item == "update-silent")
      m.update_shutdown = UpdateShutdownMode::silent;
    if (item.starts_with("update-ack-when:")) {
      m.update_shutdown = UpdateShutdownMode::acknowledge;
      m.update_ack_when = item.substr(16);
    }
    if (item.starts_with("exit:"))
      m.exit_status = std::atoi(item.c_str() + 5);
    if (item.starts_with("repair-if-missing:"))
      m.repair_if_missing = item.substr(18);
  }
  return m;
}

bool token_matches(const std::string& header, const std::string& token) {
  const std::string expected = "Bearer " + token;
  return header.size() == expected.size() &&
         CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

// What this launch was given, for tests; the token itself is never echoed.
ordered_json launch_environment(const std::string& token) {
  ordered_json env = ordered_json::object();
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    const auto eq = var.find('=');
    if (eq == std::string_view::npos || !var.starts_with("CALDERMOSS_"))
      continue;
    const std::string name(var.substr(0, eq));
    if (name == "CALDERMOSS_SIDECAR_TOKEN")
      continue;
    env[name] = std::string(var.substr(eq + 1));
  }
  env["tokenLength"] = token.size();
  return env;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main() {
  const Modes modes = parse_modes(env_or("DEV_SIDECAR_MODE"));
  const std::string token = env_or("CALDERMOSS_SIDECAR_TOKEN");
  const auto started = std::chrono::steady_clock::now();
  const std::string started_at = now_iso();

  if (modes.stderr_output) {
    std::fputs("dev sidecar: writing to stderr as asked\n", stderr);
    std::fflush(stderr);
  }
  if (modes.exit_status)
    finish(*modes.exit_status);
  if (modes.repair_if_missing) {
    const std::string root = env_or("CALDERMOSS_RUNTIME_ROOT");
    std::error_code ec;
    if (!root.empty() &&
        !std::filesystem::exists(std::filesystem::path(root) / *modes.repair_if_missing, ec))
      finish(86);
  }
  if (modes.startup_failed || modes.startup_failed_fatal) {
    write_stdout_line(ordered_json{{"type", "sidecar.startup_failed"},
                                   {"code", "startup_failed"},
                                   {"message", "The development agent service failed to start."},
                                   {"retryable", !modes.startup_failed_fatal}}
                          .dump());
    finish(1);
  }
  if (token.empty()) {
    write_stdout_line(ordered_json{
        {"type", "sidecar.startup_failed"},
        {"code", "startup_failed"},
        {"message", "No bearer token was given."},
        {"retryable",
         false}}.dump());
    finish(1);
  }

  RequestLog log(env_or("DEV_SIDECAR_LOG"));
  log.append(ordered_json{{"environment", launch_environment(token)}});
  ScriptedRoutes routes(env_or("DEV_SIDECAR_ROUTES"));
  std::vector<std::unique_ptr<RouteFamily>> families;
  families.push_back(terminal_routes());
  families.push_back(task_environment_routes());
  // Phone previews and mobile QA, ahead of the activity routes' catch-all for runs.
  families.push_back(phone_routes());
  // task worktrees, changes and checkpoints
  families.push_back(task_worktree_routes());
  // Outside-service keys.
  families.push_back(key_routes(env_or("DEV_SIDECAR_ANALYSIS_MODEL", "gemini-3.8-flash")));
  families.push_back(agent_activity_routes());
  // MCP server connections.
  families.push_back(mcp_routes());
  // Image generation.
  families.push_back(image_routes(env_or("DEV_SIDECAR_IMAGE_STAGING")));
  // The import workflow's source choice.
  families.push_back(import_workflow_routes());
  // The project-import workflow routes of native copy work.
  families.push_back(import_routes(env_or("DEV_SIDECAR_IMPORTS")));
  // Starting and listing imports.
  families.push_back(import_list_routes());
  // The environment step of imports.
  families.push_back(environment_routes(env_or("DEV_SIDECAR_ENVIRONMENT_PROJECT")));
  // Media generation.
  families.push_back(media_routes());
  // Restart preparation.
  families.push_back(update_routes(modes.update_shutdown));
  // Imported-command jobs: ready, claim, poll and append.
  families.push_back(process_routes(env_or("DEV_SIDECAR_PROCESS_GRANTS")));
  // Coding-agent command lines.
  families.push_back(provider_routes());
  // Project previews.
  families.push_back(preview_routes());
  // Docker preview jobs: announced, claimed, streamed and completed.
  families.push_back(docker_routes(env_or("DEV_SIDECAR_DOCKER_JOBS")));
  // Agent runs, provider availability, agent settings and costs; the availability routes above
  // answer first.
  families.push_back(agent_run_routes());
  // Project and task removals.
  families.push_back(removal_routes());
  families.push_back(storage_routes(env_or("CALDERMOSS_APP_DATA_DIR"),
                                    env_or("CALDERMOSS_SQLITE_PATH"),
                                    env_or("CALDERMOSS_OBJECT_STORE_DIR")));
  const std::string version =
      modes.wrong_version ? "0.9.1" : env_or("CALDERMOSS_SIDECAR_VERSION", "0.9.0");
  const std::string setup_mode =
      env_or("CALDERMOSS_RUNTIME_SETUP_STATE") == "ready" ? "ready" : "pending";

  const auto health = [&] {
    const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    ordered_json h;
    h["capabilities"] = {"storage"};
    h["startupReadiness"] = {{"stage", "ready"},
                             {"stageStartedAt", started_at},
                             {"browsingReady", true},
                             {"executionReady", true},
                             {"timings", ordered_json::array()}};
    h["status"] = "healthy";
    h["runtimeSetupMode"] = setup_mode;
    h["version"] = version;
    h["buildId"] = "development-source";
    h["protocolVersion"] = "1";
    h["uptimeMs"] = uptime;
    h["startedAt"] = started_at;
    return h;
  };

  httplib::Server server;
  server.set_keep_alive_timeout(30);
  // Small replies on a kept-alive connection must not wait for delayed acknowledgements.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  const auto dispatch = [&](const httplib::Request& req, httplib::Response& res) {
    log.append_request(req);
    if (!token_matches(req.get_header_value("Authorization"), token)) {
      set_error(res, 401, "unauthorized", "The request did not carry this launch's token.");
      return;
    }
    if (auto m = routes.find(req.method, req.target)) {
      serve(*m, req, res);
      return;
    }
    for (const auto& family : families) {
      if (family->handle(req, res))
        return;
    }
    if (req.method == "GET" && req.path == "/health") {
      set_json(res, 200, health());
    } else if (req.method == "GET" && req.path == "/dev/environment") {
      set_json(res, 200, launch_environment(token));
    } else {
      set_error(res, 404, "not_found", fmt::format("No route for {} {}.", req.method, req.path));
    }
  };
  // Routed handlers see the request body; one dispatcher serves every path.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Delete(".*", dispatch);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    write_stdout_line(ordered_json{
        {"type", "sidecar.startup_failed"},
        {"code", "startup_failed"},
        {"message", "The development agent service could not listen."},
        {"retryable",
         true}}.dump());
    finish(1);
  }
  // The socket listens already; connections wait in the backlog until the loop accepts them.
  std::jthread http([&] { server.listen_after_bind(); });

  if (!modes.no_ready) {
    write_stdout_line(
        ordered_json{{"type", "sidecar.ready"}, {"host", "127.0.0.1"}, {"port", port}}.dump());
    if (!modes.ready_only) {
      write_stdout_line(
          ordered_json{{"type", "sidecar.startup_completed"}, {"executionReady", true}}.dump());
    }
  }

  std::jthread events;
  if (const std::string path = env_or("DEV_SIDECAR_EVENTS"); !path.empty()) {
    events = std::jthread([path](std::stop_token stop) { follow_events(path, stop); });
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    log.append(ordered_json{{"stdin", line}});
    if (line == kShutdownLine && !modes.ignore_shutdown)
      finish(0);
    if (auto ack = update_shutdown_reply(line, modes.update_shutdown)) {
      // The test says when this service's own work has settled for the update; an application
      // gone meanwhile ends the wait.
      while (!modes.update_ack_when.empty() && !std::filesystem::exists(modes.update_ack_when)) {
        pollfd in{STDIN_FILENO, 0, 0};
        if (::poll(&in, 1, 0) == 1 && (in.revents & (POLLHUP | POLLERR)) != 0)
          finish(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      write_stdout_line(*ack);
      if (modes.update_shutdown == UpdateShutdownMode::acknowledge)
        finish(0);
    }
  }
  // stdin closed: the application is gone. Keep serving only when told to ignore shutdown.
  if (!modes.ignore_shutdown)
    finish(0);
  for (;;)
    pause();
}
