/*
 * Names the six commands of the bundle and skill views and hands them out as one fixed table. The
 * functions themselves live in the view modules; a new command is written there and given a row
 * here.
 */
#include "agents/bundles/commands/bindings.hpp"

#include <array>

#include "agents/bundles/instruction_bundles/instruction_bundles.hpp"
#include "agents/bundles/migration_audit/migration_audit.hpp"
#include "agents/bundles/prompt_renderer/prompt_renderer.hpp"
#include "agents/bundles/run_context_materializer/run_context_materializer.hpp"
#include "agents/bundles/skills/skills.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::agent_bundles::commands {
namespace {

using command_binding::bind;
using namespace instruction_bundles;
using namespace migration_audit;
using namespace prompt_renderer;
using namespace run_context_materializer;
using namespace skills;

// The strings in braces name a command's arguments: the repair has three, while the supervisor
// that the view functions take gets no name. Functions are found through the using-directives
// above, so a name that two modules declare, as they do `kStatusPath`, would be ambiguous here.
constexpr std::array kBindings{
    bind<&get_agent_bundle_migration_audit>("get_agent_bundle_migration_audit"),
    bind<&get_agent_instruction_bundle_status>("get_agent_instruction_bundle_status"),
    bind<&get_agent_prompt_renderer_status>("get_agent_prompt_renderer_status"),
    bind<&get_agent_run_context_materializer_status>("get_agent_run_context_materializer_status"),
    bind<&repair_agent_skill_dependency>("repair_agent_skill_dependency",
                                         {"skillRef", "dependencyId", "approved"}),
    bind<&run_agent_run_context_materializer_smoke_check>(
        "run_agent_run_context_materializer_smoke_check"),
};

}  // namespace

// The span points into `kBindings`, which has static storage, so it stays valid while the program
// runs.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::agent_bundles::commands
