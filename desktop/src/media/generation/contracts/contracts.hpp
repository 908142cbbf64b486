/*
 * Defines the data that passes through one generation attempt: the claim it starts from, the
 * failure or provider outcome a flow hands back, and the result that is reported. read_claim
 * builds the claim, and to_json writes one of three result variants. Enumerations that appear in
 * the JSON pair with a name table by position, so an enumerator and its name have to move
 * together.
 */
#pragma once

// The claim an attempt is run from and the result it ends with. The claim is read strictly: an
// unknown or repeated key anywhere, a missing required one or a value of another type refuses it
// whole. The result leaves unset keys out.

#include <atomic>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/delivery/delivery.hpp"
#include "media/generation/provider_types/provider_types.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::contracts {

using delivery::DeliveryDiagnostic;
using delivery::DeliveryFacts;
using delivery::MediaUsage;
using delivery::RetrievalCheckpoint;
using delivery::RetrievalClaim;
using provider_types::AspectRatio;
using provider_types::InputKind;
using provider_types::InputRole;
using provider_types::MediaMode;
using provider_types::MediaModel;
using provider_types::Modality;
using provider_types::Operation;
using provider_types::OutputFormat;
using provider_types::Resolution;
using provider_types::SpeechVoice;

// The claim reply is small; inputs travel as staged files.
inline constexpr std::size_t kClaimReplyCap = 1024 * 1024;

// The defaults here and in the structs below only give a fresh object defined values. The claim
// reader demands the voice and speed keys, so neither default can stand in for a missing one.
struct SpeechSpec {
  SpeechVoice voice = SpeechVoice::alloy;
  std::optional<std::string> instructions;
  float speed = 1.0F;
};

// The format is always given, while an unset optional means the claim did not name that property.
struct MediaOutputSpec {
  OutputFormat format = OutputFormat::mp3;
  std::optional<Resolution> resolution;
  std::optional<AspectRatio> aspect_ratio;
  std::optional<std::uint8_t> duration_seconds;
  std::optional<std::uint8_t> output_quality;
};

// Describes one staged file by path, with its expected size and digest, so the bytes themselves
// never enter the claim.
struct MediaInput {
  InputRole role = InputRole::first_frame;
  InputKind kind = InputKind::image;
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string path;
};

// Where the output goes and the most bytes it may have, both set by the claim.
struct StagingSpec {
  std::string output_path;
  std::uint64_t max_output_bytes = 0;
};

struct Controls {
  std::string revision;
  std::string idempotency_key;
  std::optional<bool> audio;
  std::optional<std::string> transformation;
  std::optional<std::string> style_preset;
  // Unset means no maximum was named, which differs from a maximum of 0.
  std::optional<double> max_cost_usd;
  std::optional<bool> draft;
  std::optional<std::string> draft_id;
};

// The coordinator uses the operation to choose between cleanup and generation, and the model to
// choose whose credential to read. Both are checked by validate_claim before any key is touched.
struct MediaNativeClaim {
  std::string attempt_id;
  Operation operation = Operation::openai_speech;
  Modality modality = Modality::speech;
  MediaModel model = MediaModel::gpt_4o_mini_tts;
  MediaMode mode = MediaMode::speech;
  std::string prompt;
  std::optional<SpeechSpec> speech;
  MediaOutputSpec output;
  std::vector<MediaInput> inputs;
  std::optional<Controls> higgsfield;
  bool store_interaction = false;
  std::optional<std::string> previous_interaction;
  std::optional<std::string> source_provider_video;
  std::optional<std::string> provider_operation;
  std::optional<std::string> provider_scope;
  // Compared as text with the decimal revision of the credential just read. With "7" here and
  // revision 8 in store, the attempt fails with credential_context_mismatch; unset skips the
  // comparison.
  std::optional<std::string> expected_credential_revision;
  // For a cleanup claim this lists what to delete. Without it the cleanup finishes as
  // not_applicable.
  std::optional<RetrievalClaim> retrieval;
  StagingSpec staging;
  // Kept as text and parsed only when the deadline timer is set up, where text that does not parse
  // falls back to the longest time allowed for an attempt.
  std::string deadline_at;
};

// The whole reply body; only white space may follow the object.
std::expected<MediaNativeClaim, json::ReadError> read_claim(std::string_view text);

// The values run from 0 without gaps because they serve as positions in the table below. A code
// added after timeout also needs the table's template argument changed.
enum class FailureCode : std::uint8_t {
  credential_missing,
  credential_invalid,
  credential_unavailable,
  credential_context_mismatch,
  model_unavailable,
  speech_model_retired,
  quota_exhausted,
  cost_limit,
  request_rejected,
  safety_blocked,
  region_unavailable,
  conversation_expired,
  source_ineligible,
  provider_failed,
  output_invalid,
  output_too_large,
  download_failed,
  outcome_unknown,
  canceled,
  timeout,
};
// Names follow the enumerators one for one: quota_exhausted has the value 6, and the entry at
// index 6 is "media_quota_exhausted". Swapping two entries would still compile but report the
// wrong code.
inline constexpr auto kFailureCodeNames =
    named_enum::name_table<FailureCode::timeout>({"media_credential_missing",
                                                  "media_credential_invalid",
                                                  "media_credential_unavailable",
                                                  "media_credential_context_mismatch",
                                                  "media_model_unavailable",
                                                  "media_speech_model_retired",
                                                  "media_quota_exhausted",
                                                  "media_cost_limit",
                                                  "media_request_rejected",
                                                  "media_safety_blocked",
                                                  "media_region_unavailable",
                                                  "media_conversation_expired",
                                                  "media_source_ineligible",
                                                  "media_provider_failed",
                                                  "media_output_invalid",
                                                  "media_output_too_large",
                                                  "media_download_failed",
                                                  "media_outcome_unknown",
                                                  "media_canceled",
                                                  "media_timeout"});
// The parameter is unnamed because only its type matters: it selects this table by overload, and
// its value is ignored.
constexpr const auto& enum_names(FailureCode) {
  return kFailureCodeNames;
}

enum class ProviderCleanup : std::uint8_t {
  not_applicable,
  deleted,
  retained,
  failed,
  unknown,
  pending
};
// Same pairing by position, with pending as the last entry.
inline constexpr auto kProviderCleanupNames = named_enum::name_table<ProviderCleanup::pending>(
    {"not_applicable", "deleted", "retained", "failed", "unknown", "pending"});
constexpr const auto& enum_names(ProviderCleanup) {
  return kProviderCleanupNames;
}

// Whether the generation reached the provider; "unknown" is written as a string.
enum class Submitted : std::uint8_t { no, yes, unknown };

// The submission marker's three states.
enum SubmissionMark : std::uint8_t { kNotSent = 0, kSentUnanswered = 1, kProviderHolds = 2 };
using SubmissionMarker = std::atomic<std::uint8_t>;

// What a flow or staging hands back on failure: a code, and where a file delivery failed.
struct MediaFailure {
  // A default-built failure reads as provider_failed, never as some neutral value, so it cannot
  // pass for a success.
  FailureCode code = FailureCode::provider_failed;
  std::optional<DeliveryDiagnostic> diagnostic;

  // Has to be asked for, since the constructor below suppresses the implicit one.
  MediaFailure() = default;
  // Left implicit so that a bare FailureCode converts to a failure without a diagnostic.
  MediaFailure(FailureCode c, std::optional<DeliveryDiagnostic> d = std::nullopt)  // NOLINT
      : code(c), diagnostic(d) {}
  bool operator==(const MediaFailure&) const = default;
};

// What a successful run learned from the provider besides the file. Settling copies these fields
// into CompletedResult.
struct ProviderOutcome {
  std::optional<MediaUsage> usage;
  std::optional<std::string> lyrics;
  std::optional<std::string> interaction_handle;
  std::optional<std::string> provider_video_handle;
};

// Describes the finished file by type, size and digest. It has no path, so none reaches the
// reported result.
struct StagedOutput {
  std::string mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  bool operator==(const StagedOutput&) const = default;
};

// Gathers the staged file, the provider outcome and the facts recorded during the run. The
// revision is that of the credential the attempt read.
struct CompletedResult {
  StagedOutput output;
  std::optional<std::string> lyrics;
  std::optional<std::string> interaction_handle;
  std::optional<std::string> provider_video_handle;
  std::optional<MediaUsage> usage;
  ProviderCleanup provider_cleanup = ProviderCleanup::not_applicable;
  std::optional<RetrievalCheckpoint> retrieval;
  std::optional<std::string> credential_revision;
  std::optional<std::string> provider_scope;
  std::optional<std::string> provider_operation;
  std::optional<double> cost_usd;
};

// Usage, cost and retrieval are kept on failure as well, because a provider may have done work
// before the attempt broke off.
struct FailedResult {
  FailureCode failure_code = FailureCode::provider_failed;
  // Derived from the submission marker and the failure code when the attempt is settled; the
  // default claims nothing was sent.
  Submitted submitted = Submitted::no;
  ProviderCleanup provider_cleanup = ProviderCleanup::not_applicable;
  std::optional<DeliveryDiagnostic> diagnostic;
  std::optional<MediaUsage> usage;
  std::optional<std::string> output_expires_at;
  std::optional<RetrievalCheckpoint> retrieval;
  std::optional<std::string> credential_revision;
  std::optional<std::string> provider_scope;
  std::optional<std::string> provider_operation;
  std::optional<double> cost_usd;
};

// The end of a cleanup that ran, including one in which deletes failed: that shows in
// provider_cleanup, not as a FailedResult.
struct CleanupFinishedResult {
  ProviderCleanup provider_cleanup = ProviderCleanup::not_applicable;
  std::optional<std::string> credential_revision;
};

using MediaNativeResult = std::variant<CompletedResult, FailedResult, CleanupFinishedResult>;

// "status" first, then the variant's keys in order.
json::Value to_json(const MediaNativeResult& result);
json::Value to_json(const StagedOutput& output);

}  // namespace caldermoss::media_generation::contracts
