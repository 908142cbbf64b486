/*
 * Runs one video attempt from upload to staged output and settles what becomes of the objects it
 * made at the provider. The run method records uploads and the interaction in a ProviderObjects as
 * soon as it knows them, so a failure before the hand-off can go through clean_up with the names
 * gathered so far. Inline bytes are written and cleaned up here, while a URI answer is
 * checkpointed first and then delivered by omni_retrieval, with cleanup left pending.
 */
#include "media/generation/providers/omni/flow/omni_flow.hpp"

#include <nlohmann/json.hpp>

#include "media/generation/generated_file/generated_file.hpp"
#include "media/generation/providers/omni/retrieval/omni_retrieval.hpp"

namespace caldermoss::media_generation::omni_flow {
namespace {

using contracts::FailureCode;
using contracts::ProviderCleanup;
namespace gemini_transport = artifact_analysis::gemini_transport;

// The extension is whatever follows the last slash of the MIME type, so input 0 of type video/mp4
// becomes forvale-input-0.mp4. A type without a slash is used whole. The index keeps two inputs of
// the same type apart.
std::string display_name(std::size_t index, std::string_view mime_type) {
  const auto slash = mime_type.rfind('/');
  const std::string_view ext =
      slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1);
  return "forvale-input-" + std::to_string(index) + "." + std::string(ext);
}

}  // namespace

MediaFailure files_failure(const gemini_transport::GeminiArtifactError& error,
                           FailureCode fallback) {
  const auto* failure = std::get_if<gemini_transport::GeminiFailure>(&error);
  if (failure == nullptr)
    return MediaFailure(FailureCode::canceled);
  if (failure->code == "gemini_key_rejected")
    return MediaFailure(FailureCode::credential_invalid);
  if (failure->code == "gemini_quota_exhausted")
    return MediaFailure(FailureCode::quota_exhausted);
  // Any other code takes the caller's fallback, which run sets to source_ineligible for both the
  // upload and the wait.
  return MediaFailure(fallback);
}

ProviderCleanup OmniFlow::clean_up(const ProviderObjects& objects,
                                   const runner::AttemptContext& context) const {
  // An uncertain attempt does not count as empty even with no names recorded, because an
  // interaction may exist that cannot be deleted from here.
  if (objects.files.empty() && !objects.interaction && !objects.uncertain)
    return ProviderCleanup::not_applicable;
  // A claim that stores its interaction deletes nothing, the uploaded files included.
  if (context.claim.store_interaction)
    return objects.uncertain ? ProviderCleanup::unknown : ProviderCleanup::retained;
  const auto key = secret::SecretString::copy_of(context.api_key);
  // Each delete call stands to the left of the && so that it runs even after an earlier one
  // failed. With the operands swapped, the first failure would skip the remaining files.
  bool all = true;
  if (objects.interaction)
    all = transport::delete_interaction(settings_.transport, key, *objects.interaction) && all;
  for (const auto& file : objects.files)
    all = settings_.files.delete_file(key, file) && all;
  // A failed delete outranks uncertainty. With every delete done, uncertain still turns the result
  // into unknown.
  if (!all)
    return ProviderCleanup::failed;
  return objects.uncertain ? ProviderCleanup::unknown : ProviderCleanup::deleted;
}

std::expected<runner::FlowSuccess, MediaFailure> OmniFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings& timings) const {
  const auto& claim = context.claim;
  const std::stop_token cancel = context.cancellation->token();
  const auto key = secret::SecretString::copy_of(context.api_key);
  ProviderObjects objects;
  // Captures objects by reference, so clean_up sees it as it stands at the moment of failure. New
  // names and the uncertain flag must therefore be set before this is called.
  const auto fail_cleaning = [&](MediaFailure failure) -> std::unexpected<MediaFailure> {
    state.cleanup = clean_up(objects, context);
    return std::unexpected(std::move(failure));
  };

  std::vector<omni::UploadedInput> uploaded;
  for (std::size_t i = 0; i < claim.inputs.size(); ++i) {
    const auto& input = claim.inputs[i];
    if (auto path = context.staging.input_path(input); !path)
      return fail_cleaning(path.error());
    if (auto checked = staging::verify_input_file(context.staging, input); !checked)
      return fail_cleaning(checked.error());
    // The name is relative to the staging directory descriptor and uses only the last component of
    // input.path, so other directories in that path do not decide which file is sent.
    const std::string name = std::string(staging::kInputsDirName) + "/" +
                             std::filesystem::path(input.path).filename().string();
    auto file =
        settings_.files.upload(key, display_name(i, input.mime_type), input.mime_type,
                               {context.staging.directory_fd(), name}, input.byte_size, cancel);
    if (!file)
      return fail_cleaning(files_failure(file.error(), FailureCode::source_ineligible));
    // Recorded before the wait, so a file that never becomes active is still deleted.
    objects.files.push_back(file->name);
    auto active = settings_.files.wait_until_active(key, file->name, input.mime_type, cancel);
    if (!active)
      return fail_cleaning(files_failure(active.error(), FailureCode::source_ineligible));
    uploaded.push_back({active->uri, active->mime_type, input.kind, input.role});
  }

  const auto body = omni::request_body(claim, omni::ordered(std::move(uploaded)));
  // The host hears of the submission before the request goes out. If it cannot be told, the
  // attempt ends with no interaction made and only the uploads to remove.
  if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
    return fail_cleaning(reported.error());
  auto request = settings_.transport.gemini(outside_http::Method::post, "interactions", key);
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
  auto answer = transport::send_generation(settings_.transport, std::move(request),
                                           context.submitted, cancel, omni::kAnswerCap);
  if (!answer) {
    // The interaction may exist without a known id if the request left and its result is unknown
    // or was never answered. A marker of kNotSent rules that out, so clean_up can still report the
    // uploads as deleted.
    const auto marker = context.submitted.load();
    if (marker != contracts::kNotSent && (answer.error().code == FailureCode::outcome_unknown ||
                                          marker == contracts::kSentUnanswered))
      objects.uncertain = true;
    return fail_cleaning(answer.error());
  }
  // The id is kept only if it is a string and a check is set and accepts it; an empty valid_handle
  // accepts no id.
  if (const auto id = answer->is_object() ? answer->find("id") : answer->end();
      id != answer->end() && id->is_string() && settings_.valid_handle &&
      settings_.valid_handle(id->get_ref<const std::string&>()))
    objects.interaction = id->get<std::string>();
  // An answer arrived, so an interaction without a usable id is one that clean_up cannot name, and
  // it can then report neither deleted nor retained.
  objects.uncertain = !objects.interaction;

  auto output = omni::parse_response(*answer, claim.store_interaction, settings_.valid_handle);
  if (!output) {
    // No outcome exists when parsing fails, so usage is read straight from the answer and a
    // refused generation still has its usage recorded.
    state.facts.usage = transport::usage_from_interaction(*answer);
    return fail_cleaning(output.error());
  }
  state.facts.usage = output->outcome.usage;

  if (const auto* uri = std::get_if<omni::VideoUri>(&output->video)) {
    const auto id = generated_file::generated_file_id(settings_.transport.base(), uri->uri);
    if (!id) {
      // The answer points to an output file that cannot be named, so clean_up must not claim that
      // everything was deleted.
      objects.uncertain = true;
      return fail_cleaning(MediaFailure(FailureCode::output_invalid));
    }
    // The output file joins the uploads, so the checkpoint lists both kinds under files.
    objects.files.push_back("files/" + *id);
    contracts::RetrievalCheckpoint checkpoint{"files/" + *id, objects.files, objects.interaction,
                                              output->outcome.usage,
                                              std::string(context.credential_revision)};
    if (context.host.checkpoint(checkpoint))
      return fail_cleaning(MediaFailure(FailureCode::canceled));
    state.facts.retrieval = checkpoint;
    // The provider's objects now belong to the retrieval the checkpoint describes.
    state.cleanup = ProviderCleanup::pending;
    const omni_retrieval::Delivery delivery{settings_.transport, settings_.fetch, timings};
    auto staged =
        omni_retrieval::deliver_generated_file(delivery, writer, *id, context, state.facts);
    // Returns without fail_cleaning, because deleting the files here would take away what the
    // checkpoint points to.
    if (!staged)
      return std::unexpected(staged.error());
    return runner::FlowSuccess{std::move(output->outcome), std::move(*staged)};
  }

  const auto& bytes = std::get<omni::VideoBytes>(output->video).bytes;
  auto written = writer.write(bytes);
  std::expected<contracts::StagedOutput, MediaFailure> staged =
      written ? writer.finish() : std::unexpected(written.error());
  // The video is already in hand, so the provider's copies are dealt with whether or not staging
  // succeeded.
  state.cleanup = clean_up(objects, context);
  if (!staged)
    return std::unexpected(staged.error());
  return runner::FlowSuccess{std::move(output->outcome), std::move(*staged)};
}

}  // namespace caldermoss::media_generation::omni_flow
