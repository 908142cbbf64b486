/*
 * Turns the JSON text of a media claim into a MediaNativeClaim, and turns staged outputs and final
 * results back into JSON. Reading goes from the top down: read_claim applies the size cap and has
 * read_claim_object read the root, which passes nested objects to readers of their own. The first
 * ReadError ends the whole read, so the caller gets a full claim or none. Writing picks the
 * builder that fits the result's alternative and leaves out the keys of optional fields that are
 * not set.
 */
#include "media_generation/contracts/contracts.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::media_generation::contracts {
namespace {

using json::ObjectReader;
using json::ReadError;

// The member's path goes to the enum reader along with the value, so that an error about a bad
// name can say where it stood.
template <named_enum::NamedEnum E>
std::expected<E, ReadError> required_enum(ObjectReader& r, std::string_view key) {
  CALDERMOSS_TRY(value, r.value(key));
  return provider_types::read<E>(*value, r.member_path(key));
}

// An absent key and an explicit null both give an empty optional. A value that is present but
// cannot be read as E is still an error and must not be turned into an empty one.
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, ReadError> optional_enum(ObjectReader& r, std::string_view key) {
  const json::Value* value = r.optional_value(key);
  if (value == nullptr || value->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(parsed, provider_types::read<E>(*value, r.member_path(key)));
  return std::optional<E>{parsed};
}

// Like the other readers of nested objects here, it takes its ObjectReader by value and owns it to
// the end. finish() comes after the last member, so the read of a new member belongs above it.
std::expected<SpeechSpec, ReadError> read_speech(ObjectReader r) {
  SpeechSpec speech;
  CALDERMOSS_TRY_ASSIGN(speech.voice, required_enum<SpeechVoice>(r, "voice"));
  CALDERMOSS_TRY_ASSIGN(speech.instructions, r.optional_string("instructions"));
  // The number is narrowed to float, so a speed such as 1.1 is kept only to float precision.
  CALDERMOSS_TRY(speed, r.number("speed"));
  speech.speed = static_cast<float>(speed);
  CALDERMOSS_CHECK(r.finish());
  return speech;
}

std::expected<MediaOutputSpec, ReadError> read_output(ObjectReader r) {
  MediaOutputSpec output;
  CALDERMOSS_TRY_ASSIGN(output.format, required_enum<OutputFormat>(r, "format"));
  CALDERMOSS_TRY_ASSIGN(output.resolution, optional_enum<Resolution>(r, "resolution"));
  CALDERMOSS_TRY_ASSIGN(output.aspect_ratio, optional_enum<AspectRatio>(r, "aspectRatio"));
  // This and the quality below are read as eight-bit unsigned integers, so neither can be more
  // than 255.
  CALDERMOSS_TRY_ASSIGN(output.duration_seconds,
                        r.optional_integer<std::uint8_t>("durationSeconds"));
  CALDERMOSS_TRY_ASSIGN(output.output_quality, r.optional_integer<std::uint8_t>("outputQuality"));
  CALDERMOSS_CHECK(r.finish());
  return output;
}

std::expected<MediaInput, ReadError> read_input(ObjectReader r) {
  MediaInput input;
  CALDERMOSS_TRY_ASSIGN(input.role, required_enum<InputRole>(r, "role"));
  CALDERMOSS_TRY_ASSIGN(input.kind, required_enum<InputKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(input.mime_type, r.string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(input.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(input.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(input.path, r.string("path"));
  CALDERMOSS_CHECK(r.finish());
  return input;
}

// Only the revision and the idempotency key are required; the other members stay unset when the
// claim does not give them.
std::expected<Controls, ReadError> read_controls(ObjectReader r) {
  Controls c;
  CALDERMOSS_TRY_ASSIGN(c.revision, r.string("revision"));
  CALDERMOSS_TRY_ASSIGN(c.idempotency_key, r.string("idempotencyKey"));
  CALDERMOSS_TRY_ASSIGN(c.audio, r.optional_boolean("audio"));
  CALDERMOSS_TRY_ASSIGN(c.transformation, r.optional_string("transformation"));
  CALDERMOSS_TRY_ASSIGN(c.style_preset, r.optional_string("stylePreset"));
  CALDERMOSS_TRY_ASSIGN(c.max_cost_usd, r.optional_number("maxCostUsd"));
  CALDERMOSS_TRY_ASSIGN(c.draft, r.optional_boolean("draft"));
  CALDERMOSS_TRY_ASSIGN(c.draft_id, r.optional_string("draftId"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

std::expected<StagingSpec, ReadError> read_staging(ObjectReader r) {
  StagingSpec staging;
  CALDERMOSS_TRY_ASSIGN(staging.output_path, r.string("outputPath"));
  CALDERMOSS_TRY_ASSIGN(staging.max_output_bytes, r.u64("maxOutputBytes"));
  CALDERMOSS_CHECK(r.finish());
  return staging;
}

// Takes the root reader by reference and does not call finish(), unlike the nested readers above:
// the reader still belongs to the caller, which goes on with it after this returns.
std::expected<MediaNativeClaim, ReadError> read_claim_object(ObjectReader& r) {
  MediaNativeClaim claim;
  CALDERMOSS_TRY_ASSIGN(claim.attempt_id, r.string("attemptId"));
  CALDERMOSS_TRY_ASSIGN(claim.operation, required_enum<Operation>(r, "operation"));
  CALDERMOSS_TRY_ASSIGN(claim.modality, required_enum<Modality>(r, "modality"));
  CALDERMOSS_TRY_ASSIGN(claim.model, required_enum<MediaModel>(r, "model"));
  CALDERMOSS_TRY_ASSIGN(claim.mode, required_enum<MediaMode>(r, "mode"));
  CALDERMOSS_TRY_ASSIGN(claim.prompt, r.string("prompt"));
  // Two layers are unwrapped here. The macro returns early on a read error, and the optional left
  // over tells whether the object was there; without it claim.speech stays unset. The other
  // optional objects below follow the same pattern.
  CALDERMOSS_TRY(speech, r.optional_object("speech"));
  if (speech)
    CALDERMOSS_TRY_ASSIGN(claim.speech, read_speech(std::move(*speech)));
  CALDERMOSS_TRY(output, r.object("output"));
  CALDERMOSS_TRY_ASSIGN(claim.output, read_output(std::move(output)));
  // The array itself is required but may be empty, in which case claim.inputs stays empty. Inputs
  // keep the order of the array, and one bad input fails the whole claim.
  CALDERMOSS_TRY(inputs, r.array("inputs"));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    CALDERMOSS_TRY(object, inputs.object(i));
    CALDERMOSS_TRY(input, read_input(std::move(object)));
    claim.inputs.push_back(std::move(input));
  }
  CALDERMOSS_TRY(controls, r.optional_object("higgsfield"));
  if (controls)
    CALDERMOSS_TRY_ASSIGN(claim.higgsfield, read_controls(std::move(*controls)));
  CALDERMOSS_TRY_ASSIGN(claim.store_interaction, r.boolean("storeInteraction"));
  CALDERMOSS_TRY_ASSIGN(claim.previous_interaction, r.optional_string("previousInteraction"));
  CALDERMOSS_TRY_ASSIGN(claim.source_provider_video, r.optional_string("sourceProviderVideo"));
  CALDERMOSS_TRY_ASSIGN(claim.provider_operation, r.optional_string("providerOperation"));
  CALDERMOSS_TRY_ASSIGN(claim.provider_scope, r.optional_string("providerScope"));
  CALDERMOSS_TRY_ASSIGN(claim.expected_credential_revision,
                        r.optional_string("expectedCredentialRevision"));
  CALDERMOSS_TRY(retrieval, r.optional_object("retrieval"));
  if (retrieval)
    CALDERMOSS_TRY_ASSIGN(claim.retrieval, delivery::read_retrieval_claim(*retrieval));
  CALDERMOSS_TRY(staging, r.object("staging"));
  CALDERMOSS_TRY_ASSIGN(claim.staging, read_staging(std::move(staging)));
  // The deadline is kept as the text that came in; it is not parsed as a time here.
  CALDERMOSS_TRY_ASSIGN(claim.deadline_at, r.string("deadlineAt"));
  return claim;
}

// An unset value leaves the key out instead of writing null. A string that is set but empty is
// still written, so a reader can tell the two apart.
void put_optional(json::Value& out, std::string_view key, const std::optional<std::string>& v) {
  if (v)
    out[std::string(key)] = *v;
}

std::string name_of(ProviderCleanup cleanup) {
  return std::string(named_enum::to_string(cleanup));
}

// The status member is the tag that tells the three result shapes apart: "completed", "failed" or
// "cleanup_finished". The provider cleanup is written in all three.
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

// A failure may still carry usage, a cost and a retrieval record, so these are written here as
// they are for a completed result, each only when set.
json::Value failed(const FailedResult& r) {
  json::Value out = json::Value::object();
  out["status"] = "failed";
  out["failureCode"] = std::string(named_enum::to_string(r.failure_code));
  // This member has a mixed type: false, true or the string "unknown". Whoever reads it must
  // compare with all three, because a plain truth test in JavaScript would take "unknown" for
  // true.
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
  if (r.cost_usd)
    out["costUsd"] = *r.cost_usd;
  return out;
}

}  // namespace

// Only the byte cap is set here; the other read options keep their defaults.
std::expected<MediaNativeClaim, json::ReadError> read_claim(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kClaimReplyCap;
  return json::read_record<MediaNativeClaim>(text, options, read_claim_object);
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
  // std::get throws std::bad_variant_access if the variant holds something else, so an alternative
  // added to MediaNativeResult needs its own branch above this line.
  const auto& cleanup = std::get<CleanupFinishedResult>(result);
  json::Value out = json::Value::object();
  out["status"] = "cleanup_finished";
  out["providerCleanup"] = name_of(cleanup.provider_cleanup);
  put_optional(out, "credentialRevision", cleanup.credential_revision);
  return out;
}

}  // namespace caldermoss::media_generation::contracts
