/*
 * Reads the scope the page names, checks its two ids and asks the agent service to close the
 * research that belongs to them. The service's reply goes back to the page as it came, with no
 * reader for its shape.
 */
#include "agents/voice/realtime_voice_research/realtime_voice_research.hpp"

#include <nlohmann/json.hpp>

#include "agents/voice/realtime_voice/contracts/contracts.hpp"
#include "json/record.hpp"
#include "redaction/redaction.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::realtime_voice_research {
namespace {

// Given by the page: exactly these members, faults worded as the strict reader words them.
using S = RealtimeVoiceResearchScope;
// An array is refused, so the two ids, both plain strings, cannot be swapped by position.
constexpr auto kScope = json::record::fields<S>(
    json::record::Options{.array_form = false, .located = true},
    json::record::required<json::record::Text>("voiceSessionId", &S::voice_session_id),
    json::record::required<json::record::Text>("pmThreadId", &S::pm_thread_id));

}  // namespace

std::expected<RealtimeVoiceResearchScope, std::string> RealtimeVoiceResearchScope::from_json_arg(
    const json::Value& value) {
  auto scope = json::record::read(kScope, value);
  if (!scope)
    return std::unexpected(scope.error().message);
  return std::move(*scope);
}

std::expected<json::Value, std::string> close_realtime_voice_research(
    const sidecar::SidecarSupervisor& supervisor, RealtimeVoiceResearchScope request) {
  // Reading proves only that both members are strings. Their content is checked here, before the
  // post, so an unusable id never reaches the service.
  if (!realtime_voice::contracts::usable_id(request.voice_session_id) ||
      !realtime_voice::contracts::usable_id(request.pm_thread_id))
    return std::unexpected(std::string(kInvalidScopeText));
  json::Value body = json::Value::object();
  body["voiceSessionId"] = request.voice_session_id;
  body["pmThreadId"] = request.pm_thread_id;
  auto reply = sidecar::supervisor_http::post_sidecar_json(supervisor, kClosePath, body);
  // The error text is redacted before it joins the prefix, since it goes to the page.
  if (!reply)
    return std::unexpected(std::string(kCloseFailedPrefix) +
                           redaction::redact_secret_text(reply.error()));
  return std::move(*reply);
}

}  // namespace caldermoss::voice_sessions::realtime_voice_research
