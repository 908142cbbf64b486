/*
 * Takes a usage report for a realtime voice session from the page, checks it and posts it to the
 * sidecar. Two stages guard the post: from_json_arg settles member names and types, and valid()
 * settles how the values fit together. A report can pass the first and still be refused by
 * record_usage, before anything is sent. The outcome of the post is reduced to null, a timeout
 * text or a not-saved text.
 */
#include "voice_sessions/realtime_voice/usage/usage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "voice_sessions/realtime_voice/contracts/contracts.hpp"

namespace caldermoss::voice_sessions::realtime_voice::usage {
namespace {

using json::ObjectReader;
using json::ReadError;

// This is 2^53 - 1. Whole numbers up to it have an exact double, so the cast in valid() loses
// nothing.
constexpr std::uint64_t kMaxExact = 9007199254740991;

// Reads a required string and maps it to the enum E. A missing member and an unknown name are both
// errors; there is no fallback value.
template <class E>
std::expected<E, ReadError> named(ObjectReader& r, std::string_view member) {
  CALDERMOSS_TRY(text, r.string(member));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  return std::unexpected(
      ReadError::invalid(r.member_path(member), fmt::format("unknown variant of \"{}\"", member)));
}

std::expected<RealtimeUsage, ReadError> read_usage(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject));
  RealtimeUsage usage;
  CALDERMOSS_TRY_ASSIGN(usage.pm_thread_id, r.string("pmThreadId"));
  CALDERMOSS_TRY_ASSIGN(usage.voice_session_id, r.string("voiceSessionId"));
  CALDERMOSS_TRY_ASSIGN(usage.kind, named<UsageKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(usage.usage_id, r.string("usageId"));
  CALDERMOSS_TRY_ASSIGN(usage.outcome, named<Outcome>(r, "outcome"));
  CALDERMOSS_TRY_ASSIGN(usage.input_tokens, r.optional_u64("inputTokens"));
  CALDERMOSS_TRY_ASSIGN(usage.output_tokens, r.optional_u64("outputTokens"));
  CALDERMOSS_TRY_ASSIGN(usage.total_tokens, r.optional_u64("totalTokens"));
  CALDERMOSS_TRY_ASSIGN(usage.transcription_seconds, r.optional_number("transcriptionSeconds"));
  // finish() must come after all the reads, as it reports members nobody asked for. The error is
  // rebuilt to list the accepted names, keeping its kind and path.
  if (auto done = r.finish(); !done) {
    return std::unexpected(ReadError{
        done.error().kind,
        done.error().message +
            "; expected one of pmThreadId, voiceSessionId, kind, usageId, outcome, inputTokens, "
            "outputTokens, totalTokens, transcriptionSeconds",
        done.error().path});
  }
  return usage;
}

json::Value count(const std::optional<std::uint64_t>& n) {
  return n ? json::Value(*n) : json::Value(nullptr);
}

}  // namespace

// Needs three usable ids and either token counts or transcription seconds, not both. A completed
// transcription with 12.5 seconds and no counts passes; adding inputTokens 3 to it fails, and so
// does a report with neither.
bool RealtimeUsage::valid() const {
  for (const std::string* id : {&pm_thread_id, &voice_session_id, &usage_id}) {
    if (!contracts::usable_id(*id))
      return false;
  }
  // Tests presence, not size: a count of 0 is a count, so inputTokens 0 alone is enough for the
  // last line to return true.
  const bool any_count = input_tokens || output_tokens || total_tokens;
  for (const auto* n : {&input_tokens, &output_tokens, &total_tokens}) {
    if (*n && **n > kMaxExact)
      return false;
  }
  // Holds for transcriptions reported by counts as well as by seconds, which is why it stands
  // before the seconds branch.
  if (kind == UsageKind::transcription && outcome != Outcome::completed)
    return false;
  // The comparisons are written so that NaN fails them. Zero seconds is accepted.
  if (transcription_seconds) {
    return kind == UsageKind::transcription && !any_count && *transcription_seconds >= 0 &&
           *transcription_seconds <= static_cast<double>(kMaxExact);
  }
  return any_count;
}

std::expected<RealtimeUsage, std::string> RealtimeUsage::from_json_arg(const json::Value& value) {
  auto usage = read_usage(value);
  if (!usage)
    return std::unexpected(usage.error().message);
  return std::move(*usage);
}

json::Value to_json(const RealtimeUsage& usage) {
  json::Value out = json::Value::object();
  out["pmThreadId"] = usage.pm_thread_id;
  out["voiceSessionId"] = usage.voice_session_id;
  out["kind"] = named_enum::to_string(usage.kind);
  out["usageId"] = usage.usage_id;
  out["outcome"] = named_enum::to_string(usage.outcome);
  out["inputTokens"] = count(usage.input_tokens);
  out["outputTokens"] = count(usage.output_tokens);
  out["totalTokens"] = count(usage.total_tokens);
  out["transcriptionSeconds"] = usage.transcription_seconds
                                    ? json::Value(*usage.transcription_seconds)
                                    : json::Value(nullptr);
  return out;
}

// Success is a JSON null, as the sidecar's reply has nothing for the page. Running out of time is
// kept apart from the other failures by the type of the error.
std::expected<json::Value, std::string> record_usage(const sidecar::SidecarSupervisor& supervisor,
                                                     const RealtimeUsage& usage,
                                                     const async_runtime::Deadline& deadline) {
  if (!usage.valid())
    return std::unexpected(std::string(kInvalidText));
  auto posted = sidecar::supervisor_http::post_sidecar_null_until(supervisor, kUsagePath,
                                                                  to_json(usage), deadline);
  if (posted)
    return json::Value(nullptr);
  if (std::holds_alternative<sidecar::supervisor_http::Elapsed>(posted.error()))
    return std::unexpected(std::string(kTimedOutText));
  // The post's own words would tell the page nothing it can act on.
  return std::unexpected(std::string(kNotSavedText));
}

// The time limit starts to run when this call builds the deadline, so the check in valid() falls
// within it.
std::expected<json::Value, std::string> record_realtime_voice_usage(
    const sidecar::SidecarSupervisor& supervisor, RealtimeUsage request) {
  return record_usage(
      supervisor, request,
      async_runtime::Deadline::after(async_runtime::steady_clock(), kReportTimeLimit));
}

}  // namespace caldermoss::voice_sessions::realtime_voice::usage
