#pragma once

// Showing, cancelling and answering a secret capture request. Entered values go only into the
// vault; the agent service is told the names of the stored keys and nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/requests/hitl/arguments.hpp"
#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {

using project_secrets::service::ProjectSecretService;
using sidecar::SidecarSupervisor;

inline constexpr std::string_view kProjectMismatchText =
    "Secret capture project scope does not match the request.";
inline constexpr std::string_view kNoSavedSubmissionText =
    "No saved submission is available. Reopen this request to enter the keys.";
inline constexpr std::string_view kSavedRequestUnreadableText = "Couldn't read the saved request.";
inline constexpr std::string_view kContinuationUnconfirmedText =
    "Your keys were saved, but task continuation could not be confirmed. Retry continuation.";

// The `secrets` argument, read straight into zeroed buffers. Its failure names JSON types only.
struct CaptureSecrets {
  std::vector<project_secrets::validation::ProjectSecretInput> secrets;
  static std::expected<CaptureSecrets, std::string> from_call(const command_binding::Call& call,
                                                              std::string_view name);
};

// {"submittedKeys": keys, "metadata": {"secretStore": "local_vault", "source": ...}}
json::Value submission_body(const std::vector<std::string>& keys);

// The request with the vault's revision and whether this request's values are saved at it.
std::expected<json::Value, std::string> get_secret_capture_request(
    const SidecarSupervisor& supervisor, const ProjectSecretService& service,
    std::string request_id);

std::expected<json::Value, std::string> cancel_secret_capture_request(
    const SidecarSupervisor& supervisor, std::string request_id,
    Optional<CancellationIntent> intent);

std::expected<json::Value, std::string> submit_secret_capture_request(
    const SidecarSupervisor& supervisor, ProjectSecretService& service, std::string project_id,
    std::string request_id, CaptureSecrets secrets, Optional<std::vector<std::string>> reuse_keys,
    std::int64_t expected_revision);

// The same with each request to the agent service limited to `request_limit` on `clock`.
std::expected<json::Value, std::string> submit_secret_capture_request_within(
    const SidecarSupervisor& supervisor, ProjectSecretService& service, std::string project_id,
    std::string request_id, CaptureSecrets secrets, std::vector<std::string> reuse_keys,
    std::int64_t expected_revision, const async_runtime::Clock& clock,
    async_runtime::Duration request_limit);

}  // namespace caldermoss::agent_requests::hitl::secret_capture
