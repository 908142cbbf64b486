/*
 * Polls a stored operation until it reports done, then fetches the video it names into the
 * attempt's staged output. VeoFlow::run holds the loop and hands each readable answer to
 * parse_operation, which asks for another round, gives the video's address or ends the flow with a
 * failure. The address must carry a provider file id before the downloading phase is announced,
 * and the id becomes the handle in the result. StagedSink joins the downloader's output interface
 * to the runner's writer.
 */
#include "media/generation/providers/veo/veo.hpp"

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"

namespace caldermoss::media_generation::veo {
namespace {

using contracts::FailureCode;

MediaFailure failure(FailureCode code) {
  return MediaFailure(code);
}

// Forwards to the runner's writer, which it only refers to, so that writer must outlive it.
class StagedSink final : public together_http::OutputWriter {
 public:
  explicit StagedSink(runner::StagedWriter& writer) : writer_(writer) {}
  std::uint64_t room() const override { return writer_.room(); }
  std::expected<void, MediaFailure> write(std::string_view bytes) override {
    return writer_.write(bytes);
  }

 private:
  runner::StagedWriter& writer_;
};

}  // namespace

// Anything not clearly done counts as Pending: a non-object, or a done that is missing, false or
// not a boolean. Once done, an error outranks a response that stands beside it.
std::expected<OperationState, MediaFailure> parse_operation(const json::Value& op) {
  if (!op.is_object())
    return Pending{};
  const auto done = op.find("done");
  if (done == op.end() || !done->is_boolean() || !done->get<bool>())
    return Pending{};
  if (const auto error = op.find("error"); error != op.end()) {
    std::string message;
    if (error->is_object()) {
      if (const auto m = error->find("message"); m != error->end() && m->is_string())
        message = text::ascii_lower(m->get_ref<const std::string&>());
    }
    // The words are tried before the code, so a message saying "Blocked" with code 3 is
    // safety_blocked and not request_rejected. The message was lowered first because these words
    // are in lower case.
    for (const char* word : {"safety", "blocked", "filtered", "responsible ai"})
      if (message.find(word) != std::string::npos)
        return std::unexpected(failure(FailureCode::safety_blocked));
    if (error->is_object()) {
      const auto code = error->find("code");
      if (code != error->end() && code->is_number_integer() && code->get<std::int64_t>() == 3)
        return std::unexpected(failure(FailureCode::request_rejected));
    }
    return std::unexpected(failure(FailureCode::provider_failed));
  }
  const json::Value::json_pointer at("/response/generateVideoResponse");
  if (!op.contains(at))
    return std::unexpected(failure(FailureCode::output_invalid));
  const auto& response = op.at(at);
  const json::Value* samples = nullptr;
  if (response.is_object())
    if (const auto s = response.find("generatedSamples"); s != response.end() && s->is_array())
      samples = &*s;
  const std::size_t count = samples == nullptr ? 0 : samples->size();
  // Exactly one sample is accepted; two or more fall through to output_invalid at the end.
  if (count == 1) {
    const json::Value::json_pointer uri("/video/uri");
    const auto& sample = (*samples)[0];
    if (sample.is_object() && sample.contains(uri) && sample.at(uri).is_string())
      return Done{sample.at(uri).get<std::string>()};
    return std::unexpected(failure(FailureCode::output_invalid));
  }
  // An empty or missing sample list with a positive filtered count is reported as a safety block,
  // which keeps it apart from an answer that is merely malformed.
  if (count == 0 && response.is_object()) {
    const auto filtered = response.find("raiMediaFilteredCount");
    if (filtered != response.end() && filtered->is_number_integer() &&
        filtered->get<std::int64_t>() > 0)
      return std::unexpected(failure(FailureCode::safety_blocked));
  }
  return std::unexpected(failure(FailureCode::output_invalid));
}

std::expected<runner::FlowSuccess, MediaFailure> VeoFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings& timings) const {
  const auto& claim = context.claim;
  const std::stop_token cancel = context.cancellation->token();
  // Set before the first return, so it holds on failures too, even for a claim that names no
  // operation.
  context.submitted.store(contracts::kProviderHolds);
  state.cleanup = contracts::ProviderCleanup::retained;
  if (!claim.provider_operation)
    return std::unexpected(failure(FailureCode::request_rejected));
  const auto key = secret::SecretString::copy_of(context.api_key);

  std::string uri;
  for (;;) {
    auto polled = transport::send_read(
        transport_, transport_.gemini(outside_http::Method::get, *claim.provider_operation, key),
        cancel, kPollCap, FailureCode::outcome_unknown);
    if (!polled) {
      // These three keep their own code; other polling failures become outcome_unknown, because a
      // failed poll says nothing about how the operation itself ended.
      const auto code = polled.error().code;
      if (code == FailureCode::credential_invalid || code == FailureCode::quota_exhausted ||
          code == FailureCode::canceled)
        return std::unexpected(polled.error());
      return std::unexpected(failure(FailureCode::outcome_unknown));
    }
    auto seen = parse_operation(*polled);
    if (!seen)
      return std::unexpected(seen.error());
    if (const auto* done = std::get_if<Done>(&*seen)) {
      uri = done->video_uri;
      break;
    }
    if (!async_runtime::sleep_for(*timings.clock, timings.poll_interval, cancel))
      return std::unexpected(failure(FailureCode::canceled));
  }
  if (!download::provider_file_id(transport_.base(), uri))
    return std::unexpected(failure(FailureCode::output_invalid));
  if (auto reported = context.host.phase("downloading", std::nullopt); !reported)
    return std::unexpected(reported.error());
  const auto id = download::provider_file_id(transport_.base(), uri);
  const auto address = url::parse(uri);
  if (!id || !address)
    return std::unexpected(failure(FailureCode::download_failed));
  StagedSink sink(writer);
  if (auto fetched = download::fetch(transport_, fetch_, *address, key, sink, cancel); !fetched) {
    // The quota code is changed to download_failed with its diagnostic kept; other failures pass
    // through as they are.
    if (fetched.error().code == FailureCode::quota_exhausted)
      return std::unexpected(
          MediaFailure(FailureCode::download_failed, fetched.error().diagnostic));
    return std::unexpected(fetched.error());
  }
  runner::FlowSuccess success;
  success.outcome.provider_video_handle = "files/" + *id;
  return success;
}

}  // namespace caldermoss::media_generation::veo
