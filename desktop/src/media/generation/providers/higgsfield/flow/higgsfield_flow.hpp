#pragma once

// A Higgsfield video attempt: the inputs uploaded to addresses the API hands out, a quote held to
// the claim's ceiling, the job submitted once under its idempotency key, polled (and cancelled
// at the provider if the user cancels while it still queues), and its video downloaded.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "media/generation/providers/together/http/together_http.hpp"
#include "media/generation/runner/context.hpp"

namespace caldermoss::media_generation::higgsfield_flow {

using contracts::MediaFailure;

inline constexpr std::size_t kAnswerCap = 262'144;

struct Settings {
  std::string base;  // an https address ending in "/"
  together_http::Settings guard;
};

// This build's Higgsfield host, and the test override of hosts and name resolution.
Settings default_settings();

// The estimate in US dollars: "usd" as a decimal text, finite and not negative.
std::expected<double, MediaFailure> quote(const json::Value& estimate);
// The submission's request id.
std::expected<std::string, MediaFailure> job_id(const json::Value& submission);

struct Queued {};
struct InProgress {};
struct Done {
  std::string video_url;
};
using JobState = std::variant<Queued, InProgress, Done>;
std::expected<JobState, MediaFailure> state(std::string_view request_id, const json::Value& status);

// The SHA-256 of the key id (the text before the first ":"), or nothing for a key without one.
std::optional<std::string> provider_scope(std::string_view key);

class HiggsfieldFlow final : public runner::MediaFlow {
 public:
  explicit HiggsfieldFlow(Settings settings) : settings_(std::move(settings)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  Settings settings_;
};

}  // namespace caldermoss::media_generation::higgsfield_flow
