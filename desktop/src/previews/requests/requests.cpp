/*
 * Builds the request paths for a project's previews and sends single exchanges through the
 * supervisor, folding a passed deadline into the ordinary error text. Ids are encoded while the
 * path is built, so callers pass them raw; encoding them beforehand would encode them twice.
 * Neither send function looks at the reply's status, which is left to read_reply.
 */
#include "previews/requests/requests.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::previews::requests {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;

// A passed deadline is told as a lost connection: no answer came.
std::expected<Reply, std::string> unlimited(std::expected<Reply, http::Limited<std::string>> r) {
  return http::detail::unlimited(std::move(r));
}

}  // namespace

std::string project_path(std::string_view project_id) {
  return "/projects/" + lc::encode_component(project_id);
}

std::string preview_path(std::string_view project_id,
                         const std::optional<std::string>& preview_id) {
  // Presence decides, not content: for project "p", no id gives "/projects/p/preview", while an
  // empty id gives "/projects/p/previews/".
  if (!preview_id)
    return project_path(project_id) + "/preview";
  return project_path(project_id) + "/previews/" + lc::encode_component(*preview_id);
}

std::string stack_path(std::string_view project_id) {
  return project_path(project_id) + "/previews";
}

std::expected<Reply, std::string> send(const sidecar::SidecarSupervisor& supervisor, Method method,
                                       std::string_view path, const json::Value* body,
                                       const Limit& limit) {
  return unlimited(http::exchange(supervisor, method, path, body, limit));
}

std::expected<Reply, std::string> send_secret(const sidecar::SidecarSupervisor& supervisor,
                                              Method method, std::string_view path,
                                              secret::SecretBuffer body, const Limit& limit) {
  // Moved on rather than copied, so this step leaves no second copy of the secret.
  return unlimited(http::exchange_secret(supervisor, method, path, std::move(body), limit));
}

}  // namespace caldermoss::previews::requests
