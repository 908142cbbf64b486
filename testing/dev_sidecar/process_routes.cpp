/*
 * Answers imported-command job requests with fixed replies, apart from the claim, which hands out
 * a grant read from disk. The handler picks a reply by exact path for POST requests and returns
 * false, leaving the response untouched, for the rest. A claim checks the job reference before it
 * builds a file name from it, then wraps the file's JSON in the success envelope. Nothing is
 * remembered between requests but the grants directory, so one job can be claimed repeatedly.
 */
#include "process_routes.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace caldermoss::dev_sidecar {
namespace {

ordered_json ok(ordered_json result) {
  return ordered_json{{"ok", true}, {"result", std::move(result)}};
}

ordered_json acknowledged() {
  return ok(ordered_json{{"accepted", true}, {"current", true}});
}

// The claim sends this with HTTP status 200, so a caller has to look at `ok` to notice a refusal.
ordered_json refused(const char* code, const char* message) {
  return ordered_json{{"ok", false},
                      {"error", {{"code", code}, {"message", message}, {"nextAction", "none"}}}};
}

// A job reference that can name a file: hexadecimal digits and hyphens only.
bool plain_ref(const std::string& ref) {
  if (ref.empty() || ref.size() > 64)
    return false;
  // With no dot or slash allowed, the name stays inside the grants directory: `3f-a1` passes,
  // `../a1` stops at its first character.
  for (char c : ref) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-')
      return false;
  }
  return true;
}

class ProcessRoutes final : public RouteFamily {
 public:
  explicit ProcessRoutes(std::string grants_dir) : grants_dir_(std::move(grants_dir)) {}

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST")
      return false;
    if (req.path == "/project-imports/process/native/ready" ||
        req.path == "/project-imports/process/native/append") {
      set_json(res, 200, acknowledged());
      return true;
    }
    if (req.path == "/project-imports/process/native/poll") {
      set_json(res, 200, ok(ordered_json{{"current", true}, {"inputs", ordered_json::array()}}));
      return true;
    }
    if (req.path == "/project-imports/process/native/claim") {
      claim(req, res);
      return true;
    }
    return false;
  }

 private:
  void claim(const httplib::Request& req, httplib::Response& res) const {
    // Parsing without exceptions turns a malformed body into a discarded value; that is no object,
    // so the reference stays empty and is refused.
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    const std::string job_ref =
        body.is_object() && body.contains("jobRef") && body["jobRef"].is_string()
            ? body["jobRef"].get<std::string>()
            : std::string();
    if (grants_dir_.empty() || !plain_ref(job_ref)) {
      set_json(res, 200, refused("not_found", "The imported command was not found."));
      return;
    }
    std::ifstream in(std::filesystem::path(grants_dir_) / (job_ref + ".json"));
    if (!in) {
      set_json(res, 200, refused("not_found", "The imported command was not found."));
      return;
    }
    std::stringstream text;
    text << in.rdbuf();
    const ordered_json grant = ordered_json::parse(text.str(), nullptr, false);
    // A missing file is an ordinary refusal, but one that is present and not JSON gives a 500.
    if (grant.is_discarded()) {
      set_error(res, 500, "internal", "The stored grant could not be read.");
      return;
    }
    set_json(res, 200, ok(grant));
  }

  std::string grants_dir_;
};

}  // namespace

std::unique_ptr<RouteFamily> process_routes(std::string grants_dir) {
  return std::make_unique<ProcessRoutes>(std::move(grants_dir));
}

}  // namespace caldermoss::dev_sidecar
