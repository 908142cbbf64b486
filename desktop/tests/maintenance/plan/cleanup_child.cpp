// Runs one cleanup on the profile of a throw-away home, ending itself with SIGKILL at the step
// named by its third argument (counted from 1, over the run's own steps and its retirements'; 0
// runs to the end and prints how many steps there were).
//
//   maintenance-cleanup-child <home> <action> <step>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "maintenance/plan/plan.hpp"
#include "maintenance/retirement/retirement.hpp"

namespace {

namespace fs = std::filesystem;
namespace maintenance = caldermoss::maintenance;

long g_stop_at = 0;
long g_steps = 0;

void step(std::string_view) {
  if (++g_steps == g_stop_at)
    std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  const std::string home = argv[1];
  const auto action = maintenance::read_action(caldermoss::json::Value(std::string(argv[2])));
  if (!action)
    return 2;
  g_stop_at = std::strtol(argv[3], nullptr, 10);

  maintenance::plan::Environment env;
  env.variable = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME")
      return home;
    return std::nullopt;
  };
  env.executable = fs::path(home) / "install" / "bin" / "app";
  auto profile = maintenance::plan::Profile::current("com.tallowbrink.caldermoss.forvale", env);
  if (!profile) {
    std::cerr << profile.error() << "\n";
    return 1;
  }
  maintenance::plan::set_step_hook(&step);
  maintenance::retirement::set_step_hook(&step);
  if (auto done = profile->clean_from(*action, maintenance::plan::Installation::none()); !done) {
    std::cerr << done.error() << "\n";
    return 1;
  }
  if (g_stop_at == 0)
    std::cout << g_steps << "\n";
  return 0;
}
