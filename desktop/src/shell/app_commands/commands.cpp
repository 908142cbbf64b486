#include "project_secrets/commands/commands.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "shell/app_commands/app_commands.hpp"
#include "project_imports/types/safe_text.hpp"
#include "project_secrets/requirements/requirements.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault_handle/handle.hpp"
#include "secret_window/secret_window.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "sidecar/terminal/terminal_bridge.hpp"
#include "storage/commands/storage_commands.hpp"

namespace caldermoss::app_commands {
namespace {

using project_secrets::service::ProjectSecretService;
using secret_vault_handle::SecretVault;
using sidecar::SidecarSupervisor;
using sidecar::terminal::TerminalBridge;

// A body's text error becomes the page's error value.
Reply reply_of(std::expected<json::Value, std::string> result) {
  if (!result)
    return std::unexpected(json::Value(std::move(result.error())));
  return std::move(*result);
}

Reply get_local_storage_status(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  return storage::get_local_storage_status(**supervisor);
}

Reply get_sidecar_health(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  return (*supervisor)->get_sidecar_health();
}

Reply retry_sidecar_startup(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  auto health = (*supervisor)->retry_sidecar_startup();
  if (!health)
    return call.fail(health.error());
  return std::move(*health);
}

Reply run_local_storage_smoke_check(Call& call) {
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  auto file = storage::run_local_storage_smoke_check(**supervisor);
  if (!file)
    return call.fail(file.error());
  return std::move(*file);
}

Reply prepare_project_import_operation(Call& call) {
  const auto& payload = call.invoke().message.payload;
  auto id = payload.is_raw()
                ? project_imports::types::prepare_project_import_operation(
                      std::as_bytes(std::span(*payload.bytes())))
                : project_imports::types::prepare_project_import_operation(*payload.value());
  if (!id)
    return std::unexpected(json::Value(id.error()));
  return json::Value(*id);
}

// ---- terminal sessions ----

template <auto Body>
Reply terminal_command(Call& call) {
  auto bridge = call.state<TerminalBridge>("terminal");
  if (!bridge)
    return call.fail(bridge.error());
  return reply_of(Body(**bridge, call.invoke()));
}

// ---- project secrets ----

Reply list_project_secrets(Call& call) {
  auto project_id = call.arg<std::string>("projectId");
  if (!project_id)
    return call.fail(project_id.error());
  auto service = call.state<ProjectSecretService>("service");
  if (!service)
    return call.fail(service.error());
  return reply_of(project_secrets::commands::list_project_secrets(**service, *project_id));
}

Reply save_project_secret(Call& call) {
  auto project_id = call.arg<std::string>("projectId");
  if (!project_id)
    return call.fail(project_id.error());
  auto key = call.arg<std::string>("key");
  if (!key)
    return call.fail(key.error());
  auto value = call.arg<std::string>("value");
  if (!value)
    return call.fail(value.error());
  // Taken at once: the copy the argument gave us is zeroed as it moves in.
  auto secret = secret::SecretString::take(*value);
  auto description = call.arg<std::optional<std::string>>("description");
  if (!description)
    return call.fail(description.error());
  auto vault = call.state<SecretVault>("vault");
  if (!vault)
    return call.fail(vault.error());
  auto service = call.state<ProjectSecretService>("service");
  if (!service)
    return call.fail(service.error());
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  return reply_of(project_secrets::commands::save_project_secret(
      **vault, **service, **supervisor,
      {std::move(*project_id), std::move(*key), std::move(secret), std::move(*description)}));
}

Reply delete_project_secret(Call& call) {
  auto project_id = call.arg<std::string>("projectId");
  if (!project_id)
    return call.fail(project_id.error());
  auto key = call.arg<std::string>("key");
  if (!key)
    return call.fail(key.error());
  auto vault = call.state<SecretVault>("vault");
  if (!vault)
    return call.fail(vault.error());
  auto service = call.state<ProjectSecretService>("service");
  if (!service)
    return call.fail(service.error());
  return reply_of(project_secrets::commands::delete_project_secret(
      **vault, **service, std::move(*project_id), std::move(*key)));
}

Reply show_project_secret_value(Call& call) {
  auto project_id = call.arg<std::string>("projectId");
  if (!project_id)
    return call.fail(project_id.error());
  auto key = call.arg<std::string>("key");
  if (!key)
    return call.fail(key.error());
  auto vault = call.state<SecretVault>("vault");
  if (!vault)
    return call.fail(vault.error());
  auto service = call.state<ProjectSecretService>("service");
  if (!service)
    return call.fail(service.error());
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  auto window = call.state<platform::SecretWindowPresenter>("window");
  if (!window)
    return call.fail(window.error());
  return reply_of(project_secrets::commands::show_project_secret_value(
      **vault, **service, **supervisor, **window, std::move(*project_id), std::move(*key),
      call.stop_token()));
}

Reply get_project_environment_requirements(Call& call) {
  auto project_id = call.arg<std::string>("projectId");
  if (!project_id)
    return call.fail(project_id.error());
  auto supervisor = call.state<SidecarSupervisor>("supervisor");
  if (!supervisor)
    return call.fail(supervisor.error());
  auto vault = call.state<SecretVault>("vault");
  if (!vault)
    return call.fail(vault.error());
  return reply_of(project_secrets::requirements::get_project_environment_requirements(
      **supervisor, **vault, std::move(*project_id)));
}

// One line per built command, sorted by name.
constexpr std::array kCommands{
    Binding{"delete_project_secret", Shape::asynchronous, &delete_project_secret},
    Binding{"get_local_storage_status", Shape::asynchronous, &get_local_storage_status},
    Binding{"get_project_environment_requirements", Shape::asynchronous,
            &get_project_environment_requirements},
    Binding{"get_sidecar_health", Shape::asynchronous, &get_sidecar_health},
    Binding{"get_terminal_status", Shape::asynchronous,
            &terminal_command<&sidecar::terminal::get_terminal_status_command>},
    Binding{"list_project_secrets", Shape::asynchronous, &list_project_secrets},
    Binding{"prepare_project_import_operation", Shape::synchronous,
            &prepare_project_import_operation},
    Binding{"resize_terminal_session", Shape::asynchronous,
            &terminal_command<&sidecar::terminal::resize_terminal_session_command>},
    Binding{"retry_sidecar_startup", Shape::asynchronous, &retry_sidecar_startup},
    Binding{"run_local_storage_smoke_check", Shape::asynchronous, &run_local_storage_smoke_check},
    Binding{"save_project_secret", Shape::asynchronous, &save_project_secret},
    Binding{"show_project_secret_value", Shape::asynchronous, &show_project_secret_value},
    Binding{"start_terminal_session", Shape::asynchronous,
            &terminal_command<&sidecar::terminal::start_terminal_session_command>},
    Binding{"stop_terminal_session", Shape::asynchronous,
            &terminal_command<&sidecar::terminal::stop_terminal_session_command>},
    Binding{"write_terminal_input", Shape::asynchronous,
            &terminal_command<&sidecar::terminal::write_terminal_input_command>},
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    if (!(kCommands[i - 1].name.value < kCommands[i].name.value))
      return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "keep the command table sorted, one line per command");
static_assert(std::ranges::all_of(kCommands, [](const Binding& b) {
  return generated_context::is_command_name(b.name.value);
}));

}  // namespace

std::span<const Binding> commands() {
  return kCommands;
}

}  // namespace caldermoss::app_commands
