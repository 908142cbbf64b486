#pragma once

// The page's preview commands. Each forwards to the agent service, which owns the previews; the
// starts run the start path, the stops first cancel this machine's Docker jobs and pending starts
// of what they stop, and opening checks the address before the browser gets it.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "previews/environment/environment.hpp"
#include "previews/pending/pending.hpp"
#include "previews/start_ownership/start_ownership.hpp"
#include "previews/types/types.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::previews::commands {

// The Docker preview jobs of this machine, as the stops see them: flag for cancellation the
// running jobs of a project's preview (of every preview without an id). Waits for nothing.
class PreviewDockerJobs {
 public:
  virtual ~PreviewDockerJobs() = default;
  virtual void cancel(std::string_view project_id,
                      const std::optional<std::string>& preview_id) = 0;
};

}  // namespace caldermoss::previews::commands

namespace caldermoss::command_binding {
template <>
struct service_parameter<previews::start_ownership::PreviewStartOwnership> {
  static constexpr std::string_view name = "starts";
};
template <>
struct service_parameter<previews::commands::PreviewDockerJobs> {
  static constexpr std::string_view name = "dockerJobs";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::previews::commands {

inline constexpr std::string_view kConfirmCleanupText = "Choose a Preview to confirm cleanup.";
inline constexpr std::string_view kOpenFailedText =
    "Could not open preview in your default browser.";
inline constexpr std::string_view kRecordMismatchText =
    "Preview record did not match the requested preview.";
inline constexpr std::string_view kUrlUnavailableText = "Preview URL is unavailable.";
inline constexpr std::string_view kNotLocalUrlText =
    "Preview URL must be a registered local preview URL.";
inline constexpr std::string_view kPortMismatchText =
    "Preview URL must match the registered preview port.";
inline constexpr std::string_view kExternalSettingsText = "External Preview settings need review.";
inline constexpr std::string_view kExternalInvalidText = "External Preview URL is invalid.";
inline constexpr std::string_view kExternalFormText =
    "External Preview URL must be HTTP(S) without credentials, query parameters or fragments.";

using types::PhoneConnection;
using types::ProjectPreviewRecord;
using Stack = pending::ProjectPreviewStackRecord;

// The `phoneConnection` argument: exactly "lan" or "tunnel", nothing else of any type.
struct PhoneConnectionArg {
  PhoneConnection value = PhoneConnection::lan;
  static std::expected<PhoneConnectionArg, std::string> from_json_arg(const json::Value& v);
};

// The address to open for a record just fetched: a loopback http address on the preview's own
// port, or the saved external address. Its serialised form, or the text of the refusal.
std::expected<std::string, std::string> validate_project_preview_open_url(
    const ProjectPreviewRecord& record, std::string_view project_id, std::string_view preview_id);

std::expected<Stack, std::string> list_project_previews(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);
std::expected<ProjectPreviewRecord, std::string> get_project_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> preview_id);
std::expected<types::ProjectPreviewSpecRecord, std::string> upsert_project_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    types::ProjectPreviewSpecInput spec);
std::expected<types::ProjectPreviewSpecDeleteResult, std::string> delete_project_preview_spec(
    const sidecar::SidecarSupervisor& supervisor, std::string project_id, std::string preview_id);

std::expected<ProjectPreviewRecord, std::string> start_project_preview(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::optional<std::string> preview_id, std::optional<bool> force_setup,
    std::optional<PhoneConnectionArg> phone_connection);
std::expected<Stack, std::string> start_project_preview_stack(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::optional<types::StartProjectPreviewStackInput> input);
std::expected<ProjectPreviewRecord, std::string> refresh_project_preview(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets,
    provider_keys::ProviderKeyService& keys, start_ownership::PreviewStartOwnership& starts,
    std::string project_id, std::string preview_id);

std::expected<ProjectPreviewRecord, std::string> stop_project_preview(
    PreviewDockerJobs& docker_jobs, start_ownership::PreviewStartOwnership& starts,
    const sidecar::SidecarSupervisor& supervisor, std::string project_id,
    std::optional<std::string> preview_id, std::optional<bool> confirm_setup_cleanup);
std::expected<Stack, std::string> stop_project_preview_stack(
    PreviewDockerJobs& docker_jobs, start_ownership::PreviewStartOwnership& starts,
    const sidecar::SidecarSupervisor& supervisor, std::string project_id);

// {"opened": true, "url": the address opened}.
std::expected<json::Value, std::string> open_project_preview_url(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string project_id,
    std::string preview_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::previews::commands
