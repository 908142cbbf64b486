// guard_crash_helper ROOT STEP BOOT: creates the fixture guard under ROOT as boot BOOT and stops
// itself with SIGKILL right after step STEP (0 = directory made ... 4 = boot stamped).
// Exits 0 when creation finished without reaching the step, 1 on failure.

#include <csignal>
#include <cstdlib>
#include <string>

#include "guard_fixture.hpp"
#include "imports/source/guard/guard_directory.hpp"

namespace source_guard = caldermoss::imports::source_guard;

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  const int stop_after = std::atoi(argv[2]);
  const std::string boot = argv[3];
  auto created = source_guard::GuardDirectory::create(
      argv[1], guard_fixture::binding(), guard_fixture::runtime(),
      [boot]() -> std::expected<std::string, source_guard::SourceFault> { return boot; },
      [stop_after](source_guard::CreateStep step) {
        if (static_cast<int>(step) == stop_after)
          std::raise(SIGKILL);
      });
  return created ? 0 : 1;
}
