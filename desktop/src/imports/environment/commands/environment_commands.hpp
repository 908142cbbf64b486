#pragma once

// The page's environment commands of an import. Each enters the environment service's gate for
// its whole run, and every view it answers says only what the application can still back.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/workflow_commands/files/bindings.hpp"
#include "json/strict_json.hpp"
#include "secret_window/secret_window.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<imports::environment_native::NativeImportEnvironment> {
  static constexpr std::string_view name = "environment";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::imports::environment_commands {

// {"ok":true,"result":EnvironmentView} or the agent service's refusal; a text otherwise.
std::expected<json::Value, std::string> inspect_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets,
    const source_copy_manager::NativeCopyImports& copies, std::stop_token stop);

// The import's view once the agent service resumed the request after its committed save.
std::expected<json::Value, std::string> resume_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets);

// The import's view once the agent service was told how an interrupted save ended.
std::expected<json::Value, std::string> reconcile_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets);

// `true` once the value was shown in the native value window and the window closed.
std::expected<json::Value, std::string> show_project_import_environment_value(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets,
    const platform::SecretWindowPresenter& window, std::stop_token stop);

// The save of one request for values: {"ok":true,"result":EnvironmentView} once the values are
// committed and the agent service was told, or its refusal; a text otherwise. The typed values
// are read into zeroed buffers and never logged.
std::expected<json::Value, std::string> save_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets);

// Each answers {"ok":true,"result":EnvironmentView} or the agent service's refusal, the view
// being the asked import's; a text otherwise. Request and review wait for the environment
// service to be ready; only reading passes while the application prepares to restart.
std::expected<json::Value, std::string> get_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies);
std::expected<json::Value, std::string> request_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies);
// A review that defers everything lets go of the files it was made from.
std::expected<json::Value, std::string> save_project_import_environment_review(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies);

// Once the agent service has suspended the request, the import's staged values are revoked.
std::expected<json::Value, std::string> suspend_project_import_environment_request(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies);

}  // namespace caldermoss::imports::environment_commands
