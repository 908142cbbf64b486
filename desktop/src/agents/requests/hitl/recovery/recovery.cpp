/*
 * Builds the POSTs that reopen an agent request or resume work after its answer. Reopening checks
 * kind and id as given and joins the id to the path raw; retrying trims both and encodes the id.
 * For a secret capture, retrying first reads the request back, because the keys it must name come
 * from the service's record.
 */
#include "agents/requests/hitl/recovery/recovery.hpp"

#include <nlohmann/json.hpp>

#include "agents/requests/hitl/requests.hpp"
#include "agents/requests/hitl/secret_capture/commands.hpp"
#include "agents/requests/hitl/secret_capture/request.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::agent_requests::hitl_recovery {
namespace {

// Slashes, dots and percent signs fail, so an accepted id stays one path segment without encoding.
// The explicit ranges don't depend on the locale; 150 bytes pass, 151 don't.
bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > 150)
    return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> reopen_path(std::string_view kind,
                                                    std::string_view request_id) {
  std::string_view segment;
  // Matched exactly: " human_input" with a leading space is unknown here, though retry_hitl_resume
  // would trim and take it.
  if (kind == "human_input")
    segment = "forms";
  else if (kind == "secret_capture")
    segment = "secret-requests";
  else
    return std::unexpected(std::string(kUnknownTypeText));
  if (!valid_identity(request_id))
    return std::unexpected(std::string(kInvalidIdentityText));
  return "/hitl/" + std::string(segment) + "/" + std::string(request_id) + "/reopen";
}

std::expected<json::Value, std::string> reopen_hitl_request(
    const sidecar::SidecarSupervisor& supervisor, std::string kind, std::string request_id) {
  CALDERMOSS_TRY(path, reopen_path(kind, request_id));
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, json::Value(nullptr));
}

std::expected<json::Value, std::string> retry_hitl_resume(
    const sidecar::SidecarSupervisor& supervisor, std::string kind, std::string request_id) {
  // Both arguments are trimmed before the kind is judged, so a blank id is reported ahead of an
  // unknown kind.
  CALDERMOSS_TRY(trimmed_kind, hitl::normalize_required(std::move(kind), "kind"));
  CALDERMOSS_TRY(id, hitl::normalize_required(std::move(request_id), "requestId"));
  const auto encoded = sidecar::loopback_client::encode_component(id);
  if (trimmed_kind == "human_input") {
    return sidecar::supervisor_http::post_sidecar_json(
        supervisor, "/hitl/forms/" + encoded + "/retry", json::Value::object());
  }
  if (trimmed_kind == "secret_capture") {
    // A failed load ends the retry before anything is posted.
    CALDERMOSS_TRY(request, hitl::secret_capture::load_secret_capture_request(supervisor, id));
    return sidecar::supervisor_http::post_sidecar_json(
        supervisor, "/hitl/secret-requests/" + encoded + "/retry",
        hitl::secret_capture::submission_body(request.submitted_keys));
  }
  return std::unexpected(std::string(kUnknownResumeKindText));
}

}  // namespace caldermoss::agent_requests::hitl_recovery
