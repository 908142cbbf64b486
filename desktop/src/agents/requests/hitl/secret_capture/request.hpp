#pragma once

// A secret capture request as the agent service keeps it, read strictly, and the checks a
// submission makes of it before any value is saved.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {

using project_secrets::validation::ProjectSecretInput;

inline constexpr std::string_view kNoProjectText = "This request has no project.";
inline constexpr std::string_view kMismatchedRequestText =
    "Secret capture request response did not match the requested ID.";
inline constexpr std::string_view kNotPendingText = "Secret capture request is no longer pending.";
inline constexpr std::string_view kInvalidExpiryText =
    "Secret capture request has an invalid expiry timestamp.";
inline constexpr std::string_view kExpiredText = "Secret capture request has expired.";
inline constexpr std::string_view kUnknownIntentText = "Unknown secret field intent.";

// Each request to the agent service made while a capture holds the vault ends by then.
inline constexpr auto kRequestTimeLimit = std::chrono::seconds(30);

std::string_view default_intent();

struct SecretCaptureFieldView {
  std::string key;
  bool required = true;
  std::string intent = std::string(default_intent());
};

struct SecretCaptureRequestView {
  std::string request_id;
  std::string project_id;
  std::string status;
  bool is_active = false;
  std::optional<std::string> expires_at;
  std::vector<SecretCaptureFieldView> fields;
  std::vector<std::string> submitted_keys;
  // Every other member, kept as it came (an object).
  std::shared_ptr<const json::Value> rest;
};

std::expected<SecretCaptureRequestView, json::ReadError> read_secret_capture_request(
    std::string_view body);
json::Value to_json(const SecretCaptureRequestView& view);

// GET of the request (its id already normalised), which must be the one asked for.
std::expected<SecretCaptureRequestView, std::string> load_secret_capture_request(
    const sidecar::SidecarSupervisor& supervisor, std::string_view request_id,
    const async_runtime::Deadline& deadline = async_runtime::Deadline::never());

// "/hitl/secret-requests/<encoded id>".
std::string request_path(std::string_view request_id);

// Values can be saved only while the request is pending, active and not past its expiry.
std::expected<void, std::string> validate_secret_capture_request_materialization_state(
    const SecretCaptureRequestView& view,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Every field gets what its intent asks for: a new value, or for "ensure" a reused one.
std::expected<void, std::string> validate_capture_values(
    const SecretCaptureRequestView& view, const std::vector<ProjectSecretInput>& secrets,
    const std::vector<std::string>& reuse_keys);

// An RFC 3339 date-time with its offset, as an instant.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace caldermoss::agent_requests::hitl::secret_capture
