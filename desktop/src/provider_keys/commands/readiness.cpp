#include "provider_keys/commands/readiness.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::provider_keys::readiness {
namespace {

struct Capabilities {
  std::int64_t schema_version = 0;
  std::string provider;
  std::string model_id;
  std::size_t formats = 0;
};

std::expected<Capabilities, json::ReadError> read_capabilities(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  Capabilities c;
  CALDERMOSS_TRY_ASSIGN(c.schema_version, r.i64("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(c.provider, r.string("provider"));
  CALDERMOSS_TRY_ASSIGN(c.model_id, r.string("modelId"));
  CALDERMOSS_CHECK(r.string("modelLabel"));
  CALDERMOSS_CHECK(r.u64("maxFileBytes"));
  CALDERMOSS_TRY(formats, r.array("formats"));
  c.formats = formats.size();
  return c;
}

}  // namespace

std::expected<std::string, std::string> analysis_model(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(caps, sidecar::supervisor_http::get_sidecar_json<Capabilities>(
                           supervisor, kCapabilitiesPath, read_capabilities));
  if (caps.schema_version != 1 || caps.provider != "gemini" || text::trim(caps.model_id).empty() ||
      caps.formats == 0)
    return std::unexpected(std::string(kInvalidCapabilitiesText));
  return std::move(caps.model_id);
}

json::Value analysis_readiness(const GeminiKeyStatus& status, std::string_view model) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(status.status);
  out["configured"] = status.configured;
  out["modelId"] = model;
  out["validatedAt"] = text_or_null(status.last_validated_at);
  out["lastError"] = text_or_null(status.last_error);
  out["repairAction"] = text_or_null(status.repair_action);
  return out;
}

void publish_analysis_readiness(const sidecar::SidecarSupervisor& supervisor,
                                const GeminiKeyStatus& status, std::string_view model,
                                std::chrono::milliseconds limit) {
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), limit);
  if (!sidecar::supervisor_http::put_sidecar_json_until(
          supervisor, kAnalysisReadinessPath, analysis_readiness(status, model), deadline))
    log::always("Caldermoss could not publish analysis readiness to the sidecar.");
}

std::stop_token ArtifactAnalysisCoordinator::begin_analysis() {
  std::lock_guard lock(mutex_);
  std::erase_if(analyses_, [](const auto& s) { return s.stop_requested(); });
  analyses_.emplace_back();
  return analyses_.back().get_token();
}

void ArtifactAnalysisCoordinator::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& source : analyses_)
    source.request_stop();
}

}  // namespace caldermoss::provider_keys::readiness
