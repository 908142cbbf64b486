#pragma once

// The Docker client and daemon a preview job runs against. The daemon is selected once per job,
// in the application; the owner child and the recovery turn the selection back into a command
// line that checks the client file and the host again and runs every command against exactly
// that daemon, with an environment of three variables and bounded output.
//
//   auto daemon = DockerDaemon::selected(slot, control);        // in the application
//   auto cli = DockerCli::capture(private_home, *daemon);        // owner child or recovery
//   auto id = text(slot, cli->command({"network", "ls", ...}), control);
//
// Only `compose_up` puts project values into a command's environment. A prepared command can be
// looked at and run (`text`, `stream`) but not changed, so no other command can be given them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_access/directory.hpp"
#include "file_access/identity.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/command.hpp"
#include "source_git_process/source_git_process.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::previews::docker_platform {

using file_access::FileIdentity;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::Command;
using source_git_process::GitProcess;

// Test builds only: when set, the one client file considered, in place of the usual places.
inline constexpr std::string_view kExecutableOverrideVariable = "CALDERMOSS_TEST_DOCKER_EXECUTABLE";
inline constexpr std::string_view kIsolatedPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";
inline constexpr std::string_view kInfoFormat = "{{.ID}} {{.OSType}}";
inline constexpr std::string_view kConfigDirectory = "docker-config";

// Captured commands: at most this much output, and this long.
inline constexpr std::uint64_t kTextStdoutCap = 1048576;
inline constexpr std::uint64_t kTextStderrCap = 65536;
inline constexpr std::chrono::seconds kTextTimeout{20};

// Where the client is looked for, in order. `home` is HOME when it is set and absolute.
std::vector<std::filesystem::path> executable_candidates(const char* home);
// The canonical path of the first candidate that is a regular file with an execute bit (links
// followed); DependencyUnavailable when there is none.
std::expected<std::filesystem::path, SourceFault> first_executable(
    const std::vector<std::filesystem::path>& candidates);
// The same over this process's candidates.
std::expected<std::filesystem::path, SourceFault> executable();

// The directories holding a `docker-compose` plug-in, in search order. Directories whose path is
// not UTF-8 cannot be named in the client configuration and are left out.
std::vector<std::filesystem::path> plugins(const std::filesystem::path& executable);

// HOME, PATH and DOCKER_CONFIG, in that order.
std::vector<std::pair<std::string, std::string>> isolated_environment(
    const std::filesystem::path& home, const std::filesystem::path& docker_config);

// A daemon endpoint we accept: a Unix socket ("unix:///..."), no NUL, LF or CR.
bool valid_host(std::string_view host);

// The id of "<id> linux": 1 to 200 bytes without white space, one space, "linux".
std::expected<std::string, SourceFault> linux_daemon(std::string_view answer);

namespace stream_process = source_stream_process;

class DockerCommand;

// Runs the command for its standard output, trimmed: 1 MiB, 64 KiB of errors and 20 s at most.
// A non-zero exit is DependencyUnavailable, output that is not UTF-8 EvidenceIncomplete; the
// runner's own faults come back unchanged.
std::expected<std::string, SourceFault> text(GitProcess& slot, DockerCommand command,
                                             const InspectionControl& control);

// Runs the command with its output streamed, masked, to `sink` (the streamed runner of guarded
// programs): its raw wait status or the runner's fault.
std::expected<std::int32_t, SourceFault> stream(
    GitProcess& slot, DockerCommand command, const stream_process::StreamLaunch& launch,
    async_runtime::Channel<stream_process::StreamInput>& inputs, const InspectionControl& control,
    const stream_process::StreamProtocol& protocol, const stream_process::StreamSink& sink);

// A Docker command as the command line prepared it.
class DockerCommand {
 public:
  DockerCommand(DockerCommand&&) noexcept = default;
  DockerCommand& operator=(DockerCommand&&) noexcept = default;

  const std::filesystem::path& program() const { return command_.program(); }
  const std::vector<std::string>& args() const { return command_.args(); }
  const std::optional<std::filesystem::path>& current_dir() const { return command_.current_dir(); }
  std::vector<std::string> env_names() const { return command_.env_names(); }
  bool has_env(std::string_view name) const { return command_.has_env(name); }
  // Plain variables only: a project value is never readable here.
  std::optional<std::string> env_value(std::string_view name) const {
    return command_.env_value(name);
  }

 private:
  friend class DockerCli;
  friend std::expected<std::string, SourceFault> text(GitProcess&, DockerCommand,
                                                      const InspectionControl&);
  friend std::expected<std::int32_t, SourceFault> stream(
      GitProcess&, DockerCommand, const stream_process::StreamLaunch&,
      async_runtime::Channel<stream_process::StreamInput>&, const InspectionControl&,
      const stream_process::StreamProtocol&, const stream_process::StreamSink&);
  explicit DockerCommand(Command command) : command_(std::move(command)) {}

  Command command_;
};

struct DockerDaemon {
  std::filesystem::path executable;  // canonical
  FileIdentity executable_identity;  // taken without following links
  std::string host;
  std::string daemon_id;

  // Finds the client, the host (DOCKER_HOST, else the client's current context) and asks the
  // daemon at that host for its id. Endpoints other than Unix sockets are refused.
  static std::expected<DockerDaemon, SourceFault> selected(GitProcess& slot,
                                                           const InspectionControl& control);

  // {"executable","executableIdentity","host","daemonId"}; the reader refuses unknown, repeated
  // and missing members, a relative executable, a host that is no Unix socket and a malformed id.
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
  static std::expected<DockerDaemon, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  static std::expected<DockerDaemon, json::ReadError> read(std::string_view text);

  friend bool operator==(const DockerDaemon&, const DockerDaemon&) = default;
};

// Project values for `compose up`, by their key names. Zeroed when released.
using ProjectValues = std::map<std::string, secret::SecretString>;

class DockerCli {
 public:
  // Checks that the client file and the host are still the selected ones, and prepares `home`
  // (a private directory of the caller, which becomes the commands' HOME and working directory)
  // with the client configuration naming the plug-in directories.
  static std::expected<DockerCli, SourceFault> capture(const SourceDirectory& home,
                                                       const DockerDaemon& daemon);

  const std::filesystem::path& executable() const { return executable_; }
  const std::string& host() const { return host_; }
  const std::string& daemon_id() const { return daemon_id_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const {
    return environment_;
  }

  // The client with "--host <host>" and `args`.
  DockerCommand command(const std::vector<std::string>& args) const;
  // "compose --ansi never --project-name cm-<owner> --file <file>" and one to five arguments.
  DockerCommand compose(std::string_view owner, const std::filesystem::path& file,
                        const std::vector<std::string>& args) const;
  // `compose up` with its options, carrying each project value under the variable that the
  // Compose file names for its key (so a key can never replace HOME, PATH or the client
  // configuration). EvidenceIncomplete when a name cannot be made.
  std::expected<DockerCommand, SourceFault> compose_up(std::string_view owner,
                                                       const std::filesystem::path& file,
                                                       const std::vector<std::string>& args,
                                                       const ProjectValues& values) const;

  // The daemon at the host still has the recorded id: EvidenceIncomplete when it has another.
  std::expected<void, SourceFault> assert_daemon(GitProcess& slot,
                                                 const InspectionControl& control) const;

 private:
  DockerCli() = default;
  Command prepared(const std::vector<std::string>& args) const;

  std::filesystem::path executable_;
  std::string host_;
  std::string daemon_id_;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// "cm-" and the owner id.
std::string project_name(std::string_view owner);

}  // namespace caldermoss::previews::docker_platform
