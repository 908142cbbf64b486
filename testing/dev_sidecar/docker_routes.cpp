/*
 * Serves job grants from files and runs a polling thread that writes announcements to stdout.
 * Handlers and thread meet at `native_generation_`, which lets announcing begin once a `ready`
 * request sets it, and at the job directory, which both read through `stored_grant`. Markers on
 * disk record what was announced, while the append counters live in memory and start over with
 * each object. With no directory named, the thread is not started and no grant is found.
 */
#include "docker_routes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace caldermoss::dev_sidecar {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "/project-previews/docker/native/";

// A job reference that can name a file: hexadecimal digits and hyphens only.
bool plain_ref(const std::string& ref) {
  // The reference becomes part of a file name under `jobs_`, so refusing dots and slashes keeps
  // the path inside that directory.
  if (ref.empty() || ref.size() > 64)
    return false;
  for (char c : ref) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-')
      return false;
  }
  return true;
}

// A file that cannot be opened and one that does not parse give the same empty result, so a grant
// still being written looks absent until it is complete.
std::optional<ordered_json> read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  ordered_json value = ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded())
    return std::nullopt;
  return value;
}

// A missing member, a wrong type and an unreadable body all give an empty string, which
// `plain_ref` then refuses as a job reference.
std::string string_member(const ordered_json& body, const char* name) {
  if (body.is_object() && body.contains(name) && body[name].is_string())
    return body[name].get<std::string>();
  return {};
}

bool present(const fs::path& path) {
  // With the error_code overload, a check that fails counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The marker stays on disk, so a later launch does not announce the same job again.
void mark(const fs::path& marker) {
  std::ofstream out(marker, std::ios::out | std::ios::app);
}

class DockerRoutes final : public RouteFamily {
 public:
  explicit DockerRoutes(std::string jobs_dir) : jobs_(std::move(jobs_dir)) {
    if (!jobs_.empty())
      announcer_ = std::jthread([this](std::stop_token stop) { announce(stop); });
  }

  bool handle(const httplib::Request& req, httplib::Response& res) override {
    if (req.method != "POST" || !req.path.starts_with(kPrefix))
      return false;
    const std::string route = req.path.substr(kPrefix.size());
    const ordered_json body = ordered_json::parse(req.body, nullptr, false);
    const std::string job_ref = string_member(body, "jobRef");
    if (route == "ready") {
      {
        // An empty generation pauses announcing again, since the thread tests for a non-empty
        // value on each pass.
        std::lock_guard lock(mutex_);
        native_generation_ = string_member(body, "nativeGeneration");
      }
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (route == "claim") {
      claim(job_ref, string_member(body, "nativeGeneration"), res);
      return true;
    }
    if (route == "append") {
      // The type is tested before the counter is touched, so a negative or fractional number is
      // refused without effect. A refusal is still a 200, with `accepted` false.
      const bool in_order = body.is_object() && body.contains("sequence") &&
                            body["sequence"].is_number_unsigned() &&
                            take_sequence(job_ref, body["sequence"].get<std::uint64_t>());
      set_json(res, 200, ordered_json{{"accepted", in_order}});
      return true;
    }
    if (route == "poll") {
      // This means only that the reference is well formed and a directory is set. A job with no
      // files polls as current and not cancelled.
      const bool known = plain_ref(job_ref) && !jobs_.empty();
      const bool withdrawn = known && present(jobs_ / (job_ref + ".withdrawn"));
      const bool stale = known && present(jobs_ / (job_ref + ".stale"));
      set_json(res, 200, ordered_json{{"cancel", withdrawn}, {"current", !stale}});
      return true;
    }
    if (route == "complete" || route == "complete-cleanup") {
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (route == "claim-cleanup") {
      auto grant = stored_grant(job_ref);
      if (!grant) {
        set_error(res, 404, "not_found", "The Docker preview job was not found.");
        return true;
      }
      set_json(res, 200,
               ordered_json{{"jobRef", (*grant)["jobRef"]},
                            {"projectId", (*grant)["projectId"]},
                            {"previewId", (*grant)["previewId"]}});
      return true;
    }
    return false;
  }

 private:
  std::optional<ordered_json> stored_grant(const std::string& job_ref) const {
    if (jobs_.empty() || !plain_ref(job_ref))
      return std::nullopt;
    auto grant = read_json_file(jobs_ / (job_ref + ".json"));
    if (!grant || !grant->is_object())
      return std::nullopt;
    return grant;
  }

  void claim(const std::string& job_ref, const std::string& native, httplib::Response& res) {
    auto grant = stored_grant(job_ref);
    if (!grant) {
      set_error(res, 404, "not_found", "The Docker preview job was not found.");
      return;
    }
    // Fills in the reply's copy only. The file is left as it was, so a later claim gets its own
    // generation.
    if (!grant->contains("nativeGeneration") || (*grant)["nativeGeneration"].is_null())
      (*grant)["nativeGeneration"] = native;
    set_json(res, 200, *grant);
  }

  bool take_sequence(const std::string& job_ref, std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    // A new job starts at 0, so its first accepted number is 1. After that, a repeated 1 or an
    // early 3 is refused and 2 is still the one expected.
    std::uint64_t& last = sequences_[job_ref];
    if (sequence != last + 1)
      return false;
    last = sequence;
    return true;
  }

  // Jobs are announced to a launch that has said it is ready, once each across launches.
  void announce(std::stop_token stop) {
    while (!stop.stop_requested()) {
      bool ready = false;
      {
        // The lock covers just this read, so requests do not wait while the directory is scanned.
        std::lock_guard lock(mutex_);
        ready = !native_generation_.empty();
      }
      if (ready)
        announce_new();
      // A stop is noticed between passes, so destroying the object can wait for a scan and this
      // pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void announce_new() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(jobs_, ec)) {
      const fs::path path = entry.path();
      const std::string job_ref = path.stem().string();
      if (!plain_ref(job_ref))
        continue;
      if (path.extension() == ".json" && !present(jobs_ / (job_ref + ".announced"))) {
        auto grant = stored_grant(job_ref);
        // No marker is left for an unreadable grant, so the job is tried again on the next pass.
        if (!grant)
          continue;
        // Marking comes before writing: if the process ends between the two, the announcement is
        // lost rather than repeated.
        mark(jobs_ / (job_ref + ".announced"));
        write_stdout_line(ordered_json{{"type", "project.preview.docker_requested"},
                                       {"jobRef", job_ref},
                                       {"projectId", (*grant)["projectId"]},
                                       {"previewId", (*grant)["previewId"]}}
                              .dump());
      }
      // The project id comes from the grant, so the `.json` file must still be there when cleanup
      // is asked for.
      if (path.extension() == ".cleanup" && !present(jobs_ / (job_ref + ".cleanup-announced"))) {
        auto grant = stored_grant(job_ref);
        if (!grant)
          continue;
        mark(jobs_ / (job_ref + ".cleanup-announced"));
        write_stdout_line(ordered_json{{"type", "project.preview.docker_cleanup_requested"},
                                       {"jobRef", job_ref},
                                       {"projectId", (*grant)["projectId"]}}
                              .dump());
      }
    }
  }

  fs::path jobs_;
  std::mutex mutex_;
  std::string native_generation_;
  std::map<std::string, std::uint64_t> sequences_;
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the mutex and the other members that the thread uses still exist.
  std::jthread announcer_;
};

}  // namespace

std::unique_ptr<RouteFamily> docker_routes(std::string jobs_dir) {
  return std::make_unique<DockerRoutes>(std::move(jobs_dir));
}

}  // namespace caldermoss::dev_sidecar
