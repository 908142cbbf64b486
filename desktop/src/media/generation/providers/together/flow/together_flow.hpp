#pragma once

// A Together video attempt: the key's account scope, the job's submission (or the job an earlier
// attempt left), its polling, and the download of its video into the staged output.

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/generation/providers/together/http/together_http.hpp"
#include "media/generation/providers/together/together.hpp"
#include "media/generation/runner/context.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::media_generation::together_flow {

using contracts::MediaFailure;

inline constexpr std::size_t kAnswerCap = 262'144;

struct Settings {
  std::string base;  // "https://" and the Together API host, no path
  together_http::Settings guard;
};

// This build's Together host, and in test builds the override of the provider hosts and of
// the guarded layer's name resolution.
Settings default_settings();

// An authorized request to the Together API. A host that cannot be reached safely is
// credential_unavailable for whoami, provider_failed for a submission, outcome_unknown otherwise.
std::expected<outside_http::Request, MediaFailure> together_request(const Settings& settings,
                                                                    std::string_view key,
                                                                    std::string_view path,
                                                                    bool submission,
                                                                    std::stop_token cancel);

// One poll of a job.
std::expected<together::TogetherJob, MediaFailure> observe_together(const Settings& settings,
                                                                    std::string_view key,
                                                                    std::string_view job_id,
                                                                    std::stop_token cancel);

class TogetherFlow final : public runner::MediaFlow {
 public:
  explicit TogetherFlow(Settings settings) : settings_(std::move(settings)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  Settings settings_;
};

}  // namespace caldermoss::media_generation::together_flow
