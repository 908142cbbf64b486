// Retires both job directories the way an erasing run does, ending itself with SIGKILL at the
// step named by its third argument (counted from 1; 0 runs to the end and prints how many steps
// there were).
//
//   maintenance-retirement-child <data dir> <local data dir> <step>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/files/files.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/retirement/retirement.hpp"
#include "maintenance/tree/tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace maintenance = caldermoss::maintenance;

long g_stop_at = 0;
long g_steps = 0;

void step(std::string_view) {
  if (++g_steps == g_stop_at)
    std::raise(SIGKILL);
}

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  const fs::path data = argv[1];
  const fs::path local = argv[2];
  g_stop_at = std::strtol(argv[3], nullptr, 10);
  maintenance::retirement::set_step_hook(&step);

  std::vector<fs::path> targets;
  auto previews = maintenance::retirement::Ledger::plan(data, data, "preview-native", targets);
  if (!previews)
    return fail(previews.error());
  auto imports =
      maintenance::retirement::Ledger::plan(data, local, "project-imports-native", targets);
  if (!imports)
    return fail(imports.error());
  for (const fs::path& target : targets)
    if (auto checked = maintenance::tree::check(target); !checked)
      return fail(checked.error());

  if (auto marked = maintenance::mark(data, maintenance::kEraseHistoryPendingMarker); !marked)
    return fail(marked.error());
  step("marked");
  if (auto done = std::move(*previews).finish(); !done)
    return fail(done.error());
  if (auto done = std::move(*imports).finish(); !done)
    return fail(done.error());
  if (auto cleared = maintenance::files::remove(data / maintenance::kEraseHistoryPendingMarker);
      !cleared)
    return fail(cleared.error());
  step("cleared");
  if (g_stop_at == 0)
    std::cout << g_steps << "\n";
  return 0;
}
