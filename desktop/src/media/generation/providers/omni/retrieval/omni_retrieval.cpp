/*
 * Polls a generated file's metadata until it is ready, streams the video through the staged writer
 * and finishes it, giving its own failures a diagnostic with stage and reason. OmniFlow uses
 * deliver_generated_file right after generation and OmniRetrieveFlow uses it for a claim that
 * names an earlier output, so both share the same waiting, cancel and error rules. The submitted
 * marker is kept up to date around the metadata requests.
 */
#include "media/generation/providers/omni/retrieval/omni_retrieval.hpp"

#include <nlohmann/json.hpp>

#include "media/generation/delivery/delivery.hpp"
#include "media/generation/generated_file/generated_file.hpp"

namespace caldermoss::media_generation::omni_retrieval {
namespace {

using contracts::FailureCode;
using delivery::DeliveryDiagnostic;
using delivery::DeliveryReason;
using delivery::DeliveryStage;
using delivery::RpcCode;

std::unexpected<MediaFailure> failed(FailureCode code, DeliveryStage stage, DeliveryReason reason,
                                     std::optional<std::uint16_t> status = std::nullopt,
                                     std::optional<RpcCode> rpc = std::nullopt) {
  return std::unexpected(MediaFailure(code, DeliveryDiagnostic{status, stage, reason, rpc}));
}

// Serves the metadata request only, so the stage is fixed. A 404 and a 500 share download_failed
// and differ in the reason, and the diagnostic keeps the status itself.
std::unexpected<MediaFailure> by_status(std::uint16_t status, std::optional<RpcCode> rpc) {
  using enum DeliveryStage;
  if (status == 401 || status == 403)
    return failed(FailureCode::credential_invalid, metadata, DeliveryReason::credential_rejected,
                  status, rpc);
  if (status == 404)
    return failed(FailureCode::download_failed, metadata, DeliveryReason::not_found, status, rpc);
  if (status == 429)
    return failed(FailureCode::quota_exhausted, metadata, DeliveryReason::quota_exhausted, status,
                  rpc);
  return failed(FailureCode::download_failed, metadata, DeliveryReason::http_status, status, rpc);
}

// Lets the download write into the staged writer. Room is passed straight through, so the download
// works against the writer's own remaining space. Only a reference is held, so the writer must
// outlive the sink.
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

std::expected<contracts::StagedOutput, MediaFailure> deliver_generated_file(
    const Delivery& d, runner::StagedWriter& writer, std::string_view file_id,
    const runner::AttemptContext& context, contracts::DeliveryFacts& facts) {
  using enum DeliveryStage;
  const auto& clock = *d.timings.clock;
  // One deadline covers the whole polling loop, not each request. It is not passed to the download
  // that follows.
  const auto deadline = async_runtime::Deadline::after(clock, d.timings.generated_file_wait);
  const std::stop_token cancel = context.cancellation->token();
  const auto key = secret::SecretString::copy_of(context.api_key);
  const std::string id(file_id);

  for (;;) {
    // Read before the marker is overwritten, because a failed connection may restore kNotSent only
    // if nothing was sent earlier. On a second poll the marker already says kProviderHolds, so
    // this is false and the marker stays.
    const bool nothing_sent = context.submitted.load() == contracts::kNotSent;
    context.submitted.store(contracts::kProviderHolds);
    auto request = d.transport.gemini(outside_http::Method::get, "files/" + id, key);
    request.time_limit = kMetadataLimit;
    request.max_body_bytes = kMetadataCap;
    request.deadline = deadline;
    request.stop = cancel;
    const auto reply = outside_http::send(d.transport.http(), request);
    if (!reply) {
      const auto& f = reply.error();
      // A cancel is tested first, then the overall deadline, so that neither is reported as a
      // plain network or timeout failure.
      if (f.stopped || cancel.stop_requested())
        return failed(FailureCode::canceled, metadata, DeliveryReason::canceled);
      if (deadline.expired())
        return failed(FailureCode::download_failed, wait, DeliveryReason::processing_timeout);
      if (f.kind == outside_http::FailureKind::transport) {
        if (nothing_sent && f.connect_failed)
          context.submitted.store(contracts::kNotSent);
        return failed(FailureCode::download_failed, metadata, DeliveryReason::transport);
      }
      // Status 0 means that no response head arrived. A timeout after a head goes on to the checks
      // below and is judged by its status.
      if (f.kind == outside_http::FailureKind::timed_out && f.status == 0)
        return failed(FailureCode::download_failed, metadata, DeliveryReason::timeout);
      // The head reported success but the body was not received. A body over the cap counts as bad
      // metadata, anything else as a broken transfer.
      if (f.status >= 200 && f.status <= 299)
        return failed(FailureCode::download_failed, metadata,
                      f.kind == outside_http::FailureKind::body_too_large
                          ? DeliveryReason::metadata_invalid
                          : DeliveryReason::transport,
                      f.status);
      return by_status(f.status, std::nullopt);
    }
    // Members this code does not know are ignored, so extra fields in the provider's answer do not
    // fail the delivery.
    json::ReadOptions lenient;
    lenient.unknown_members = json::UnknownMembers::ignore;
    lenient.duplicate_members = json::DuplicateMembers::last_wins;
    // Parsed before the status is checked, because an error body may carry an RPC code. An
    // unreadable error body still fails by its status, just without that code.
    const auto doc = json::parse(reply->body, lenient);
    if (reply->status < 200 || reply->status > 299)
      return by_status(reply->status,
                       doc ? delivery::rpc_code_from_error_body(*doc) : std::nullopt);
    if (!doc)
      return failed(FailureCode::download_failed, metadata, DeliveryReason::metadata_invalid);
    auto state = generated_file::parse_metadata(*doc, id, facts.output_expires_at);
    if (!state)
      return std::unexpected(state.error());
    if (std::holds_alternative<generated_file::Ready>(*state))
      break;
    // Gives up at once if the next poll would fall after the deadline. With 3 seconds left and an
    // interval of 5, it fails now instead of sleeping first.
    if (clock.now() + d.timings.poll_interval > deadline.when())
      return failed(FailureCode::download_failed, wait, DeliveryReason::processing_timeout);
    if (!async_runtime::sleep_for(clock, d.timings.poll_interval, cancel))
      return failed(FailureCode::canceled, wait, DeliveryReason::canceled);
  }

  const auto address = url::parse(d.transport.url("files/" + id + ":download?alt=media"));
  // The id is checked again before its download address is used. Here request names the
  // DeliveryStage value; the loop's variable of that name is out of scope.
  if (!address || !delivery::valid_file_id(id))
    return failed(FailureCode::output_invalid, request, DeliveryReason::identity_mismatch);
  StagedSink sink(writer);
  if (auto fetched = download::fetch(d.transport, d.fetch, *address, key, sink, cancel); !fetched)
    return std::unexpected(fetched.error());
  auto output = writer.finish();
  if (!output) {
    // An output_invalid from finish means the finished media was not accepted; any other code is
    // reported as a failed write.
    const bool media = output.error().code == FailureCode::output_invalid;
    return failed(output.error().code, media ? validation : write,
                  media ? DeliveryReason::invalid_media : DeliveryReason::write_failed);
  }
  return output;
}

std::expected<runner::FlowSuccess, MediaFailure> OmniRetrieveFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings& timings) const {
  // This flow deletes nothing itself. Setting pending before the first return makes it hold for
  // the failures below too.
  state.cleanup = contracts::ProviderCleanup::pending;
  if (!context.claim.retrieval)
    return std::unexpected(MediaFailure(FailureCode::request_rejected));
  if (auto reported = context.host.phase("downloading", std::nullopt); !reported)
    return std::unexpected(reported.error());
  const Delivery delivery{transport_, fetch_, timings};
  auto output = deliver_generated_file(delivery, writer, context.claim.retrieval->output_file_id(),
                                       context, state.facts);
  if (!output)
    return std::unexpected(output.error());
  // The outcome stays empty because this run creates no interaction and so has no usage or handle
  // of its own to report.
  return runner::FlowSuccess{{}, std::move(*output)};
}

}  // namespace caldermoss::media_generation::omni_retrieval
