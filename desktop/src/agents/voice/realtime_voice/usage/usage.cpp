/*
 * Takes a usage report from the page, checks it and posts it to the agent service under a
 * deadline. The checks come in two steps: from_json_arg settles the members and their types, and
 * record_usage calls valid() for the rules between them before it sends anything. Success is a
 * JSON null, and a failure after reading is one of three fixed texts.
 */
#include "agents/voice/realtime_voice/usage/usage.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::realtime_voice::usage {
namespace {

namespace record = json::record;
using json::ReadError;

// This is 2^53 - 1. Up to here a double holds each whole number exactly; 2^53 + 1 would already be
// rounded to 2^53.
constexpr std::uint64_t kMaxExact = 9007199254740991;

// Given by the page: exactly these members, faults worded as the strict reader words them.
using U = RealtimeUsage;
constexpr auto kUsage = record::fields<U>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("pmThreadId", &U::pm_thread_id),
    record::required<record::Text>("voiceSessionId", &U::voice_session_id),
    record::required<record::Name<UsageKind, "unknown variant of \"kind\"">>("kind", &U::kind),
    record::required<record::Text>("usageId", &U::usage_id),
    record::required<record::Name<Outcome, "unknown variant of \"outcome\"">>("outcome",
                                                                              &U::outcome),
    record::or_null<record::U64>("inputTokens", &U::input_tokens),
    record::or_null<record::U64>("outputTokens", &U::output_tokens),
    record::or_null<record::U64>("totalTokens", &U::total_tokens),
    record::or_null<record::Number>("transcriptionSeconds", &U::transcription_seconds));

std::expected<RealtimeUsage, ReadError> read_usage(const json::Value& value) {
  auto usage = record::read(kUsage, value);
  // Other faults keep the reader's message as it is. The list comes from the table itself, so it
  // follows when a row is added.
  if (!usage && usage.error().kind == json::ReadErrorKind::unknown_member) {
    // The page is told which members it may send.
    usage.error().message += fmt::format("; expected one of {}", fmt::join(kUsage.names, ", "));
  }
  return usage;
}

}  // namespace

bool RealtimeUsage::valid() const {
  for (const std::string* id : {&pm_thread_id, &voice_session_id, &usage_id}) {
    if (!contracts::usable_id(*id))
      return false;
  }
  // This asks whether a count was given, not whether it is above zero: inputTokens of 0 is a
  // count.
  const bool any_count = input_tokens || output_tokens || total_tokens;
  for (const auto* n : {&input_tokens, &output_tokens, &total_tokens}) {
    if (*n && **n > kMaxExact)
      return false;
  }
  // This holds for a transcription reported in tokens as well as in seconds.
  if (kind == UsageKind::transcription && outcome != Outcome::completed)
    return false;
  // Seconds must stand alone: a transcription with 12.5 seconds passes, but with inputTokens of 10
  // added it fails, as does a response with seconds. Zero passes; NaN fails, since its comparisons
  // are false.
  if (transcription_seconds) {
    return kind == UsageKind::transcription && !any_count && *transcription_seconds >= 0 &&
           *transcription_seconds <= static_cast<double>(kMaxExact);
  }
  // Without seconds at least one count is needed, so a report with no figure at all is refused.
  return any_count;
}

// A report that reads well here can still be invalid, for example one with a blank id; that shows
// in record_usage.
std::expected<RealtimeUsage, std::string> RealtimeUsage::from_json_arg(const json::Value& value) {
  auto usage = read_usage(value);
  if (!usage)
    return std::unexpected(usage.error().message);
  return std::move(*usage);
}

json::Value to_json(const RealtimeUsage& usage) {
  return record::write(kUsage, usage);
}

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

std::expected<json::Value, std::string> record_realtime_voice_usage(
    const sidecar::SidecarSupervisor& supervisor, RealtimeUsage request) {
  // The three seconds start now, so time spent before this call does not shorten them.
  return record_usage(
      supervisor, request,
      async_runtime::Deadline::after(async_runtime::steady_clock(), kReportTimeLimit));
}

}  // namespace caldermoss::voice_sessions::realtime_voice::usage
