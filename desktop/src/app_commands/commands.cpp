/*
 * Binds command names to the functions that answer them, for local storage, the sidecar's health
 * and project imports. Each handler unpacks what it needs from the call, hands the work to another
 * module and turns the result into JSON. commands() exposes the table, whose order and names are
 * checked while compiling.
 */
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app_commands/app_commands.hpp"
#include "project_imports/types/safe_text.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "storage/commands/storage_commands.hpp"

namespace caldermoss::app_commands {
namespace {

using sidecar::SidecarSupervisor;

Reply get_local_storage_status(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  // The state lookup can fail, so it is tested before use. After that the first * opens the
  // expected and the second reaches the supervisor itself.
  if (!supervisor)
    return call.fail(supervisor.error());
  return nlohmann::json(storage::get_local_storage_status(**supervisor));
}

Reply get_sidecar_health(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  return nlohmann::json((*supervisor)->get_sidecar_health());
}

Reply retry_sidecar_startup(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  // Unlike the plain health query, a retry can fail, so there is a second error to pass on.
  auto health = (*supervisor)->retry_sidecar_startup();
  if (!health)
    return call.fail(health.error());
  return nlohmann::json(*health);
}

Reply run_local_storage_smoke_check(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  auto file = storage::run_local_storage_smoke_check(**supervisor);
  if (!file)
    return call.fail(file.error());
  return nlohmann::json(*file);
}

Reply prepare_project_import_operation(Call& call) {
  const auto& payload = call.invoke().message.payload;
  // The payload is either raw bytes or a JSON value, and is_raw() decides which accessor may be
  // dereferenced. This handler needs no supervisor.
  auto id = payload.is_raw()
                ? project_imports::types::prepare_project_import_operation(
                      std::as_bytes(std::span(*payload.bytes())))
                : project_imports::types::prepare_project_import_operation(*payload.value());
  // The error is turned into JSON and returned directly, not through call.fail as in the other
  // handlers.
  if (!id)
    return std::unexpected(nlohmann::json(id.error()));
  return nlohmann::json(*id);
}

// One line per built command, sorted by name.
constexpr std::array kCommands{
    Binding{"get_local_storage_status", Shape::asynchronous, &get_local_storage_status},
    Binding{"get_sidecar_health", Shape::asynchronous, &get_sidecar_health},
    Binding{"prepare_project_import_operation", Shape::synchronous,
            &prepare_project_import_operation},
    Binding{"retry_sidecar_startup", Shape::asynchronous, &retry_sidecar_startup},
    Binding{"run_local_storage_smoke_check", Shape::asynchronous, &run_local_storage_smoke_check},
};

// Comparing neighbours is enough, because the order carries over from pair to pair. The loop
// starts at 1 so that i - 1 exists.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    // The strict less-than also catches a name listed twice, since equal neighbours fail it.
    if (!(kCommands[i - 1].name.value < kCommands[i].name.value))
      return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "keep the command table sorted, one line per command");
// A misspelt or unknown name that is_command_name rejects stops the build.
static_assert(std::ranges::all_of(kCommands, [](const Binding& b) {
  return generated_context::is_command_name(b.name.value);
}));

}  // namespace

// The span points into a table that lives as long as the program, so callers may keep it.
std::span<const Binding> commands() {
  return kCommands;
}

}  // namespace caldermoss::app_commands
