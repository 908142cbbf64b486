// The application's side of the scope tests, in a process of its own (the GLib state of the
// test program, which serves the stand-in manager, is not a fresh process's):
//   job_scope_app CGROUP UID RECORDS
// enters CGROUP, becomes UID (unless 0), starts two commands of one job recorded in RECORDS,
// says where each runs, ends the job and says how, one "key value" line each (its log too):
//   first <cgroup of the first command>, second <of the second>, self <its own>,
//   record yes|no (whether the job has a cgroup), ended yes|<fault>, gone yes|no

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "parent_death/parent_death.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "shared/started_groups/started_groups.hpp"

namespace {

namespace fs = std::filesystem;
using caldermoss::source_git_process::Command;
using caldermoss::source_git_process::GitProcess;

std::string cgroup_of(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cgroup");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("0::"))
      return line.substr(3);
  }
  return "unknown";
}

caldermoss::process::LaunchOptions sleeper() {
  Command c("/bin/sleep");
  c.arg("300");
  c.env("PATH", "/usr/bin:/bin");
  c.current_dir("/");
  return std::move(c).launch(caldermoss::process::Stdio::null(), caldermoss::process::Stdio::null(),
                             caldermoss::process::Stdio::null());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  const fs::path cgroup = argv[1];
  const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
  const fs::path records = argv[3];
  // The log goes with what it says.
  if (::dup2(1, 2) != 2)
    return 3;
  {
    std::ofstream procs(cgroup / "cgroup.procs");
    procs << "0" << std::flush;
    if (!procs)
      return 3;
  }
  // Started to end with the test's process, which the change of user would undo.
  const caldermoss::parent_death::ParentDeath ending;
  if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                   ::setresuid(uid, uid, uid) != 0))
    return 4;
  ending.again();
  GitProcess first(caldermoss::started_groups::recorder(records));
  GitProcess second(caldermoss::started_groups::recorder(records));
  if (!first.spawn(sleeper()) || !second.spawn(sleeper()))
    return 5;
  std::printf("first %s\n", cgroup_of(std::to_string(first.child()->pid())).c_str());
  std::printf("second %s\n", cgroup_of(std::to_string(second.child()->pid())).c_str());
  std::printf("self %s\n", cgroup_of("self").c_str());
  std::printf("record %s\n",
              fs::exists(records / caldermoss::job_cgroup::kRecordFile) ? "yes" : "no");
  const auto ended = caldermoss::started_groups::end_all(records, std::chrono::seconds(10));
  std::printf("ended %s\n",
              ended
                  ? "yes"
                  : std::string(caldermoss::source_fault::json_name(ended.error().kind())).c_str());
  const bool gone = first.leader_exited().value_or(false) && second.leader_exited().value_or(false);
  std::printf("gone %s\n", gone ? "yes" : "no");
  return 0;
}
