// Both ends of a maintenance hand-off, for the tests.
//
//   handoff-child wait <data_dir> <exit_wait_ms>
//     The maintenance child: waits for its receipt on standard input and writes what it got to
//     <data_dir>/result ("action:<name>" or "error:<text>"), exiting 0 or 1.
//   handoff-child parent <data_dir> <action>
//     An application that shut down: starts `wait` as its child, hands it the receipt and exits,
//     printing the child's id.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "maintenance/handoff/handoff.hpp"
#include "named_enum/named_enum.hpp"
#include "process/process.hpp"

using namespace caldermoss;

int wait_mode(const std::filesystem::path& data, int wait_ms) {
  auto action = maintenance::handoff::wait(
      data, maintenance::handoff::parent_at_start(), STDIN_FILENO,
      {std::chrono::milliseconds(wait_ms), std::chrono::milliseconds(10)});
  std::ofstream out(data / "result.tmp");
  if (action)
    out << "action:" << named_enum::to_string(*action);
  else
    out << "error:" << action.error();
  out.close();
  std::filesystem::rename(data / "result.tmp", data / "result");
  return action ? 0 : 1;
}

int parent_mode(const std::filesystem::path& self, const std::filesystem::path& data,
                const std::string& action_name) {
  auto action = named_enum::from_string<maintenance::Action>(action_name);
  if (!action)
    return 2;
  process::LaunchOptions options;
  options.executable = self;
  options.argv = {self.string(), "wait", data.string(), "20000"};
  options.in = process::Stdio::pipe();
  auto child = process::Child::spawn(std::move(options));
  if (!child)
    return 2;
  auto pipe = child->take_stdin();
  const pid_t pid = child->release();
  auto sent = maintenance::handoff::authorize(data, pid, *action, std::move(pipe));
  std::printf("%d\n", static_cast<int>(pid));
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "wait")
    return wait_mode(argv[2], std::stoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "parent")
    return parent_mode(std::filesystem::read_symlink("/proc/self/exe"), argv[2], argv[3]);
  return 2;
}
