#include <algorithm>
#include <vector>

#include "project_imports/commands/bindings.hpp"
#include "project_secrets/commands/bindings.hpp"
#include "runtime_setup/commands/bindings.hpp"
#include "shell/app_commands/app_commands.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/terminal/bindings.hpp"
#include "storage/commands/bindings.hpp"

namespace caldermoss::app_commands {

std::span<const Binding> commands() {
  static const std::vector<Binding> table = [] {
    std::vector<Binding> all;
    for (std::span<const Binding> feature : {
             project_imports::commands::bindings(),
             project_secrets::commands::bindings(),
             runtime_setup::commands::bindings(),
             sidecar::supervisor_commands::bindings(),
             sidecar::terminal::bindings(),
             storage::bindings(),
         }) {
      all.insert(all.end(), feature.begin(), feature.end());
    }
    std::ranges::sort(all, {}, [](const Binding& binding) { return binding.name.value; });
    return all;
  }();
  return table;
}

}  // namespace caldermoss::app_commands
