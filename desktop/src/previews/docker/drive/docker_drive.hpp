#pragma once

// Everything the desktop side says about a Docker preview job after its wake-up line: JSON POSTs
// under /project-previews/docker/native/, each bound to the agent-service launch that issued the
// job (a request meant for a replaced launch never leaves) and to this process's native
// generation, which every body carries. No request is retried here; the callers poll.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "async_runtime/clock.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::previews::docker_drive {

inline constexpr std::string_view kRoutePrefix = "/project-previews/docker/native/";
inline constexpr std::chrono::milliseconds kRequestLimit{5000};

inline constexpr std::string_view kNoResponseText = "Preview runtime did not respond.";
inline constexpr std::string_view kNotAcceptedText = "Preview result was not accepted.";

enum class Route : std::uint8_t {
  ready,
  claim,
  append,
  poll,
  complete,
  claim_cleanup,
  complete_cleanup,
};
inline constexpr auto kRouteNames = named_enum::name_table<Route::complete_cleanup>(
    {"ready", "claim", "append", "poll", "complete", "claim-cleanup", "complete-cleanup"});
constexpr const auto& enum_names(Route) {
  return kRouteNames;
}

// "/project-previews/docker/native/claim-cleanup" and the like.
std::string route_path(Route route);

// One agent-service launch's view of the Docker jobs. Cheap to copy: the owner launch of a job
// gets its own.
class DockerHttp {
 public:
  DockerHttp(std::string native_generation,
             std::shared_ptr<const sidecar::SidecarSupervisor> supervisor, std::uint64_t generation,
             const async_runtime::Clock* clock = &async_runtime::steady_clock(),
             async_runtime::Duration limit = kRequestLimit)
      : native_generation_(std::move(native_generation)),
        supervisor_(std::move(supervisor)),
        generation_(generation),
        clock_(clock),
        limit_(limit) {}

  const std::string& native_generation() const { return native_generation_; }
  const std::shared_ptr<const sidecar::SidecarSupervisor>& supervisor() const {
    return supervisor_;
  }
  std::uint64_t generation() const { return generation_; }
  // Whether the launch this client is bound to still serves.
  bool current() const;

  // {"nativeGeneration"} alone, the body of `ready`.
  json::Value ready_body() const;
  // {"jobRef","nativeGeneration"}: `claim`, `poll` and `claim-cleanup`.
  json::Value job_body(std::string_view job_ref) const;
  // {"jobRef","nativeGeneration","sequence","event"}: `append`.
  json::Value append_body(std::string_view job_ref, std::uint64_t sequence,
                          json::Value event) const;
  // {"jobRef","nativeGeneration","event"}: `complete` and `complete-cleanup`.
  json::Value event_body(std::string_view job_ref, json::Value event) const;

  // The whole exchange within the limit, its reply as any JSON value. Failures are the loopback
  // family's texts, or kNoResponseText once the limit passes.
  std::expected<json::Value, std::string> post(Route route, const json::Value& body) const;
  // The same with the reply read by `read`: (const json::Value&) -> std::expected<T, ReadError>.
  // A reply that does not read is the unreadable-reply text.
  template <class T, class F>
  std::expected<T, std::string> post(Route route, const json::Value& body, F&& read) const;

  // Reports a job's final event; a reply that does not take it is kNotAcceptedText.
  std::expected<void, std::string> complete(std::string_view job_ref,
                                            const docker_contract::DockerEvent& event) const;

 private:
  std::expected<sidecar::loopback_client::Reply, std::string> send(Route route,
                                                                   const json::Value& body) const;

  std::string native_generation_;
  std::shared_ptr<const sidecar::SidecarSupervisor> supervisor_;
  std::uint64_t generation_ = 0;
  const async_runtime::Clock* clock_ = &async_runtime::steady_clock();
  async_runtime::Duration limit_ = kRequestLimit;
};

// ---- template definitions ----

template <class T, class F>
std::expected<T, std::string> DockerHttp::post(Route route, const json::Value& body,
                                               F&& read) const {
  auto reply = send(route, body);
  if (!reply)
    return std::unexpected(std::move(reply.error()));
  return sidecar::loopback_client::read_json_response<T>(std::move(*reply), std::forward<F>(read));
}

}  // namespace caldermoss::previews::docker_drive
