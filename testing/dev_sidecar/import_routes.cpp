#include "import_routes.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "scripted.hpp"

namespace caldermoss::dev_sidecar {

namespace {

constexpr std::string_view kPrefix = "/project-imports/workflow/";
constexpr std::array<std::string_view, 10> kRoutes = {
    "copy-claim", "copy-git", "copy-complete", "copy-settlement", "source-begin", "source-complete",
    "source-settle", "get", "action",
    // A GitHub copy: reserved, then fetched by the service.
    "github-reserve"};

ordered_json ok(ordered_json result) {
  return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

// What a route answers when nothing is scripted: no copy to make, and every report taken.
ordered_json built_in(std::string_view route) {
  if (route == "copy-claim")
    return ok(nullptr);
  if (route == "copy-complete")
    return ok({{"accepted", true}});
  if (route == "copy-git" || route == "copy-settlement")
    return ok({{"shutdownConfirmed", true}});
  return ordered_json{{"ok", false},
                      {"error",
                       {{"code", "not_found"},
                        {"message", "The import was not found."},
                        {"nextAction", "choose_source"}}}};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ImportRoutes final : public RouteFamily {
 public:
  explicit ImportRoutes(std::string script) : script_(std::move(script)) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST" || !req.path.starts_with(kPrefix))
      return false;
    const std::string route = req.path.substr(kPrefix.size());
    bool known = false;
    for (std::string_view r : kRoutes)
      known = known || r == route;
    if (!known)
      return false;
    auto step = take(route);
    if (!step) {
      set_json(res, 200, built_in(route));
      return true;
    }
    if (route == "copy-git" && step->contains("fetch"))
      fetch((*step)["fetch"], req);
    if (step->contains("emit") && (*step)["emit"].is_array()) {
      for (const auto& line : (*step)["emit"])
        write_stdout_line(line.is_string() ? line.get<std::string>() : line.dump());
    }
    ScriptedRoutes::Match match;
    match.status = step->value("status", 200);
    match.delay_ms = step->value("delayMs", 0);
    match.drop = step->value("drop", false);
    if (step->contains("raw") && (*step)["raw"].is_string()) {
      match.body = (*step)["raw"].get<std::string>();
    } else if (step->contains("reply")) {
      ordered_json reply = (*step)["reply"];
      echo(*step, req, reply);
      match.body = reply.dump();
    } else {
      match.body = built_in(route).dump();
    }
    serve(match, req, res);
    return true;
  }

 private:
  // Members of the request named in the step's "echo" go into the reply's result as sent, for
  // values only the application knows, such as its native generation or the review it made; the
  // deeper form is how a service that keeps what it was sent shows it back inside its view.
  static void echo(const json& step, const httplib::Request& req, ordered_json& reply) {
    if (!step.contains("echo") || !step["echo"].is_array() || !reply.contains("result") ||
        !reply["result"].is_object()) {
      return;
    }
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
      return;
    for (const auto& name : step["echo"]) {
      if (name.is_string() && body.contains(name.get<std::string>()))
        reply["result"][name.get<std::string>()] = body[name.get<std::string>()];
      if (!name.is_object() || !name.contains("member") || !name["member"].is_string() ||
          !name.contains("at") || !name["at"].is_string()) {
        continue;
      }
      const auto member = name["member"].get<std::string>();
      if (!body.contains(member))
        continue;
      try {
        reply["result"][ordered_json::json_pointer(name["at"].get<std::string>())] = body[member];
      } catch (const json::exception&) {
        // A pointer that does not parse echoes nothing.
      }
    }
  }

  // A fetch as the service makes it for a GitHub copy: the destination the app names receives the
  // history of the scripted repository's branch, {"from": path, "ref": branch}, and no work tree:
  // checking files out is the app's own step. The reply follows whatever Git did; the app checks
  // the tree itself.
  static void fetch(const json& source, const httplib::Request& req) {
    const auto body = json::parse(req.body, nullptr, false);
    if (!source.is_object() || !source.contains("from") || !source["from"].is_string() ||
        !body.is_object() || !body.contains("destinationPath") ||
        !body["destinationPath"].is_string())
      return;
    const std::string destination = body["destinationPath"].get<std::string>();
    const std::string from = source["from"].get<std::string>();
    const std::string ref = source.value("ref", std::string("main"));
    const auto git = [&](std::vector<std::string> args) {
      process::LaunchOptions options;
      options.executable = std::filesystem::path("/usr/bin/git");
      options.argv = {"git", "-C", destination};
      options.argv.insert(options.argv.end(), args.begin(), args.end());
      // Nothing of this machine's Git configuration takes part.
      options.environment = {"PATH=/usr/bin:/bin", "HOME=" + destination, "GIT_CONFIG_NOSYSTEM=1",
                             "GIT_TERMINAL_PROMPT=0"};
      process::RunLimits limits;
      limits.time_limit = std::chrono::seconds(60);
      auto ran = process::run(std::move(options), limits);
      return ran && ran->status.code == 0;
    };
    if (git({"init", "-q", "-b", ref}))
      git({"fetch", "-q", from, ref});
  }

  // The route's next step, its place moved on and saved for the next launch.
  std::optional<json> take(const std::string& route) {
    if (script_.empty())
      return std::nullopt;
    std::lock_guard lock(mutex_);
    auto steps = json::parse(read_text(script_), nullptr, false);
    if (!steps.is_object() || !steps.contains(route) || !steps[route].is_array())
      return std::nullopt;
    const std::string state_path = script_ + ".state";
    auto state = json::parse(read_text(state_path), nullptr, false);
    if (!state.is_object())
      state = json::object();
    const auto used = state.value(route, std::size_t{0});
    if (used >= steps[route].size())
      return std::nullopt;
    state[route] = used + 1;
    const std::string temporary = state_path + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << state.dump();
    }
    std::error_code ec;
    std::filesystem::rename(temporary, state_path, ec);
    return steps[route][used];
  }

  std::string script_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<RouteFamily> import_routes(std::string script) {
  return std::make_unique<ImportRoutes>(std::move(script));
}

}  // namespace caldermoss::dev_sidecar
