#pragma once

// The four commands that manage a project's secrets from the page. They check their arguments,
// hold a native operation of the vault for their whole run (list excepted), and call the project
// secret service. A value never goes back to the page: showing one opens the native secret
// window, and the command only answers `true` once it was closed.
//
// Each body takes its parsed arguments and the services, and answers the JSON result or the
// error text for the page.

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_window/secret_window.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::project_secrets::commands {

using secret_vault_handle::SecretVault;
using service::ProjectSecretService;

// The project a save is for, with the save's place among the project secret changes. The place
// is taken where the call is dispatched, so saves sent back to back are stored in the order the
// page sent them, whatever order their checks end in.
struct SaveTurn {
  SaveTurn(ProjectSecretService& service, std::string project)
      : project_id(std::move(project)), place(service.mutation_lock()) {}
  static std::expected<SaveTurn, std::string> from_call(const command_binding::Call& call,
                                                        std::string_view name);

  std::string project_id;
  service::ChangePlace place;
};

// {"secrets":[...]}
std::expected<json::Value, std::string> list_project_secrets(const ProjectSecretService& service,
                                                             std::string project_id);
// The saved key's record. The value is kept exactly as received, never trimmed; an absent or
// null description alike.
std::expected<json::Value, std::string> save_project_secret(const SecretVault& vault,
                                                            ProjectSecretService& service,
                                                            sidecar::SidecarSupervisor& supervisor,
                                                            SaveTurn turn, std::string key,
                                                            secret::SecretString value,
                                                            std::optional<std::string> description);
// {"secrets":[...]} after the deletion.
std::expected<json::Value, std::string> delete_project_secret(const SecretVault& vault,
                                                              ProjectSecretService& service,
                                                              std::string project_id,
                                                              std::string key);
// `true` once the window was shown and closed.
std::expected<json::Value, std::string> show_project_secret_value(
    const SecretVault& vault, ProjectSecretService& service, sidecar::SidecarSupervisor& supervisor,
    const platform::SecretWindowPresenter& window, std::string project_id, std::string key,
    std::stop_token stop = {});

}  // namespace caldermoss::project_secrets::commands
