/*
 * Builds the paths and JSON bodies for a Docker preview job and posts them to the agent service
 * through its supervisor. Both forms of post go through send, which makes a single exchange under
 * one deadline and reduces its failures to a text. complete sits on top and also turns a refusal
 * in the reply into an error.
 */
#include "previews/docker/drive/docker_drive.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::previews::docker_drive {

std::string route_path(Route route) {
  std::string path(kRoutePrefix);
  // The segment comes from the name table, not the enumerator's spelling: complete_cleanup becomes
  // "complete-cleanup".
  path += named_enum::to_string(route);
  return path;
}

// A client without a supervisor counts as not current.
bool DockerHttp::current() const {
  return supervisor_ && supervisor_->connection_is_current(generation_);
}

json::Value DockerHttp::ready_body() const {
  json::Value body = json::Value::object();
  body["nativeGeneration"] = native_generation_;
  return body;
}

json::Value DockerHttp::job_body(std::string_view job_ref) const {
  json::Value body = json::Value::object();
  body["jobRef"] = std::string(job_ref);
  body["nativeGeneration"] = native_generation_;
  return body;
}

// Adds to the body that job_body makes, so the job and native generation are set in one place. The
// event is taken by value and moved in.
json::Value DockerHttp::append_body(std::string_view job_ref, std::uint64_t sequence,
                                    json::Value event) const {
  json::Value body = job_body(job_ref);
  body["sequence"] = sequence;
  body["event"] = std::move(event);
  return body;
}

json::Value DockerHttp::event_body(std::string_view job_ref, json::Value event) const {
  json::Value body = job_body(job_ref);
  body["event"] = std::move(event);
  return body;
}

std::expected<sidecar::loopback_client::Reply, std::string> DockerHttp::send(
    Route route, const json::Value& body) const {
  namespace http = sidecar::supervisor_http;
  // Guards the dereference below; a client may be built with a null supervisor.
  if (!supervisor_)
    return std::unexpected(std::string(sidecar::loopback_client::kNotReadyText));
  // One deadline for connecting, sending and receiving: the reading that follows works on the
  // bytes already here.
  http::Limit limit;
  // Computed anew on each call, so every request gets the full limit, by default 5000 ms.
  limit.deadline = async_runtime::Deadline::after(*clock_, limit_);
  // The generation goes along with the request, which ties it to the launch this client was made
  // for.
  auto reply = http::exchange(*supervisor_, http::Method::post, route_path(route), &body, limit,
                              generation_);
  if (!reply) {
    // Running out of time gets its own text; otherwise the error holds a string, which is passed
    // on as it is.
    if (std::holds_alternative<http::Elapsed>(reply.error()))
      return std::unexpected(std::string(kNoResponseText));
    return std::unexpected(std::move(std::get<std::string>(reply.error())));
  }
  return std::move(*reply);
}

std::expected<json::Value, std::string> DockerHttp::post(Route route,
                                                         const json::Value& body) const {
  auto reply = send(route, body);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return sidecar::loopback_client::read_json_response(std::move(*reply));
}

std::expected<void, std::string> DockerHttp::complete(
    std::string_view job_ref, const docker_contract::DockerEvent& event) const {
  // Two failures stay apart: a request or reply that fails keeps its own text, while a readable
  // refusal gives kNotAcceptedText. The reply {} is a refusal, since an absent "accepted" reads as
  // false.
  auto accepted = post<docker_contract::Accepted>(
      Route::complete, event_body(job_ref, event.to_json()), docker_contract::Accepted::from_json);
  if (!accepted)
    return std::unexpected(std::move(accepted.error()));
  if (!accepted->accepted)
    return std::unexpected(std::string(kNotAcceptedText));
  return {};
}

}  // namespace caldermoss::previews::docker_drive
