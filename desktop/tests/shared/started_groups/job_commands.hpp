#pragma once

// What the tests of a job's ending share: a job's command run through the job's recorder, and
// what its ending gave, as a word.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "file_access/private_records.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::started_groups::job_commands {

namespace fs = std::filesystem;
using source_git_process::Command;
using source_git_process::GitProcess;
using namespace std::chrono_literals;

inline Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c"}).arg(script);
  c.env("PATH", "/usr/bin:/bin");
  c.current_dir("/");
  return c;
}

inline process::LaunchOptions launch(Command command) {
  return std::move(command).launch(process::Stdio::null(), process::Stdio::null(),
                                   process::Stdio::null());
}

inline bool running(pid_t pid) {
  const auto now = process_table::read(pid);
  return now && now->live();
}

inline std::string outcome(const std::expected<void, SourceFault>& ended) {
  if (ended)
    return "ended";
  switch (ended.error().kind()) {
    case SourceFault::Kind::EvidenceIncomplete:
      return "evidence_incomplete";
    case SourceFault::Kind::ShutdownUnconfirmed:
      return "shutdown_unconfirmed";
    default:
      return "another fault";
  }
}

inline std::optional<std::string> mark_entry(const fs::path& directory) {
  auto mark = file_access::private_records::read_record<JobMark>(directory, kMarkFile);
  if (!mark)
    return std::nullopt;
  return std::string(kMarkVariable) + "=" + mark->mark;
}

inline std::string comm(pid_t pid) {
  return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm");
}

// " echo $! > file", written whole, for a command of the job.
inline std::string tell(const fs::path& file) {
  return " echo $! >'" + file.string() + ".new' && mv '" + file.string() + ".new' '" +
         file.string() + "'";
}

// A job's command that runs on, marked, and leads its group: `script` then `exec sleep`.
struct LiveJob {
  explicit LiveJob(const fs::path& directory, const std::string& script = "")
      : slot(recorder(directory)) {
    if (!slot.spawn(launch(shell(script + " exec /bin/sleep 300"))))
      return;
    const pid_t pid = slot.child()->pid();
    if (test_support::eventually(
            [&] {
              const auto entry = mark_entry(directory);
              return entry && comm(pid) == "sleep\n" &&
                     process_table::environment_holds(pid, *entry) == true;
            },
            10s))
      leader = pid;
  }
  GitProcess slot;
  pid_t leader = -1;
};

}  // namespace caldermoss::started_groups::job_commands
