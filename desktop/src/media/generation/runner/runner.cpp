/*
 * Runs one provider attempt from claim to staged output. Operations that must create nothing are
 * refused first, then the output path is checked, a size-capped writer is opened and the flow
 * looked up by operation does the provider work. The writer lives on the stack of the run, so an
 * early return also removes its unfinished file.
 */
#include "media/generation/runner/runner.hpp"

#include <algorithm>

namespace caldermoss::media_generation::runner {

using contracts::FailureCode;

std::uint64_t output_limit(const contracts::MediaNativeClaim& claim) {
  const std::uint64_t cap =
      provider_types::is_audio_model(claim.model) ? kAudioOutputCap : kVideoOutputCap;
  // A claim of 200 MiB on an audio model yields 128 MiB; on any other model it stays 200 MiB,
  // under the 512 MiB cap.
  return std::min(claim.staging.max_output_bytes, cap);
}

FlowTable& FlowTable::set(Operation operation, std::shared_ptr<const MediaFlow> flow) {
  // An operation value outside the table throws here, while find() answers null for it.
  flows_.at(static_cast<std::size_t>(operation)) = std::move(flow);
  return *this;
}

const MediaFlow* FlowTable::find(Operation operation) const {
  const auto index = static_cast<std::size_t>(operation);
  return index < flows_.size() ? flows_[index].get() : nullptr;
}

std::expected<RunSuccess, MediaFailure> MediaRunner::run_inner(const AttemptContext& context,
                                                               AttemptState state) const {
  const auto& claim = context.claim;
  // The coordinator deletes and refuses these itself; one that gets here creates nothing.
  if (claim.operation == Operation::omni_cleanup || claim.operation == Operation::veo_predict)
    return std::unexpected(MediaFailure(FailureCode::request_rejected));
  auto path = context.staging.output_path(claim);
  if (!path)
    return std::unexpected(path.error());
  auto writer = StagedWriter::create(context.staging, output_limit(claim), claim.output.format);
  if (!writer)
    return std::unexpected(MediaFailure(FailureCode::request_rejected));
  // The output file already exists at this point; with no flow, the writer's destructor deletes
  // it.
  const MediaFlow* flow = flows_.find(claim.operation);
  if (flow == nullptr)
    return std::unexpected(MediaFailure(FailureCode::model_unavailable));
  auto ran = flow->run(context, state, *writer, timings_);
  if (!ran)
    return std::unexpected(ran.error());
  if (ran->finished)
    return RunSuccess{std::move(ran->outcome), std::move(*ran->finished)};
  auto output = writer->finish();
  if (!output)
    return std::unexpected(output.error());
  return RunSuccess{std::move(ran->outcome), std::move(*output)};
}

}  // namespace caldermoss::media_generation::runner
