/*
 * Turns claim text into a MediaNativeClaim and a finished result into JSON. The constexpr tables
 * pair each JSON key with the struct member it fills, and kClaim nests the smaller tables for
 * speech, output, inputs, controls and staging. Reading goes from text through the strict parser
 * to kClaim, and the first error ends it. Writing picks one function per result variant, and each
 * adds its keys in a fixed order and skips those that are unset.
 */
#include "media/generation/contracts/contracts.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::media_generation::contracts {
namespace {

using json::ReadError;
namespace record = json::record;
using record::optional;
using record::required;
using record::Text;

using provider_types::Named;

struct Speed {
  using type = float;
  static record::Read<float> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(speed, json::as_double(v, path));
    return static_cast<float>(speed);
  }
};

// The claim and each object in it name every member they may have, and no other.
constexpr record::Options kForm{.array_form = false, .located = true};
using U8 = record::Int<std::uint8_t>;

// This table and those for output, input, controls and staging stand before kClaim because it
// names them as template arguments. A key added to a struct has to be added to its table too, or a
// claim that carries it is refused.
constexpr auto kSpeech =
    record::fields<SpeechSpec>(kForm, required<Named<SpeechVoice>>("voice", &SpeechSpec::voice),
                               optional<Text>("instructions", &SpeechSpec::instructions),
                               required<Speed>("speed", &SpeechSpec::speed));

using O = MediaOutputSpec;
// Only the format must be present. Duration and quality are read into 8-bit fields, so neither can
// hold more than 255.
constexpr auto kOutput =
    record::fields<O>(kForm, required<Named<OutputFormat>>("format", &O::format),
                      optional<Named<Resolution>>("resolution", &O::resolution),
                      optional<Named<AspectRatio>>("aspectRatio", &O::aspect_ratio),
                      optional<U8>("durationSeconds", &O::duration_seconds),
                      optional<U8>("outputQuality", &O::output_quality));

using I = MediaInput;
constexpr auto kInput = record::fields<I>(
    kForm, required<Named<InputRole>>("role", &I::role),
    required<Named<InputKind>>("kind", &I::kind), required<Text>("mimeType", &I::mime_type),
    required<record::U64>("byteSize", &I::byte_size), required<Text>("sha256", &I::sha256),
    required<Text>("path", &I::path));

using C = Controls;
// The revision and idempotency key are required once the object is there, although the object
// itself is optional in kClaim.
constexpr auto kControls = record::fields<C>(
    kForm, required<Text>("revision", &C::revision),
    required<Text>("idempotencyKey", &C::idempotency_key),
    optional<record::Bool>("audio", &C::audio),
    optional<Text>("transformation", &C::transformation),
    optional<Text>("stylePreset", &C::style_preset),
    optional<record::Number>("maxCostUsd", &C::max_cost_usd),
    optional<record::Bool>("draft", &C::draft), optional<Text>("draftId", &C::draft_id));

constexpr auto kStaging = record::fields<StagingSpec>(
    kForm, required<Text>("outputPath", &StagingSpec::output_path),
    required<record::U64>("maxOutputBytes", &StagingSpec::max_output_bytes));

using M = MediaNativeClaim;
// A claim without inputs still has to send an empty list, since "inputs" is required. Which
// optional members must go together is not decided here; that is left to
// capability::validate_claim.
constexpr auto kClaim = record::fields<M>(
    kForm, required<Text>("attemptId", &M::attempt_id),
    required<Named<Operation>>("operation", &M::operation),
    required<Named<Modality>>("modality", &M::modality),
    required<Named<MediaModel>>("model", &M::model), required<Named<MediaMode>>("mode", &M::mode),
    required<Text>("prompt", &M::prompt), optional<record::Of<kSpeech>>("speech", &M::speech),
    required<record::Of<kOutput>>("output", &M::output),
    required<record::List<record::Of<kInput>>>("inputs", &M::inputs),
    optional<record::Of<kControls>>("higgsfield", &M::higgsfield),
    required<record::Bool>("storeInteraction", &M::store_interaction),
    optional<Text>("previousInteraction", &M::previous_interaction),
    optional<Text>("sourceProviderVideo", &M::source_provider_video),
    optional<Text>("providerOperation", &M::provider_operation),
    optional<Text>("providerScope", &M::provider_scope),
    optional<Text>("expectedCredentialRevision", &M::expected_credential_revision),
    optional<record::Calls<&delivery::read_retrieval_claim>>("retrieval", &M::retrieval),
    required<record::Of<kStaging>>("staging", &M::staging),
    required<Text>("deadlineAt", &M::deadline_at));

// Tests presence and not content, so a set but empty string is still written as "".
void put_optional(json::Value& out, std::string_view key, const std::optional<std::string>& v) {
  if (v)
    out[std::string(key)] = *v;
}

std::string name_of(ProviderCleanup cleanup) {
  return std::string(named_enum::to_string(cleanup));
}

// The statements run in the order the keys are to appear, so a new key belongs at its place in the
// sequence. Cleanup is written even when it is not_applicable.
json::Value completed(const CompletedResult& r) {
  json::Value out = json::Value::object();
  out["status"] = "completed";
  out["output"] = to_json(r.output);
  put_optional(out, "lyrics", r.lyrics);
  put_optional(out, "interactionHandle", r.interaction_handle);
  put_optional(out, "providerVideoHandle", r.provider_video_handle);
  if (r.usage)
    out["usage"] = delivery::to_json(*r.usage);
  out["providerCleanup"] = name_of(r.provider_cleanup);
  if (r.retrieval)
    out["retrieval"] = delivery::to_json(*r.retrieval);
  put_optional(out, "credentialRevision", r.credential_revision);
  put_optional(out, "providerScope", r.provider_scope);
  put_optional(out, "providerOperation", r.provider_operation);
  if (r.cost_usd)
    out["costUsd"] = *r.cost_usd;
  return out;
}

// Unlike a completed result, this may carry a diagnostic and an output expiry, and it has no
// lyrics or provider handles.
json::Value failed(const FailedResult& r) {
  json::Value out = json::Value::object();
  out["status"] = "failed";
  out["failureCode"] = std::string(named_enum::to_string(r.failure_code));
  // The value is a boolean in two cases and a string in the third, so a reader must check the type
  // before using it. There is no default label, which lets a compiler warn when an enumerator is
  // added without a case.
  switch (r.submitted) {
    case Submitted::no:
      out["submitted"] = false;
      break;
    case Submitted::yes:
      out["submitted"] = true;
      break;
    case Submitted::unknown:
      out["submitted"] = "unknown";
      break;
  }
  out["providerCleanup"] = name_of(r.provider_cleanup);
  if (r.diagnostic)
    out["diagnostic"] = delivery::to_json(*r.diagnostic);
  if (r.usage)
    out["usage"] = delivery::to_json(*r.usage);
  put_optional(out, "outputExpiresAt", r.output_expires_at);
  if (r.retrieval)
    out["retrieval"] = delivery::to_json(*r.retrieval);
  put_optional(out, "credentialRevision", r.credential_revision);
  put_optional(out, "providerScope", r.provider_scope);
  put_optional(out, "providerOperation", r.provider_operation);
  // Tests whether a cost is set, so a known cost of 0 is written and an unknown one is left out.
  if (r.cost_usd)
    out["costUsd"] = *r.cost_usd;
  return out;
}

}  // namespace

// Size and JSON syntax are checked by the parser, under the same cap the coordinator puts on the
// reply; the table then checks keys and types. Values such as the deadline text are taken as they
// come.
std::expected<MediaNativeClaim, json::ReadError> read_claim(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kClaimReplyCap;
  CALDERMOSS_TRY(value, json::parse(text, options));
  return record::read(kClaim, value);
}

json::Value to_json(const StagedOutput& output) {
  json::Value out = json::Value::object();
  out["mimeType"] = output.mime_type;
  out["byteSize"] = output.byte_size;
  out["sha256"] = output.sha256;
  return out;
}

json::Value to_json(const MediaNativeResult& result) {
  if (const auto* done = std::get_if<CompletedResult>(&result))
    return completed(*done);
  if (const auto* failure = std::get_if<FailedResult>(&result))
    return failed(*failure);
  // Only the cleanup variant is left after the two tests above. A fourth alternative added to the
  // variant would compile but throw std::bad_variant_access here until it gets its own branch.
  const auto& cleanup = std::get<CleanupFinishedResult>(result);
  json::Value out = json::Value::object();
  out["status"] = "cleanup_finished";
  out["providerCleanup"] = name_of(cleanup.provider_cleanup);
  put_optional(out, "credentialRevision", cleanup.credential_revision);
  return out;
}

}  // namespace caldermoss::media_generation::contracts
