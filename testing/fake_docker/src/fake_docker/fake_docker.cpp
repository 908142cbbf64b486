/*
 * Simulates a Docker daemon for tests as a directory of files, which the object writes and reads
 * while separate client processes answer the calls. The constructor must lay out that directory
 * first, since every later method finds its files through the paths set there. Seeding methods
 * edit the shared state through update_state, daemon settings go to daemon.json through
 * change_daemon, and scripted rules go to script.json. What the clients did comes back through
 * calls.jsonl and the "running" directory, and the destructor uses the latter to end leftover
 * processes.
 */
#include "fake_docker/fake_docker.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_docker/state.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::fake_docker {

namespace fs = std::filesystem;
using nlohmann::json;

// Compares names only, so a variable set to an empty value still counts as present.
bool Call::has_env(const std::string& name) const {
  for (const auto& [key, value] : env) {
    if (key == name)
      return true;
  }
  return false;
}

std::vector<std::string> Call::command() const {
  std::size_t start = 0;
  if (args.size() >= 2 && args[0] == "--host")
    start = 2;
  return {args.begin() + static_cast<std::ptrdiff_t>(start), args.end()};
}

namespace {

// Builds the script beside its target and renames it into place, so `path` never holds a
// half-written client. The new file is also what gives replace_executable its changed identity.
void write_client(const fs::path& path, const fs::path& state) {
  fs::path temporary = path;
  temporary += ".new";
  {
    // The block closes the stream, so the text is flushed before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // `exec` keeps the process id the caller started, so a signal sent to it reaches the program
    // and not a waiting shell. The quoted "$@" keeps an argument with spaces as one word.
    out << "#!/bin/sh\n"
        << kStateVariable << "='" << state.string() << "' exec '" << CALDERMOSS_FAKE_DOCKER_PROGRAM
        << "' \"$@\"\n";
    if (!out)
      throw std::runtime_error("cannot write the fake docker client");
  }
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::rename(temporary, path);
}

}  // namespace

FakeDocker::FakeDocker(fs::path root, std::string daemon_id) : root_(std::move(root)) {
  state_ = root_ / "state";
  executable_ = root_ / "bin" / "docker";
  fs::create_directories(state_);
  fs::create_directories(executable_.parent_path());
  host_ = "unix://" + (state_ / "docker.sock").string();
  write_json(state_ / "daemon.json", {{"ID", daemon_id},
                                      {"OSType", "linux"},
                                      {"host", host_},
                                      {"running", true},
                                      {"registry", json::object()}});
  // An empty array holds no rules, so no call has a scripted answer yet.
  write_json(state_ / "script.json", json::array());
  // Made with the state, so that a user the test gives the state to can take the lock that the
  // test's own reads would otherwise make as theirs.
  std::ofstream(state_ / "state.lock", std::ios::binary | std::ios::app).close();
  write_client(executable_, state_);
}

std::vector<std::pair<std::string, std::string>> FakeDocker::environment() const {
  return {{kExecutableVariable, executable_.string()}, {"DOCKER_HOST", host_}};
}

// Replaces values already set, so the last instance exported is the one this process uses.
void FakeDocker::export_environment() const {
  for (const auto& [name, value] : environment())
    ::setenv(name.c_str(), value.c_str(), 1);
}

// Replaces the whole script; to keep earlier rules, pass them again.
void FakeDocker::script(const json& rules) const {
  write_json(state_ / "script.json", rules);
}

namespace {

bool zombie(pid_t pid) {
  const std::string text =
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one to find. In "12 (a) b) Z 1" the state letter is two characters after it. Text
  // without any ")" counts as an ended process.
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

}  // namespace

std::vector<pid_t> FakeDocker::running() const {
  std::error_code ec;
  std::vector<pid_t> found;
  // With the error code, a missing directory gives an empty result instead of an exception.
  for (fs::directory_iterator it(state_ / "running", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skips names that are not plain numbers, which std::stol would reject or cut short.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::ifstream in(it->path(), std::ios::binary);
    std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the very process that listed itself, not a later one given its id.
    if (!started.empty() && process_start(pid) == started && !zombie(pid))
      found.push_back(pid);
  }
  return found;
}

FakeDocker::~FakeDocker() {
  std::vector<pid_t> ended;
  for (const pid_t pid : running()) {
    // A process that has already gone makes kill fail, and is not waited for.
    if (::kill(pid, SIGKILL) == 0)
      ended.push_back(pid);
  }
  // Not our children, so not ours to reap: wait until they are gone or only their zombie is left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // All processes share one deadline, so the total wait is about five seconds, not five for each.
  for (const pid_t pid : ended) {
    while (std::chrono::steady_clock::now() < until) {
      // A test that adopts orphans (a subreaper) reaps its own; for anyone else this does nothing.
      if (::waitpid(pid, nullptr, WNOHANG) == pid || zombie(pid))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Reads, edits and writes back the whole object, so members that `body` leaves alone survive.
void FakeDocker::change_daemon(const std::function<void(json&)>& body) const {
  json daemon = read_json(state_ / "daemon.json", json::object());
  body(daemon);
  write_json(state_ / "daemon.json", daemon);
}

void FakeDocker::set_daemon(const std::string& id, const std::string& os_type) const {
  change_daemon([&](json& daemon) {
    daemon["ID"] = id;
    daemon["OSType"] = os_type;
  });
}

void FakeDocker::set_running(bool running) const {
  change_daemon([&](json& daemon) { daemon["running"] = running; });
}

// Replaces an earlier entry for the same `ref`. Only daemon.json changes, so the image is not yet
// among images().
void FakeDocker::set_registry_image(const std::string& ref, const json& config) const {
  change_daemon([&](json& daemon) { daemon["registry"][ref] = config; });
}

void FakeDocker::replace_executable() const {
  write_client(executable_, state_);
}

// The stored name gets a leading slash, as Docker reports it: "db" becomes "/db". Names are not
// checked for duplicates.
std::string FakeDocker::add_container(const std::string& name, const json& labels,
                                      bool running) const {
  std::string id = new_id();
  update_state(state_, [&](json& state) {
    state["containers"].push_back(
        {{"Id", id},
         {"Name", "/" + name},
         {"Config", {{"Image", "seeded"}, {"Labels", labels}}},
         {"State",
          {{"Running", running}, {"Status", running ? "running" : "exited"}, {"ExitCode", 0}}},
         {"NetworkSettings", {{"Networks", json::object()}}}});
  });
  return id;
}

std::string FakeDocker::add_network(const std::string& name, const json& labels) const {
  std::string id = new_id();
  update_state(state_, [&](json& state) {
    state["networks"].push_back(
        {{"Id", id}, {"Name", name}, {"Driver", "bridge"}, {"Labels", labels}});
  });
  return id;
}

std::string FakeDocker::add_image(const std::string& ref, const json& config) const {
  std::string id = "sha256:" + new_id();
  json full = {{"Volumes", nullptr}, {"Healthcheck", nullptr}, {"Labels", json::object()}};
  // The default argument is a null value, which leaves the defaults as they are. Given members
  // replace theirs whole: {"Labels": {"a": "b"}} keeps the null "Volumes" and "Healthcheck".
  if (config.is_object()) {
    for (const auto& [key, value] : config.items())
      full[key] = value;
  }
  update_state(state_, [&](json& state) {
    state["images"].push_back({{"Id", id}, {"RepoTags", json::array({ref})}, {"Config", full}});
  });
  return id;
}

// Returns a snapshot: editing it does not change the daemon, and later changes need a new call.
json FakeDocker::containers() const {
  return read_state(state_)["containers"];
}
json FakeDocker::networks() const {
  return read_state(state_)["networks"];
}
json FakeDocker::images() const {
  return read_state(state_)["images"];
}

std::vector<Call> FakeDocker::calls() const {
  std::vector<Call> calls;
  std::ifstream in(state_ / "calls.jsonl", std::ios::binary);
  const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A line without its end is a call still being recorded: it is read once it is whole.
  for (std::size_t at = 0, end = 0; (end = lines.find('\n', at)) != std::string::npos;
       at = end + 1) {
    if (end == at)
      continue;
    // A complete line that is not valid JSON throws, instead of being dropped unnoticed.
    auto value = json::parse(lines.substr(at, end - at));
    Call call;
    call.args = value["args"].get<std::vector<std::string>>();
    // A JSON object iterates in key order, which is what keeps `env` sorted by name.
    for (const auto& [name, text] : value["env"].items())
      call.env.emplace_back(name, text.get<std::string>());
    call.cwd = value.value("cwd", "");
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<Call> FakeDocker::calls(const std::vector<std::string>& prefix) const {
  std::vector<Call> matching;
  for (auto& call : calls()) {
    auto words = call.command();
    // Whole words are compared, so {"compose"} matches "compose up", and an empty prefix matches
    // every call. The size check must come first, because std::equal would read past the end of a
    // shorter command.
    if (words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin()))
      matching.push_back(std::move(call));
  }
  return matching;
}

// An owner "ab" gives the project "cm-ab".
json owner_labels(const std::string& owner, const std::string& configuration_digest) {
  return {{"com.caldermoss.preview.owner", owner},
          {"com.caldermoss.preview.configuration", configuration_digest},
          {"com.docker.compose.project", "cm-" + owner}};
}

}  // namespace caldermoss::fake_docker
