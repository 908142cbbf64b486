#pragma once

// A Docker daemon of a test's own, answered by bin/fake-docker.
//
//   FakeDocker docker(temp.path() / "docker");
//   // in-process: setenv each of docker.environment(); for `app`: add them to its environment
//   ... run the code under test ...
//   EXPECT_TRUE(docker.containers().empty());
//
// The application finds the client through CALDERMOSS_TEST_DOCKER_EXECUTABLE (test builds only)
// and the daemon through DOCKER_HOST. The client is a small script that execs bin/fake-docker
// with the state directory in its environment: the application clears the environment of every
// Docker command, so the state cannot travel any other way, and each test gets a file of its own
// whose identity it can change.
//
// Scripted answers (script.json, set with `script`): an array of rules, the first matching one
// answering a call. Members:
//   "command"   the command words: "compose up", "container rm", "network ls", "pull", "info", ...
//   "arg"       an argument the call must contain (say, a container id)
//   "times"     answers that many matching calls, then lets later rules match
//   "perform"   also does what the command normally does, before the rule's output (default false)
//   "stdout", "stderr"  printed; "${NAME}" is replaced by the call's variable NAME
//   "stdoutHex" bytes printed as they are (for output that is not UTF-8)
//   "exitCode"  the exit status (default 0)
//   "background" a shell command started then with the call's environment, in the call's process
//               group, and not waited for beyond the shell (end it with `&`)
//   "hang"      then waits until a signal ends it
//   "untilFile" then waits until that path exists, and exits
//   "delayMs"   waits that long first
// An attached `compose up` that is not held ends at once, as if its first container exited.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace caldermoss::fake_docker {

inline constexpr const char* kExecutableVariable = "CALDERMOSS_TEST_DOCKER_EXECUTABLE";

// One recorded call of the client.
struct Call {
  std::vector<std::string> args;                         // without the program
  std::vector<std::pair<std::string, std::string>> env;  // sorted by name
  std::string cwd;

  bool has_env(const std::string& name) const;
  // The words after "--host <host>", which every application call begins with.
  std::vector<std::string> command() const;
};

class FakeDocker {
 public:
  // Creates `root` with the state directory and the client script; the daemon is running, has
  // the given id and reports Linux.
  explicit FakeDocker(std::filesystem::path root, std::string daemon_id = "fake-daemon-1");
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;
  // Ends every call of the client that is still running: one held by a rule whose caller was
  // killed would otherwise run on after the test.
  ~FakeDocker();

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& state() const { return state_; }
  // "unix://" and the daemon's socket path in the state directory.
  const std::string& host() const { return host_; }
  // CALDERMOSS_TEST_DOCKER_EXECUTABLE and DOCKER_HOST.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The same, set in this process (for tests that call the modules in-process).
  void export_environment() const;

  void script(const nlohmann::json& rules) const;
  // The daemon restarted under another id, or another operating system.
  void set_daemon(const std::string& id, const std::string& os_type = "linux") const;
  void set_running(bool running) const;
  // What `pull` gives an image (its Config members: "Volumes", "Healthcheck", "Labels").
  void set_registry_image(const std::string& ref, const nlohmann::json& config) const;
  // Writes the client again as a new file: same content, new identity.
  void replace_executable() const;

  // Seeds the daemon directly; each returns the new object's full id.
  std::string add_container(const std::string& name, const nlohmann::json& labels,
                            bool running = true) const;
  std::string add_network(const std::string& name, const nlohmann::json& labels) const;
  std::string add_image(const std::string& ref, const nlohmann::json& config = {}) const;

  // What the daemon holds, in the shape `docker inspect` prints.
  nlohmann::json containers() const;
  nlohmann::json networks() const;
  nlohmann::json images() const;
  std::vector<Call> calls() const;
  // The calls still running: each the very process that listed itself, and not a zombie.
  std::vector<pid_t> running() const;
  // Only the calls whose command() begins with these words.
  std::vector<Call> calls(const std::vector<std::string>& prefix) const;

 private:
  void change_daemon(const std::function<void(nlohmann::json&)>& body) const;

  std::filesystem::path root_;
  std::filesystem::path state_;
  std::filesystem::path executable_;
  std::string host_;
};

// The labels Compose and the preview runtime put on an owned container or network.
nlohmann::json owner_labels(const std::string& owner, const std::string& configuration_digest);

}  // namespace caldermoss::fake_docker
