#pragma once

// The start path of previews: one preview, a project's stack, or the refresh of a running one.
// A start registers with the start registry, asks the agent service to prepare it, gathers the
// project's values (unless the preview takes none) and, for a phone preview, the Expo account,
// and hands them over in one request. A start cancelled while that request ran takes it back.
// Every request has the registry's time limit; a stop ends the requests before the launch at once.
//
// Values live only in zeroed buffers: the maps read from the vault and the request body, which is
// released once sent. No failure text carries a value.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "previews/pending/pending.hpp"
#include "previews/requests/requests.hpp"
#include "previews/start_ownership/start_ownership.hpp"
#include "previews/types/types.hpp"
#include "providers/keys/service/service.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::previews::environment {

using types::PhoneConnection;
using types::ProjectPreviewRecord;

inline constexpr std::string_view kExternalStartText =
    "External Previews open their saved URL without Start.";
inline constexpr std::string_view kExternalRefreshText =
    "External Previews open their saved URL without Refresh.";

// Variable name to value, sorted by name.
using ProjectEnvironment = std::map<std::string, secret::SecretString, std::less<>>;
// Empty, or EXPO_TOKEN alone.
using AccountEnvironment = std::vector<std::pair<std::string, secret::SecretString>>;

// What a start works with, the application's shared services.
struct Services {
  const sidecar::SidecarSupervisor& supervisor;
  project_secrets::service::ProjectSecretService& secrets;
  provider_keys::ProviderKeyService& keys;
  start_ownership::PreviewStartOwnership& starts;
};

// The agent service's preparation of a start: the target as it will start and its
// configuration choices, sent back unchanged.
template <class Target>
struct PreparedStart {
  Target target;
  json::Value configurations;  // an object of strings
};
std::expected<PreparedStart<ProjectPreviewRecord>, json::ReadError> read_prepared_preview(
    const json::Value& v);
std::expected<PreparedStart<pending::ProjectPreviewStackRecord>, json::ReadError>
read_prepared_stack(const json::Value& v);

// The agent service admits a launch that may receive values.
std::expected<void, std::string> preview_launch_admission(
    const sidecar::SidecarSupervisor& supervisor, std::string_view project_id,
    const requests::Limit& limit = {});
// The project's values for a launch: none when they reach the preview through an import
// environment, otherwise every stored secret once the launch is admitted.
std::expected<ProjectEnvironment, std::string> materialize_preview_project_environment(
    const sidecar::SidecarSupervisor& supervisor,
    project_secrets::service::ProjectSecretService& secrets, std::string_view project_id,
    const std::function<requests::Limit()>& limit = [] { return requests::Limit{}; });
// The shared Expo account of phone previews; always behind an admitted launch.
std::expected<AccountEnvironment, std::string> expo_account_environment(
    const sidecar::SidecarSupervisor& supervisor, provider_keys::ProviderKeyService& keys,
    std::string_view project_id, const requests::Limit& limit = {});

// The phone previews a stack start launches with their connections, in stack order: with
// requested ids, those previews (by id, else by slug) and everything they depend on.
std::vector<std::pair<std::string, PhoneConnection>> selected_phone_previews(
    const pending::ProjectPreviewStackRecord& stack, const std::vector<std::string>& requested,
    const std::optional<std::map<std::string, PhoneConnection>>& overrides);

// The bodies, members in name order. Exposed for the tests of their form.
secret::SecretBuffer start_body(
    const std::optional<std::string>& preview_id, const json::Value& configurations,
    bool saved_only, bool force_setup, const ProjectEnvironment& project_env,
    const std::optional<std::pair<PhoneConnection, AccountEnvironment>>& phone);

std::expected<ProjectPreviewRecord, std::string> start_preview(
    const Services& services, std::string project_id, std::optional<std::string> preview_id,
    std::optional<bool> force_setup, std::optional<PhoneConnection> phone_connection,
    bool saved_only);

std::expected<pending::ProjectPreviewStackRecord, std::string> start_preview_stack(
    const Services& services, std::string project_id,
    std::optional<types::StartProjectPreviewStackInput> input, bool saved_only);

std::expected<ProjectPreviewRecord, std::string> refresh_preview(const Services& services,
                                                                 std::string project_id,
                                                                 std::string preview_id);

}  // namespace caldermoss::previews::environment
