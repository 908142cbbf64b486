/*
 * Links the Gemini key state to the file analyses. It asks the agent service which model analyses
 * use, builds a readiness record from a key status and that model, and sends the record back under
 * a time limit. Separately, the coordinator gives each analysis a stop token and can stop them all
 * together; its mutex guards the shared list of stop sources.
 */
#include "providers/keys/readiness/readiness.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "log/log.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys::readiness {
namespace {

namespace record = json::record;

// Only the members the check looks at are kept; the others must still be there and well-formed.
struct Capabilities {
  std::int64_t schema_version = 0;
  std::string provider;
  std::string model_id;
  std::string model_label;
  std::uint64_t max_file_bytes = 0;
  // Kept as raw values because the check only asks whether the list is empty.
  std::vector<json::Value> formats;
};

using C = Capabilities;
constexpr auto kCapabilities = record::fields<C>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Int<std::int64_t>>("schemaVersion", &C::schema_version),
    record::required<record::Text>("provider", &C::provider),
    record::required<record::Text>("modelId", &C::model_id),
    record::required<record::Text>("modelLabel", &C::model_label),
    record::required<record::U64>("maxFileBytes", &C::max_file_bytes),
    record::required<record::List<record::Any>>("formats", &C::formats));

std::expected<Capabilities, json::ReadError> read_capabilities(const json::Value& value) {
  return record::read(kCapabilities, value);
}

}  // namespace

std::expected<std::string, std::string> analysis_model(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(caps, sidecar::supervisor_http::get_sidecar_json<Capabilities>(
                           supervisor, kCapabilitiesPath, read_capabilities));
  // A well-formed reply can still be unusable: another schema version, another provider, a blank
  // model id or no formats. Trimming serves only this test; the id is returned exactly as sent.
  if (caps.schema_version != 1 || caps.provider != "gemini" || text::trim(caps.model_id).empty() ||
      caps.formats.empty())
    return std::unexpected(std::string(kInvalidCapabilitiesText));
  return std::move(caps.model_id);
}

json::Value analysis_readiness(const GeminiKeyStatus& status, std::string_view model) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(status.status);
  out["configured"] = status.configured;
  // The model comes from the caller, not from status.validated_model, so it is present even when
  // no key has been validated.
  out["modelId"] = model;
  out["validatedAt"] = text_or_null(status.last_validated_at);
  out["lastError"] = text_or_null(status.last_error);
  out["repairAction"] = text_or_null(status.repair_action);
  return out;
}

void publish_analysis_readiness(const sidecar::SidecarSupervisor& supervisor,
                                const GeminiKeyStatus& status, std::string_view model,
                                std::chrono::milliseconds limit) {
  // Turns the limit into a fixed point in time, so the request gets one overall budget.
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), limit);
  if (!sidecar::supervisor_http::put_sidecar_json_until(
          supervisor, kAnalysisReadinessPath, analysis_readiness(status, model), deadline))
    log::always("Caldermoss could not publish analysis readiness to the sidecar.");
}

std::stop_token ArtifactAnalysisCoordinator::begin_analysis() {
  std::lock_guard lock(mutex_);
  // Drops sources that are already stopped before adding the new one. Tokens handed out earlier
  // still report the stop, because they share its state.
  std::erase_if(analyses_, [](const auto& s) { return s.stop_requested(); });
  analyses_.emplace_back();
  return analyses_.back().get_token();
}

// Reaches the analyses begun so far; one begun afterwards gets a fresh token. Stop callbacks run
// on this thread while the mutex is held, so they must not call back into the coordinator.
void ArtifactAnalysisCoordinator::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& source : analyses_)
    source.request_stop();
}

}  // namespace caldermoss::provider_keys::readiness
