/*
 * Moves staged references and local video through scratch files into the Files API and keeps the
 * names needed to delete them again. prepare takes each reference in turn: it checks the declared
 * size, fetches the bytes from the sidecar, uploads them and stores the resulting URI under the
 * reference's position. upload_video decodes its data and joins the same upload path. Every upload
 * is noted in uploaded_, which the destructor hands to the clean-up, so an early error return also
 * releases what was already sent.
 */
#include "media/images/staged_inputs/staged_inputs.hpp"

#include <limits>

#include "base64/base64.hpp"
#include "media/analysis/temporary_file/temporary_file.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::image_generation::staged_inputs {
namespace {

using artifact_analysis::temporary_file::TemporaryFile;
namespace loopback = sidecar::loopback_client;

std::unexpected<ImageFailure> reference_invalid() {
  return std::unexpected(ImageFailure(contracts::codes::reference_invalid));
}

// An absent header gives nullopt, which never equals a size, so the callers' comparison also
// rejects a reply that declares no length.
std::optional<std::uint64_t> declared_length(const loopback::Reply& reply) {
  auto header = reply.header("Content-Length");
  if (!header)
    return std::nullopt;
  return text::decimal_u64(*header);
}

// The bytes of one staged reference, streamed into a scratch file.
std::expected<TemporaryFile, ImageFailure> fetch_reference(
    const sidecar::SidecarSupervisor& supervisor, std::string_view attempt_id, std::size_t position,
    std::uint64_t byte_size, std::stop_token stop) {
  auto connection = supervisor.connection_with_generation();
  if (!connection)
    return reference_invalid();
  auto request = loopback::loopback_request(connection->first, loopback::Method::get,
                                            "/image-generation/native/" + std::string(attempt_id) +
                                                "/reference/" + std::to_string(position));
  if (!request)
    return reference_invalid();
  // Created on the first chunk, once the head's declared length has been checked. It stays empty
  // if no chunk arrives, which the final check treats as a failure.
  std::optional<TemporaryFile> file;
  std::uint64_t received = 0;
  bool failed = false;
  request->stream_success_body([&](const loopback::Reply& head, std::string_view chunk) {
    if (!file) {
      auto created = TemporaryFile::create();
      if (declared_length(head) != byte_size || !created) {
        failed = true;
        return false;
      }
      file.emplace(std::move(*created));
    }
    // received never exceeds byte_size, so subtracting cannot wrap, whereas adding the chunk size
    // first might. With 10 bytes expected and 8 received, a 3-byte chunk stops the transfer.
    if (chunk.size() > byte_size - received || !file->write(chunk)) {
      failed = true;
      return false;
    }
    received += chunk.size();
    return true;
  });
  auto reply = request->send(async_runtime::Deadline::never(), std::move(stop));
  if (!reply || failed || reply->status < 200 || reply->status > 299 || !reply->body_complete)
    return reference_invalid();
  // A short body fails here. The flush has to succeed before the file is handed on, because the
  // upload opens it by directory and name.
  if (declared_length(*reply) != byte_size || !file || received != byte_size || !file->flush())
    return reference_invalid();
  return std::move(*file);
}

}  // namespace

// Held by pointer so that the defaulted move leaves context_ null, which tells the destructor of a
// moved-from value to do nothing.
StagedInputs::StagedInputs(StagingContext context, secret::SecretString key)
    : context_(std::make_unique<StagingContext>(std::move(context))),
      key_(std::make_unique<secret::SecretString>(std::move(key))) {}

StagedInputs::~StagedInputs() {
  if (!context_ || uploaded_.empty())
    return;
  // The task may outlive this object, so it captures its own client and takes over the key and
  // names instead of referring to members.
  auto cleanup = [client = context_->client, key = std::move(key_), names = std::move(uploaded_)] {
    // One after the other, in upload order; a file that cannot be deleted stays behind.
    for (const std::string& name : names)
      (void)client.delete_file(*key, name);
  };
  if (context_->runtime)
    context_->runtime->spawn(std::move(cleanup));
  else
    cleanup();
}

std::expected<StagedInputs, ImageFailure> StagedInputs::prepare(
    const contracts::NativeImageRequest& request, const secret::SecretString& key,
    const sidecar::SidecarSupervisor& supervisor, StagingContext context, std::stop_token stop) {
  // Built before the loop so that its destructor deletes the files uploaded so far if a later
  // reference fails.
  StagedInputs staged(std::move(context), key.clone());
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < request.references.size(); ++position) {
    const contracts::ImageReference& ref = request.references[position];
    if (!ref.staged_index)
      continue;
    // The sum is checked for overflow before it is made; a wrapped total could slip under the
    // limit below.
    if (!ref.byte_size || *ref.byte_size > std::numeric_limits<std::uint64_t>::max() - total)
      return reference_invalid();
    total += *ref.byte_size;
    // The staged index must equal the position in the request: a staged reference in second place
    // has to carry 1. These checks use declared sizes, so an excessive total is refused before
    // that reference is fetched.
    if (!request.is_nano_banana_3() || *ref.staged_index != position || total > kStagedTotalLimit ||
        *ref.byte_size == 0)
      return reference_invalid();
    auto file = fetch_reference(supervisor, request.attempt_id, position, *ref.byte_size, stop);
    if (!file)
      return std::unexpected(std::move(file.error()));
    auto uri = staged.upload(kReferenceDisplayName, ref.mime_type,
                             {file->directory(), file->name()}, *ref.byte_size, stop);
    if (!uri)
      return std::unexpected(std::move(uri.error()));
    staged.reference_uris_[position] = std::move(*uri);
  }
  return staged;
}

std::expected<std::string, ImageFailure> StagedInputs::upload(
    std::string_view display_name, std::string_view mime_type,
    const artifact_analysis::gemini_client::UploadFile& file, std::uint64_t size,
    std::stop_token stop) {
  const GeminiArtifactClient& client = context_->client;
  auto uploaded = client.upload(*key_, display_name, mime_type, file, size, stop);
  if (!uploaded)
    return std::unexpected(ImageFailure(contracts::codes::not_submitted));
  // Recorded before the wait, so the clean-up deletes it whatever happens next.
  uploaded_.push_back(uploaded->name);
  // The deadline is taken here, after the upload, so a slow transfer does not use up the
  // activation limit.
  auto active = client.wait_until_active(
      *key_, uploaded->name, mime_type, stop,
      async_runtime::Deadline::after(*client.transport().clock, context_->activation_limit));
  if (!active)
    return std::unexpected(ImageFailure(contracts::codes::not_submitted));
  // The URI goes into the interaction, so it is accepted only as the base URL, /v1/ or /v1beta/,
  // and the very name that was uploaded.
  const std::string& base = client.base_url();
  if (active->name != uploaded_.back() || (active->uri != base + "/v1/" + active->name &&
                                           active->uri != base + "/v1beta/" + active->name))
    return reference_invalid();
  return active->uri;
}

// The URI is only returned, not added to reference_uris_, but the uploaded name is still recorded
// for the clean-up. The size passed on is that of the decoded bytes, not of the base64 text.
std::expected<std::string, ImageFailure> StagedInputs::upload_video(
    const contracts::LocalMedia& media, std::stop_token stop) {
  auto bytes = base64::decode(media.data);
  if (!bytes)
    return reference_invalid();
  auto file = TemporaryFile::create();
  if (!file || !file->write(*bytes) || !file->flush())
    return reference_invalid();
  return upload(kVideoDisplayName, media.mime_type, {file->directory(), file->name()},
                bytes->size(), std::move(stop));
}

}  // namespace caldermoss::image_generation::staged_inputs
