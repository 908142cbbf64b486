/*
 * Builds a directory of shell scripts that stand in for git, gh and node, and drives this
 * machine's git to make real repositories. Each of the three scripts appends its arguments and
 * environment to a log of its own before it runs or imitates the program, and the readers parse
 * that log afresh whenever asked. The free functions run /usr/bin/git directly, so their commands
 * appear in no log.
 */
#include "git_fixture/git_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process/process.hpp"

namespace caldermoss::git_fixture {
namespace {

namespace fs = std::filesystem;

constexpr const char* kShapeOnlyCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIBfixtureonly\n-----END CERTIFICATE-----\n";

// Missing parent directories are made first, so callers can name deep paths. The mode is set with
// chmod because a stream creates files under the umask and without execute permission.
void write(const fs::path& path, const std::string& text, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Records the call, then hands over to the real program.
std::string recording_wrapper(const fs::path& log, const std::string& then) {
  // A call with the one argument "status" is logged as CALL, ARG status, one ENV line per
  // variable, END. `$$` is still the script's own process inside the pipeline, so the environment
  // is the one it was started with. tr and sed have absolute paths because the caller's PATH may
  // be anything. The log path stands in single quotes and must not contain one.
  return "#!/bin/sh\n{ echo CALL; for a in \"$@\"; do printf 'ARG %s\\n' \"$a\"; done; "
         "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /bin/sed 's/^/ENV /'; echo END; } >> '" +
         log.string() + "'\n" + then + "\n";
}

// A log that does not exist yet reads as no calls. END matches no branch; a record simply ends
// where the next CALL begins.
std::vector<RecordedCall> read_calls(const fs::path& log) {
  std::vector<RecordedCall> calls;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "CALL") {
      calls.emplace_back();
    } else if (line.rfind("ARG ", 0) == 0 && !calls.empty()) {
      calls.back().args.push_back(line.substr(4));
    } else if (line.rfind("ENV ", 0) == 0 && !calls.empty()) {
      const auto entry = line.substr(4);
      // Only the first '=' separates: "A=b=c" gives A the value "b=c".
      const auto eq = entry.find('=');
      calls.back().environment[entry.substr(0, eq)] =
          eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
  }
  return calls;
}

}  // namespace

RuntimeTree::RuntimeTree(const fs::path& ca_file) {
  // Symbolic links in the temporary path are resolved here, so every path derived from root_ or
  // logs_ is canonical too.
  const auto base = fs::canonical(dir_.path());
  root_ = base / "runtime";
  logs_ = base / "logs";
  // The scripts' `>>` can create a log file but not its directory, so this has to exist before the
  // first call.
  fs::create_directories(logs_);
  fs::create_directories(root_ / "lib");

  // The record is written before the arguments are checked, so a hanging call is logged too.
  // `exec` replaces the shell, so the process the caller started is itself the sleep or the real
  // git, and signals reach it directly.
  write(git(),
        recording_wrapper(logs_ / "git-calls",
                          "for a in \"$@\"; do [ \"$a\" = " + std::string(kHangArgument) +
                              " ] && exec /bin/sleep 300; done\nexec /usr/bin/git \"$@\""),
        0755);
  // Both answer files are read at call time. While they are missing, the first cat prints nothing
  // and `|| echo 1` supplies the exit status.
  write(gh(),
        recording_wrapper(logs_ / "gh-calls", "/bin/cat '" + (logs_ / "gh-stdout").string() +
                                                  "' 2>/dev/null\nexit \"$(/bin/cat '" +
                                                  (logs_ / "gh-status").string() +
                                                  "' 2>/dev/null || echo 1)\""),
        0755);
  write(node(), recording_wrapper(logs_ / "node-calls", "exit 0"), 0755);
  for (const char* helper :
       {"git-pack-objects", "git-index-pack", "git-unpack-objects", "git-remote-https"}) {
    // These pass straight through without recording, so git_calls() lists only runs of the git
    // script itself.
    write(root_ / "source-control/libexec/git-core" / helper,
          std::string("#!/bin/sh\nexec /usr/lib/git-core/") + helper + " \"$@\"\n", 0755);
  }
  std::string certificate = kShapeOnlyCertificate;
  if (!ca_file.empty())
    certificate = test_support::read_file(ca_file);
  write(ca(), certificate, 0644);
  // Nothing of the tree may be writable by others, whatever this process's umask is.
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    // Files already got their exact mode from write(); only directories made along the way still
    // depend on the umask.
    if (entry.is_directory())
      ::chmod(entry.path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
}

// Each answer replaces the one before and holds for all later gh calls. A shell exit status keeps
// eight bits, so `status` has to lie between 0 and 255 to arrive unchanged.
void RuntimeTree::gh_answers(int status, const std::string& stdout_text) const {
  write(logs_ / "gh-stdout", stdout_text, 0644);
  write(logs_ / "gh-status", std::to_string(status) + "\n", 0644);
}

std::vector<RecordedCall> RuntimeTree::git_calls() const {
  return read_calls(logs_ / "git-calls");
}

std::vector<RecordedCall> RuntimeTree::gh_calls() const {
  return read_calls(logs_ / "gh-calls");
}

std::vector<RecordedCall> RuntimeTree::node_calls() const {
  return read_calls(logs_ / "node-calls");
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  process::LaunchOptions o;
  o.executable = fs::path("/usr/bin/git");
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // System and global configuration are switched off so the machine's settings cannot change the
  // result. With names and dates fixed, the same content, message and parent give the same commit
  // id.
  o.environment = {"PATH=/usr/bin:/bin",
                   "HOME=" + dir.string(),
                   "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_CONFIG_GLOBAL=/dev/null",
                   "GIT_AUTHOR_NAME=Fixture",
                   "GIT_AUTHOR_EMAIL=fixture@example.invalid",
                   "GIT_COMMITTER_NAME=Fixture",
                   "GIT_COMMITTER_EMAIL=fixture@example.invalid",
                   "GIT_AUTHOR_DATE=2026-01-02T03:04:05Z",
                   "GIT_COMMITTER_DATE=2026-01-02T03:04:05Z"};
  o.out = process::Stdio::pipe();
  o.err = process::Stdio::pipe();
  auto r = process::run(std::move(o), {.output_cap = 64 << 20});
  // An empty result carries its own error text, while a git that ran and failed is reported by its
  // stderr.
  if (!r || !r->status.success()) {
    std::ostringstream what;
    what << "git";
    for (const auto& a : args)
      what << ' ' << a;
    what << " failed: " << (r ? r->stderr_text : r.error().message);
    throw std::runtime_error(what.str());
  }
  return r->stdout_text;
}

void make_repository(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  git(dir, {"init", "--quiet", "--initial-branch=main", "--template="});
  // Without files the repository has no commit at all, so main is still unborn.
  if (!files.empty())
    commit_files(dir, files, "first");
}

void commit_files(const fs::path& dir, const std::map<std::string, std::string>& files,
                  const std::string& message) {
  for (const auto& [path, text] : files)
    write(dir / path, text, 0644);
  // Everything changed in the working tree is staged, including files a test edited or deleted
  // itself. `--allow-empty` lets a commit of unchanged content succeed, where git would otherwise
  // fail and git() would throw.
  git(dir, {"add", "--all"});
  git(dir, {"commit", "--quiet", "--allow-empty", "-m", message});
}

}  // namespace caldermoss::git_fixture
