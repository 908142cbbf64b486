#pragma once

// Following a Veo generation that an earlier attempt started: the operation is polled until it
// is done, and its one video is downloaded from the API.

#include <expected>
#include <string>
#include <variant>

#include "json/strict_json.hpp"
#include "media/generation/download/download.hpp"
#include "media/generation/runner/context.hpp"
#include "media/generation/transport/transport.hpp"

namespace caldermoss::media_generation::veo {

using contracts::MediaFailure;

inline constexpr std::size_t kPollCap = 2'097'152;

struct Pending {};
struct Done {
  std::string video_uri;
};
using OperationState = std::variant<Pending, Done>;

// Pending, done with the address of its one video, or why it failed.
std::expected<OperationState, MediaFailure> parse_operation(const json::Value& operation);

class VeoFlow final : public runner::MediaFlow {
 public:
  VeoFlow(transport::MediaTransport transport, download::FetchSettings fetch)
      : transport_(std::move(transport)), fetch_(std::move(fetch)) {}
  std::expected<runner::FlowSuccess, MediaFailure> run(
      const runner::AttemptContext& context, runner::AttemptState state,
      runner::StagedWriter& writer, const runner::RunnerTimings& timings) const override;

 private:
  transport::MediaTransport transport_;
  download::FetchSettings fetch_;
};

}  // namespace caldermoss::media_generation::veo
