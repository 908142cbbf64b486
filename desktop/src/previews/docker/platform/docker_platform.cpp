/*
 * Finds the Docker client, ties it to one local Linux daemon and builds the commands that run
 * against it. DockerDaemon::selected uses chosen variables of the user's environment to settle on
 * an executable, an endpoint and a daemon id, and the result can be stored as JSON and read back.
 * DockerCli::capture later checks that the executable is unchanged and creates a separate client
 * configuration; its commands carry the fixed host and a small isolated environment. text and
 * stream run them in the caller's process slot, and assert_daemon asks again whether the same
 * daemon answers.
 */
#include "previews/docker/platform/docker_platform.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "json/record.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/text.hpp"

namespace caldermoss::previews::docker_platform {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;

namespace {

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

constexpr std::string_view kHostPrefix = "unix:///";
constexpr std::size_t kMaxDaemonId = 200;

// The variables the client may need to find its context and configuration during selection.
// DOCKER_HOST is read here but never handed on.
constexpr std::string_view kSelectionVariables[] = {
    "HOME",   "USERPROFILE", "APPDATA",        "LOCALAPPDATA", "SystemRoot",
    "WINDIR", "PATH",        "DOCKER_CONTEXT", "DOCKER_CONFIG"};

// Unset and not UTF-8 both give nothing; a variable that is set but empty gives an empty string.
std::optional<std::string> text_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// Goes by code points rather than bytes, so white space that takes several bytes in UTF-8 is found
// as well.
bool has_white_space(std::string_view bytes) {
  while (!bytes.empty()) {
    auto decoded = text::decode_first(bytes);
    if (!decoded)
      return false;  // not UTF-8: no white space of ours in it
    if (text::is_white_space(decoded->code_point))
      return true;
    bytes.remove_prefix(decoded->length);
  }
  return false;
}

Command selection_command(const fs::path& executable,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          std::initializer_list<std::string_view> args) {
  Command command(executable);
  for (const auto& [name, value] : environment)
    command.env(name, value);
  command.args(args);
  // A fixed directory keeps the client's relative lookups independent of where this program was
  // started.
  command.current_dir("/");
  return command;
}

}  // namespace

// The order is the preference, since first_executable stops at the first match. A home that is
// null, empty or relative adds nothing, leaving four candidates instead of six; a relative one
// would otherwise be resolved against the current directory.
std::vector<fs::path> executable_candidates(const char* home) {
  std::optional<fs::path> home_path;
  if (home != nullptr && *home != '\0' && fs::path(home).is_absolute())
    home_path = fs::path(home);
  std::vector<fs::path> candidates = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                      "/usr/bin/docker"};
  if (home_path)
    candidates.push_back(*home_path / ".docker/bin/docker");
  candidates.emplace_back("/Applications/Docker.app/Contents/Resources/bin/docker");
  if (home_path)
    candidates.push_back(*home_path / "Applications/Docker.app/Contents/Resources/bin/docker");
  return candidates;
}

// Returns the resolved path, not the candidate: for a link in /usr/local/bin it is the link's
// target, and plugins derives a directory from where that target lies. Candidates that are
// missing, are not regular files or have no execute bit are passed over.
std::expected<fs::path, SourceFault> first_executable(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    auto canonical = file_access::canonicalize(candidate);
    if (!canonical)
      continue;
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0)
      continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return *canonical;
  }
  return fault(Kind::DependencyUnavailable);
}

std::expected<fs::path, SourceFault> executable() {
#ifdef CALDERMOSS_DOCKER_TEST_OVERRIDE
  // A non-empty override is the sole candidate. When it does not resolve to an executable the call
  // fails instead of falling back to the usual places.
  if (const char* override_path = std::getenv(std::string(kExecutableOverrideVariable).c_str());
      override_path != nullptr && *override_path != '\0') {
    return first_executable({fs::path(override_path)});
  }
#endif
  return first_executable(executable_candidates(std::getenv("HOME")));
}

std::vector<fs::path> plugins(const fs::path& executable) {
  std::vector<fs::path> candidates;
  const fs::path parent = executable.parent_path();
  // For /Applications/Docker.app/Contents/Resources/bin/docker this adds
  // Contents/Resources/cli-plugins of the same bundle. An executable directly under the root is
  // left out because the root has no directory above it.
  if (!parent.empty() && parent != parent.root_path())
    candidates.push_back(parent.parent_path() / "cli-plugins");
  candidates.emplace_back("/usr/libexec/docker/cli-plugins");
  candidates.emplace_back("/usr/lib/docker/cli-plugins");
  std::vector<fs::path> found;
  for (auto& candidate : candidates) {
    std::error_code ec;
    // The error_code overload does not throw, so a directory that cannot be examined counts as one
    // without the Compose plugin.
    if (!fs::is_regular_file(candidate / "docker-compose", ec))
      continue;
    // These paths end up as strings in config.json, and JSON text has to be valid UTF-8.
    if (!text::is_valid_utf8(candidate.native()))
      continue;
    found.push_back(std::move(candidate));
  }
  return found;
}

// DockerCli::prepared takes the working directory from the first entry, so HOME has to stay in
// front.
std::vector<std::pair<std::string, std::string>> isolated_environment(
    const fs::path& home, const fs::path& docker_config) {
  return {{"HOME", text::lossy_utf8(home.native())},
          {"PATH", std::string(kIsolatedPath)},
          {"DOCKER_CONFIG", text::lossy_utf8(docker_config.native())}};
}

bool valid_host(std::string_view host) {
  // The explicit length 3 is needed because the literal begins with a NUL; without it the view
  // would be empty and no character would be refused.
  return host.size() >= kHostPrefix.size() && host.starts_with(kHostPrefix) &&
         host.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// Splits at the first space: "ABCD linux" gives ABCD, while "ABCD windows" fails, and so does "AB
// CD linux", whose rest is "CD linux". An id of 200 bytes still passes, 201 do not.
std::expected<std::string, SourceFault> linux_daemon(std::string_view answer) {
  const auto space = answer.find(' ');
  if (space == std::string_view::npos)
    return fault(Kind::DependencyUnavailable);
  const auto id = answer.substr(0, space);
  if (id.empty() || id.size() > kMaxDaemonId || has_white_space(id) ||
      answer.substr(space + 1) != "linux")
    return fault(Kind::DependencyUnavailable);
  return std::string(id);
}

namespace {

// The one place where short answers are judged: a non-zero status is DependencyUnavailable, bytes
// that are not UTF-8 are EvidenceIncomplete. Trimming matters to linux_daemon, which compares the
// end of the answer exactly and would refuse a trailing newline.
std::expected<std::string, SourceFault> run_text(GitProcess& slot, Command command,
                                                 const InspectionControl& control) {
  const source_sensitive_process::SensitiveLimits limits{
      .stdout_cap = kTextStdoutCap, .stderr_cap = kTextStderrCap, .time_limit = kTextTimeout};
  CALDERMOSS_TRY(output, source_sensitive_process::run_sensitive_inner(
                             slot, std::move(command), limits, control, std::nullopt));
  // Both buffers wipe themselves when `output` goes.
  if (output.status != 0)
    return fault(Kind::DependencyUnavailable);
  if (!text::is_valid_utf8(output.out()))
    return fault(Kind::EvidenceIncomplete);
  return std::string(text::trim(output.out()));
}

}  // namespace

std::expected<std::string, SourceFault> text(GitProcess& slot, DockerCommand command,
                                             const InspectionControl& control) {
  return run_text(slot, std::move(command.command_), control);
}

// Unlike text, adds no judgement of the status it gets back; the caller has to tell a failed
// Docker command from a successful one.
std::expected<std::int32_t, SourceFault> stream(
    GitProcess& slot, DockerCommand command, const stream_process::StreamLaunch& launch,
    async_runtime::Channel<stream_process::StreamInput>& inputs, const InspectionControl& control,
    const stream_process::StreamProtocol& protocol, const stream_process::StreamSink& sink) {
  return stream_process::run_stream(slot, std::move(command.command_), launch, inputs, control,
                                    protocol, sink);
}

std::expected<DockerDaemon, SourceFault> DockerDaemon::selected(GitProcess& slot,
                                                                const InspectionControl& control) {
  CALDERMOSS_TRY(path, docker_platform::executable());
  // Recorded now so that capture can later tell whether the file at this path was replaced between
  // the selection and its use.
  auto identity = FileIdentity::at(path);
  if (!identity)
    return fault(Kind::SourceChanged);
  if ((identity->mode & 0111) == 0)
    return fault(Kind::DependencyUnavailable);

  std::vector<std::pair<std::string, std::string>> environment;
  // Variables without a usable value are left out rather than passed on as empty.
  for (auto name : kSelectionVariables) {
    if (auto value = text_variable(name))
      environment.emplace_back(std::string(name), std::move(*value));
  }

  std::string host;
  // DOCKER_HOST wins over the context, as it does in Docker's own client. Only without it is the
  // client asked which endpoint its current context names.
  if (auto from_environment = text_variable("DOCKER_HOST")) {
    host = std::move(*from_environment);
  } else {
    CALDERMOSS_TRY_ASSIGN(host, run_text(slot,
                                         selection_command(path, environment,
                                                           {"context", "inspect", "--format",
                                                            "{{.Endpoints.docker.Host}}"}),
                                         control));
  }
  // Checked before `info` runs, so no daemon is contacted through an endpoint that is not a local
  // socket.
  if (!valid_host(host))
    return fault(Kind::PolicyUnavailable);

  // The host is passed explicitly, which makes the id belong to exactly the endpoint stored beside
  // it and not to whatever a context resolves to at that moment.
  CALDERMOSS_TRY(answer,
                 run_text(slot,
                          selection_command(path, environment,
                                            {"--host", host, "info", "--format", kInfoFormat}),
                          control));
  CALDERMOSS_TRY(id, linux_daemon(answer));
  return DockerDaemon{std::move(path), *identity, std::move(host), std::move(id)};
}

namespace {

namespace record = json::record;

struct Executable {
  using type = fs::path;
  static std::expected<fs::path, json::ReadError> read(const json::Value& v,
                                                       std::string_view path = {}) {
    // Accepts any string as a path; the demand for an absolute one is made in from_json.
    CALDERMOSS_TRY(text, json::as_string(v, path));
    return fs::path(std::move(text));
  }
  static void write(const fs::path& executable, json::Value& out) { out = executable.string(); }
};

struct Identity {
  using type = FileIdentity;
  static std::expected<FileIdentity, json::ReadError> read(const json::Value& v,
                                                           std::string_view path = {}) {
    return file_access::file_identity_from_json(v, path);
  }
  static void write(const FileIdentity& identity, json::Value& out) {
    file_access::to_json(out, identity);
  }
};

using D = DockerDaemon;
constexpr auto kDaemon =
    record::fields<D>(record::Options{.array_form = false, .located = true},
                      record::required<Executable>("executable", &D::executable),
                      record::required<Identity>("executableIdentity", &D::executable_identity),
                      record::required<record::Text>("host", &D::host),
                      record::required<record::Text>("daemonId", &D::daemon_id));

}  // namespace

json::Value DockerDaemon::to_json() const {
  return record::write(kDaemon, *this);
}

std::expected<std::string, json::WriteError> DockerDaemon::write() const {
  return json::write(to_json());
}

// Applies the host and id rules of selected once more, so a stored record cannot bring in a value
// that the selection would have refused. Errors name the member at fault below `path`.
std::expected<DockerDaemon, json::ReadError> DockerDaemon::from_json(const json::Value& value,
                                                                     std::string_view path) {
  CALDERMOSS_TRY(daemon, record::Of<kDaemon>::read(value, path));
  if (!daemon.executable.is_absolute())
    return std::unexpected(json::ReadError::invalid(record::member_path(path, "executable"),
                                                    "expected an absolute path"));
  if (!valid_host(daemon.host))
    return std::unexpected(json::ReadError::invalid(record::member_path(path, "host"),
                                                    "expected a Unix socket endpoint"));
  // The suffix lets linux_daemon check the bare id. A stored "AB CD" becomes "AB CD linux", is
  // split after AB and is refused.
  if (!linux_daemon(daemon.daemon_id + " linux"))
    return std::unexpected(
        json::ReadError::invalid(record::member_path(path, "daemonId"), "expected a daemon id"));
  return daemon;
}

std::expected<DockerDaemon, json::ReadError> DockerDaemon::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

std::expected<DockerCli, SourceFault> DockerCli::capture(const SourceDirectory& home,
                                                         const DockerDaemon& daemon) {
  // A file that is gone and one that has changed give the same fault. This is tested before the
  // configuration directory is created, so a refused capture leaves nothing behind in `home`.
  auto identity = FileIdentity::at(daemon.executable);
  if (!identity || *identity != daemon.executable_identity)
    return fault(Kind::SourceChanged);
  if (!valid_host(daemon.host))
    return fault(Kind::SourceChanged);

  namespace owned = file_access::owned_directory;
  CALDERMOSS_TRY(config, owned::create_directory(home, kConfigDirectory));
  json::Value directories = json::Value::array();
  // With DOCKER_CONFIG pointing at the new directory, the client no longer looks for plugins in
  // the user's own configuration; the directories holding Compose must therefore be named here.
  for (const auto& directory : plugins(daemon.executable))
    directories.push_back(directory.string());
  json::Value document = json::Value::object();
  document["cliPluginsExtraDirs"] = std::move(directories);
  auto written = json::write(document);
  if (!written)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_CHECK(owned::write_new(config, "config.json", *written));

  DockerCli cli;
  cli.executable_ = daemon.executable;
  cli.host_ = daemon.host;
  cli.daemon_id_ = daemon.daemon_id;
  cli.environment_ = isolated_environment(home.path(), config.path());
  return cli;
}

DockerCommand DockerCli::command(const std::vector<std::string>& args) const {
  return DockerCommand(prepared(args));
}

Command DockerCli::prepared(const std::vector<std::string>& args) const {
  Command command(executable_);
  for (const auto& [name, value] : environment_)
    command.env(name, value);
  // --host is an option of the client itself and has to stand before the subcommand. Given on the
  // command line, it also takes precedence over any context.
  command.arg("--host").arg(host_);
  for (const auto& arg : args)
    command.arg(arg);
  // HOME is always the first of the three.
  command.current_dir(fs::path(environment_.front().second));
  return command;
}

// The project name and file are options of Compose as a whole, so they precede the subcommand in
// `args`. Compose labels what it creates with this project name, and the ownership check compares
// that label before a resource is removed.
DockerCommand DockerCli::compose(std::string_view owner, const fs::path& file,
                                 const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"compose",           "--ansi", "never",      "--project-name",
                                   project_name(owner), "--file", file.string()};
  full.insert(full.end(), args.begin(), args.end());
  return command(full);
}

std::expected<DockerCommand, SourceFault> DockerCli::compose_up(
    std::string_view owner, const fs::path& file, const std::vector<std::string>& args,
    const ProjectValues& values) const {
  std::vector<std::string> up = {"up"};
  up.insert(up.end(), args.begin(), args.end());
  DockerCommand command = compose(owner, file, up);
  for (const auto& [key, value] : values) {
    // A key without a valid variable name ends the call before any command is handed out, so
    // Compose never starts with part of the values.
    auto name = docker_types::secret_name(key);
    if (!name)
      return fault(Kind::EvidenceIncomplete);
    // Passed through the environment and not as arguments, which would show in process listings.
    // The command gets its own copy, and the caller's values stay as they are.
    command.command_.secret_env(*name, secret::SecretString::copy_of(value.reveal()));
  }
  return command;
}

// The socket path can stay the same while another daemon takes over behind it, so the id is asked
// for afresh and compared with the captured one.
std::expected<void, SourceFault> DockerCli::assert_daemon(GitProcess& slot,
                                                          const InspectionControl& control) const {
  CALDERMOSS_TRY(answer,
                 text(slot, command({"info", "--format", std::string(kInfoFormat)}), control));
  CALDERMOSS_TRY(id, linux_daemon(answer));
  if (id != daemon_id_)
    return fault(Kind::EvidenceIncomplete);
  return {};
}

// Used both to start a project and to recognise its resources: abc becomes cm-abc. With a changed
// prefix, cleanup would refuse resources created under the old one, since their project label no
// longer matches.
std::string project_name(std::string_view owner) {
  return "cm-" + std::string(owner);
}

}  // namespace caldermoss::previews::docker_platform
