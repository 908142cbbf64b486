/*
 * Turns the agent service's JSON lines into typed events and carries Gemini's state back to it. A
 * line becomes an event only if its type is one of four known names and, for the three that
 * concern a run, its run id passes the character check. In the other direction, capabilities are
 * fetched and checked, and a key status is mapped to a readiness record that is sent under a
 * deadline.
 */
#include "media/analysis/native_events/native_events.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::native_events {
namespace {

using provider_keys::GeminiStatusKind;
using resources::contracts::ArtifactAnalysisReadinessStatus;

// A readiness PUT is best effort; an agent service that never answers must not hold the task.
constexpr auto kPublishLimit = std::chrono::seconds(30);

// The ranges are compared by hand, so the answer does not depend on the locale and any byte
// outside ASCII is refused.
bool run_id_character(char c, bool underscore) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         (underscore && c == '_');
}

// The length is bounded before the scan. With `underscore` true "run_1" passes; with it false the
// same id is refused.
bool run_id(std::string_view id, bool underscore) {
  if (id.empty() || id.size() > 100)
    return false;
  for (char c : id) {
    if (!run_id_character(c, underscore))
      return false;
  }
  return true;
}

// The readiness the agent service echoes: only its shape is checked.
struct Echo {
  std::string status;
  bool configured = false;
  std::string model_id;
  std::optional<std::string> validated_at;
  std::optional<std::string> last_error;
  std::optional<std::string> repair_action;
};

namespace record = json::record;
using record::optional;
using record::Text;
// Unknown members are ignored, so an agent service that adds one to its echo still passes.
constexpr auto kEcho = record::fields<Echo>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<Text>("status", &Echo::status),
    record::required<record::Bool>("configured", &Echo::configured),
    record::required<Text>("modelId", &Echo::model_id),
    optional<Text>("validatedAt", &Echo::validated_at),
    optional<Text>("lastError", &Echo::last_error),
    optional<Text>("repairAction", &Echo::repair_action));

// Hands the value back unchanged: the decoded Echo is discarded and the read serves as a check
// alone.
std::expected<json::Value, json::ReadError> echoed_readiness(const json::Value& value) {
  CALDERMOSS_CHECK(record::read(kEcho, value));
  return value;
}

}  // namespace

bool valid_run_id(std::string_view id) {
  return run_id(id, true);
}

bool valid_run_request_id(std::string_view id) {
  return run_id(id, false);
}

// Checks from the outside in: object, type, known name, run id. Whatever fails gives nothing,
// never an error, so a caller cannot tell a foreign line from a malformed one.
std::optional<ArtifactAnalysisNativeEvent> parse_native_event(const json::Value& line) {
  if (!line.is_object())
    return std::nullopt;
  const auto type = line.find("type");
  if (type == line.end() || !type->is_string())
    return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  // Answered before the run id is looked up, because this request concerns no run; a "runId" on
  // such a line is ignored.
  if (name == kReadinessRequestedType)
    return ReadinessRequested{};
  if (name != kRequestedType && name != kCancelRequestedType && name != kCleanupRequestedType)
    return std::nullopt;
  const auto id = line.find("runId");
  if (id == line.end() || !id->is_string() || !valid_run_id(id->get_ref<const std::string&>()))
    return std::nullopt;
  // Copied out of the line, because the event owns its id and may be handled after the parsed line
  // is gone.
  std::string run = id->get<std::string>();
  if (name == kRequestedType)
    return Requested{std::move(run)};
  if (name == kCancelRequestedType)
    return CancelRequested{std::move(run)};
  // The name filter above leaves only the clean-up type here. A name added to that filter needs
  // its own branch before this line, or it would be taken for a clean-up.
  return CleanupRequested{std::move(run)};
}

std::expected<ArtifactAnalysisCapabilities, std::string> read_capabilities(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(caps,
                 sidecar::supervisor_http::get_sidecar_json<ArtifactAnalysisCapabilities>(
                     supervisor, kCapabilitiesPath, [](const json::Value& value) {
                       return resources::contracts::read_artifact_analysis_capabilities(value);
                     }));
  // A body can decode and still be unusable: a model id of blanks trims to nothing and is refused
  // with the same text as a wrong schema version.
  if (caps.schema_version != 1 || caps.provider != "gemini" || text::trim(caps.model_id).empty() ||
      caps.formats.empty())
    return std::unexpected(std::string(kInvalidCapabilitiesText));
  return caps;
}

GeminiReadiness readiness_from(const provider_keys::GeminiKeyStatus& status,
                               std::string_view model_id) {
  GeminiReadiness r;
  // Seven key states fold into five readiness states. An available key is reported as valid, and
  // trouble with the vault or with the validation itself both become unavailable, which says
  // nothing against the key.
  switch (status.status) {
    case GeminiStatusKind::missing:
      r.status = ArtifactAnalysisReadinessStatus::missing;
      break;
    case GeminiStatusKind::available:
    case GeminiStatusKind::valid:
      r.status = ArtifactAnalysisReadinessStatus::valid;
      break;
    case GeminiStatusKind::invalid:
      r.status = ArtifactAnalysisReadinessStatus::invalid;
      break;
    case GeminiStatusKind::model_unavailable:
      r.status = ArtifactAnalysisReadinessStatus::model_unavailable;
      break;
    case GeminiStatusKind::vault_unavailable:
    case GeminiStatusKind::validation_unavailable:
      r.status = ArtifactAnalysisReadinessStatus::unavailable;
      break;
  }
  r.configured = status.configured;
  r.model_id = std::string(model_id);
  r.validated_at = status.last_validated_at;
  r.last_error = status.last_error;
  r.repair_action = status.repair_action;
  return r;
}

// For the case where the capabilities could not be read: the model is the fallback and
// `configured` is false without the key having been looked at.
GeminiReadiness unavailable_readiness(std::string last_error) {
  GeminiReadiness r;
  r.status = ArtifactAnalysisReadinessStatus::unavailable;
  r.configured = false;
  r.model_id = std::string(kFallbackModel);
  r.last_error = std::move(last_error);
  r.repair_action = "Reopen Caldermoss and validate the Gemini API key.";
  return r;
}

void put_readiness(const sidecar::SidecarSupervisor& supervisor, const GeminiReadiness& readiness) {
  const json::Value body = resources::contracts::to_json(readiness);
  sidecar::supervisor_http::Limit limit;
  // The deadline is computed for each call, so every PUT gets the full limit.
  limit.deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), kPublishLimit);
  (void)sidecar::supervisor_http::request_json<json::Value>(
      supervisor, sidecar::supervisor_http::Method::put, kReadinessPath, &body, echoed_readiness,
      limit);
}

void publish_readiness(const sidecar::SidecarSupervisor& supervisor,
                       const provider_keys::GeminiKeyStatus& status, std::string_view model_id) {
  put_readiness(supervisor, readiness_from(status, model_id));
}

}  // namespace caldermoss::artifact_analysis::native_events
