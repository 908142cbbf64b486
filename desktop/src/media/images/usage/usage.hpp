#pragma once

// How far an attempt got, as the agent service hears it: the submission phase just before the
// provider request leaves, and the reception phase with the token counts the reply reported.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "media/images/contracts/contracts.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::image_generation::usage {

// Counter name to count, sorted by name; every count stays exact as a JSON number.
using UsageMap = std::map<std::string, std::uint64_t>;

struct ImagePhase {
  enum class Kind { submission_started, response_received };
  Kind kind = Kind::submission_started;
  UsageMap usage;  // response_received only

  static ImagePhase submission_started() { return {}; }
  // The counts of `provider`'s reply body, when it was JSON (nullptr otherwise).
  static ImagePhase received(std::string_view provider, const json::Value* body);
  json::Value to_json() const;
};

// POST of the phase; every failure is the scope code. A submission accepted by the agent service
// sets `submitted`, which is never cleared. `stop` abandons the post with its attempt.
std::expected<void, contracts::ImageFailure> post_phase(
    const sidecar::SidecarSupervisor& supervisor, std::string_view attempt_id,
    const ImagePhase& phase, std::atomic<bool>& submitted, std::stop_token stop);

}  // namespace caldermoss::image_generation::usage
