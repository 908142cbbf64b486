#include <algorithm>
#include <vector>

// Requests of the agents for the user.
#include "agent_requests/hitl/bindings.hpp"
#include "agent_requests/hitl/preview_font/bindings.hpp"
#include "agent_requests/hitl/secret_capture/bindings.hpp"
#include "agent_requests/hitl/testing_preview/bindings.hpp"
#include "agent_requests/hitl_provider_link/bindings.hpp"
#include "agent_requests/hitl_recovery/bindings.hpp"
#include "project_imports/commands/bindings.hpp"
#include "project_secrets/commands/bindings.hpp"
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
             sidecar::supervisor_commands::bindings(),
             sidecar::terminal::bindings(),
             storage::bindings(),
             // Requests of the agents for the user.
             agent_requests::hitl::bindings(),
             agent_requests::hitl::preview_font::bindings(),
             agent_requests::hitl::secret_capture::bindings(),
             agent_requests::hitl::testing_preview::bindings(),
             agent_requests::hitl_provider_link::bindings(),
             agent_requests::hitl_recovery::bindings(),
         }) {
      all.insert(all.end(), feature.begin(), feature.end());
    }
    std::ranges::sort(all, {}, [](const Binding& binding) { return binding.name.value; });
    return all;
  }();
  return table;
}

}  // namespace caldermoss::app_commands
