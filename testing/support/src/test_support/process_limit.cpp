#include "test_support/process_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace caldermoss::test_support {

ChildReport as_a_user_at_its_process_limit(
    const std::function<std::string(const std::function<void()>&)>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {"", "no pipe"};
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"", "no child"};
  }
  if (child == 0) {
    ::close(out[0]);
    ::alarm(60);  // whatever happens, it does not outlive the test
    std::string said;
    if (::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0) {
      said = "S needs to become another user (uid 4242) to meet a process limit";
    } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      // Set after the change of user, which clears it.
      said = "Fthe child could not follow the test's end";
    } else {
      const auto reach_the_limit = [] {
        const rlimit none{0, 0};
        (void)::setrlimit(RLIMIT_NPROC, &none);
      };
      // What throws here must end here: past it the child would run the rest of the tests.
      try {
        said = "F" + body(reach_the_limit);
      } catch (const std::exception& e) {
        said = std::string("Fthe row threw: ") + e.what();
      } catch (...) {
        said = "Fthe row threw";
      }
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (said.empty())
    return {"", "the child said nothing (status " + std::to_string(status) + ")"};
  if (said[0] == 'S')
    return {said.substr(1), ""};
  return {"", said.substr(1)};
}

void under_process_limit(process::LaunchOptions& options, std::uint64_t limit) {
  const std::string room = std::to_string(limit);
  const auto* program = std::get_if<std::filesystem::path>(&options.executable);
  std::vector<std::string> argv = {"prlimit", "--nproc=" + room + ":" + room, "--",
                                   program != nullptr ? program->string() : options.argv.at(0)};
  argv.insert(argv.end(), std::next(options.argv.begin()), options.argv.end());
  options.argv = std::move(argv);
  options.executable = std::filesystem::path("/usr/bin/prlimit");
  for (auto& entry : options.environment) {
    if (entry.starts_with("ASAN_OPTIONS=")) {
      entry += ":detect_leaks=0";
      return;
    }
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                ":detect_leaks=0");
}

std::string soft_process_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kName = "Max processes";
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with(kName)) {
      std::istringstream words(line.substr(kName.size()));
      std::string soft;
      words >> soft;
      return soft;
    }
  }
  return "";
}

}  // namespace caldermoss::test_support
