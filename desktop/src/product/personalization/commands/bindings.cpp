/*
 * Binds the personalization commands to the names they are called by and hands out the table as a
 * span, which stays valid because the array has static storage.
 */
#include "product/personalization/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/personalization/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::personalization::commands {
namespace {

using command_binding::bind;

// The argument names follow the order of each function's parameters; the supervisor comes first
// there and is not named here.
constexpr std::array kBindings{
    bind<&get_personalization>("get_personalization"),
    bind<&save_personalization>("save_personalization", {"input"}),
    bind<&undo_learned_preference>("undo_learned_preference", {"memoryId", "expectedRevision"}),
    bind<&save_voice_memory_proposal>("save_voice_memory_proposal", {"proposalId", "text"}),
    bind<&remove_voice_memory_proposal>("remove_voice_memory_proposal", {"proposalId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::personalization::commands
