/*
 * Streams a run's source bytes from the agent service into a scratch file and hands that file over
 * only when it matches the run's disclosure. Download handles the chunks as they arrive: it
 * compares the declared length once, caps the total, keeps the opening bytes, feeds the digest and
 * writes to disk. After the transfer, download_approved_source() goes through the callback's own
 * failure, the reply's status and completeness, the count, the digest and the media signature, in
 * that order. A refusal carries a message, a code and an advised action, while a cancel is an
 * outcome of its own.
 */
#include "media/analysis/source/source.hpp"

#include <limits>
#include <optional>

#include "digest/digest.hpp"
#include "media/analysis/media_signature/media_signature.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::source {
namespace {

using sidecar::loopback_client::Reply;
using sidecar::loopback_client::SidecarResponseError;

constexpr std::string_view kChangedAction = "Review the current file and upload it again.";
constexpr std::string_view kInvalidAction = "Retry processing the current file.";
constexpr std::string_view kSizeChanged = "The uploaded file size changed before analysis.";
constexpr std::string_view kChangedAfterUpload =
    "The file changed after upload and was not sent to Gemini.";
constexpr std::string_view kCannotPrepare =
    "Caldermoss could not prepare the uploaded file for analysis.";

// A missing header gives no value, which compares unequal to every expected size, so a reply
// without Content-Length is refused as a size change.
std::optional<std::uint64_t> declared_length(const Reply& head) {
  auto header = head.header("Content-Length");
  if (!header)
    return std::nullopt;
  return text::decimal_u64(*header);
}

// What the body has brought so far.
struct Download {
  std::uint64_t expected = 0;
  std::uint64_t count = 0;
  std::string head;
  digest::Sha256 sha;
  std::optional<temporary_file::TemporaryFile> file;
  // The stream callback can only answer false, so the reason is left here for the caller to pick
  // up after send().
  std::optional<SourceFailure> failure;
  bool length_checked = false;

  // The declared length, then the scratch file, once before the first byte is kept.
  bool begin(const Reply& reply) {
    if (length_checked)
      return true;
    // Set ahead of the checks, so the comparison and the file creation run once at most, whether
    // the first chunk or the empty-body check gets here first.
    length_checked = true;
    if (declared_length(reply) != expected) {
      failure = changed(std::string(kSizeChanged));
      return false;
    }
    auto created = temporary_file::TemporaryFile::create();
    if (!created) {
      failure = invalid(std::string(kCannotPrepare));
      return false;
    }
    file.emplace(std::move(*created));
    return true;
  }

  bool take(const Reply& reply, std::string_view chunk) {
    if (!begin(reply))
      return false;
    // Compared by subtraction so that the sum below cannot wrap round to a small number and pass
    // the size limit.
    if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - count) {
      failure = invalid("The uploaded file size is invalid.");
      return false;
    }
    // Never more than the disclosed size reaches the disk.
    if (count + chunk.size() > expected) {
      // With 10 bytes expected and 8 kept, a chunk of 3 would make 11: it is refused whole, before
      // the count, the digest or the file changes.
      failure = changed(std::string(kSizeChanged));
      return false;
    }
    count += chunk.size();
    // Filled across chunks up to kHeadBytes: two chunks of 3000 bytes add 3000 and then 1096, and
    // later ones add nothing.
    if (head.size() < kHeadBytes)
      head.append(chunk.substr(0, kHeadBytes - head.size()));
    sha.update(chunk);
    if (!file->write(chunk)) {
      failure = invalid(std::string(kCannotPrepare));
      return false;
    }
    return true;
  }
};

}  // namespace

SourceFailure changed(std::string message) {
  return SourceFailure{std::move(message), "analysis_source_changed", kChangedAction};
}

SourceFailure invalid(std::string message) {
  return SourceFailure{std::move(message), "analysis_source_invalid", kInvalidAction};
}

// SourceFailure holds its code as a view, so the branches return literals; a view of the local
// `code` would dangle. An absent or unknown code ends as analysis_source_invalid.
SourceFailure classify_sidecar_source_error(const SidecarResponseError& e) {
  const std::string code = e.code.value_or("");
  if (code == "analysis_source_changed")
    return SourceFailure{e.message, "analysis_source_changed", kChangedAction};
  if (code == "analysis_consent_expired")
    return SourceFailure{e.message, "analysis_consent_expired",
                         "Upload the file again to request fresh analysis."};
  if (code == "analysis_source_unsupported")
    return SourceFailure{e.message, "analysis_source_unsupported",
                         "Choose a supported PDF, image, audio, or video file."};
  if (code == "analysis_source_status_invalid")
    return SourceFailure{e.message, "analysis_source_status_invalid",
                         "Retry processing instead of reusing this run."};
  return SourceFailure{e.message, "analysis_source_invalid", kInvalidAction};
}

SourceOutcome download_approved_source(const sidecar::SidecarSupervisor& supervisor,
                                       const contracts::ArtifactAnalysisRecord& record,
                                       const cancellation::AnalysisCancellation& cancellation) {
  const auto& disclosure = record.disclosure;
  // The signature check and the result below dereference the media type without asking again, so
  // they depend on this refusal.
  if (!disclosure.provider_mime_type || text::trim(*disclosure.provider_mime_type).empty())
    return invalid("The analysis request is missing its media type.");
  if (cancellation.cancelled())
    return SourceCanceled{};

  auto connection = supervisor.connection_with_generation();
  if (!connection)
    return classify_sidecar_source_error(SidecarResponseError{connection.error(), std::nullopt});
  // The run id holds only letters, digits and "-": it stands in the path as it is.
  auto request = sidecar::loopback_client::loopback_request(
      connection->first, sidecar::loopback_client::Method::get,
      "/artifact-analysis/" + record.run_id + "/source");
  if (!request)
    return classify_sidecar_source_error(SidecarResponseError{request.error(), std::nullopt});

  Download download;
  download.expected = disclosure.byte_size;
  // The callback keeps a reference to `download`, which must stay in place until send() has
  // returned.
  request->stream_success_body([&download](const Reply& head, std::string_view chunk) {
    return download.take(head, chunk);
  });
  // There is no deadline, so a long transfer is not cut off by time; the token lets a cancel end
  // it.
  auto reply = request->send(async_runtime::Deadline::never(), cancellation.token());
  if (!reply) {
    if (reply.error() == sidecar::loopback_client::SendError::stopped)
      return SourceCanceled{};
    return classify_sidecar_source_error(SidecarResponseError::transport());
  }
  // Looked at before the reply's status and completeness, so a size mismatch is reported as such
  // and not as an incomplete read.
  if (download.failure)
    return std::move(*download.failure);
  auto checked = sidecar::loopback_client::ensure_success_response_detailed(std::move(*reply));
  if (!checked)
    return classify_sidecar_source_error(checked.error());
  if (!checked->body_complete)
    return invalid("The uploaded file could not be read completely.");
  // An empty body brought no chunk: its length is checked here.
  if (!download.begin(*checked))
    return std::move(*download.failure);

  // take() has already ruled out a surplus, so this catches a shortfall, such as 8 bytes received
  // of 10.
  if (download.count != download.expected)
    return changed(std::string(kChangedAfterUpload));
  auto digest = download.sha.finish();
  if (!digest || digest::hex(*digest) != disclosure.sha256)
    return changed(std::string(kChangedAfterUpload));
  // A returned value is the refusal text and no value means accepted. The head is judged after the
  // digest, so these are known to be the disclosed file's first bytes.
  if (auto refusal = media_signature::validate_media_signature(
          disclosure.file_name, *disclosure.provider_mime_type, download.head)) {
    return SourceFailure{std::move(*refusal), "analysis_media_invalid",
                         "Choose a supported file whose type matches its extension and try again."};
  }
  // begin() has succeeded by now, even for an empty body, so `file` holds a value.
  if (!download.file->flush())
    return invalid(std::string(kCannotPrepare));
  // Moving the file out passes on the duty to delete it; on the earlier returns `download` still
  // owns it and removes it.
  return ApprovedAnalysisSource{*disclosure.provider_mime_type, std::move(*download.file),
                                download.count};
}

}  // namespace caldermoss::artifact_analysis::source
