#pragma once

// Preview actions the planning assistant asks for. The agent service writes a wake-up line that
// names a request; this side fetches the action, performs it with the commands' own operations
// and posts the outcome back, each step only while the launch that woke it is still current.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/commands/commands.hpp"
#include "previews/start_ownership/start_ownership.hpp"
#include "providers/keys/service/service.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::previews::tamsel_actions {

inline constexpr std::string_view kWakeupType = "project.preview.tamsel_requested";
inline constexpr std::string_view kInvalidIdentifierText = "Invalid Preview identifier.";
inline constexpr std::string_view kChooseSavedText = "Choose a saved Preview.";
inline constexpr std::size_t kMaxErrorChars = 500;
inline constexpr std::size_t kMaxPreviewIdBytes = 800;

enum class PreviewAction : std::uint8_t { start, stop, refresh, open };
inline constexpr auto kPreviewActionNames =
    named_enum::name_table<PreviewAction::open>({"start", "stop", "refresh", "open"});
constexpr const auto& enum_names(PreviewAction) {
  return kPreviewActionNames;
}

struct NativePreviewAction {
  PreviewAction action = PreviewAction::start;
  std::string project_id;
  std::optional<std::string> preview_id;
};

// Only `action`, `projectId` and `previewId`; none given twice.
std::expected<NativePreviewAction, json::ReadError> read_action(const json::Value& v);
// The request id of a wake-up line: `type` and `requestId` and nothing else.
std::optional<std::string> read_wakeup(std::string_view line);

// What the actions use of the application.
struct Services {
  std::shared_ptr<sidecar::SidecarSupervisor> supervisor;
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets;
  std::shared_ptr<provider_keys::ProviderKeyService> keys;
  std::shared_ptr<start_ownership::PreviewStartOwnership> starts;
  std::shared_ptr<commands::PreviewDockerJobs> docker_jobs;
  std::shared_ptr<platform::Opener> opener;
};
using FindServices = std::function<std::optional<Services>()>;

// The action's outcome: nothing on success, else its text.
std::optional<std::string> perform(const Services& services, const NativePreviewAction& action);

// Fetch, check, perform and report one request of the launch `generation`.
void run_request(const Services& services, const std::string& request_id, std::uint64_t generation);

// not_mine for a line that is no wake-up; ignored for a wake-up dropped (no UUID, or a launch no
// longer current); delivered once its request runs on `runtime`.
sidecar::live_event_delivery::StdoutEventOutcome deliver(
    const sidecar::live_event_delivery::EventLine& line, async_runtime::Runtime& runtime,
    const FindServices& find);

// The wake-ups as the router's preview-action deliverer.
std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry,
    std::shared_ptr<async_runtime::Runtime> runtime, FindServices find);

// The services as the application holds them.
FindServices services_of(std::function<std::optional<platform::App>()> find_app);

}  // namespace caldermoss::previews::tamsel_actions
