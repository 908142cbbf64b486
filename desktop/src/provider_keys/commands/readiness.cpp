#include "provider_keys/commands/readiness.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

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

json::Value credential(std::string_view provider, std::string_view status, bool configured) {
  json::Value out = json::Value::object();
  out["provider"] = provider;
  out["status"] = status;
  out["configured"] = configured;
  return out;
}

bool put(const sidecar::SidecarSupervisor& supervisor, std::string_view path,
         const json::Value& body, std::chrono::milliseconds limit) {
  sidecar::supervisor_http::Limit bound;
  bound.deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), limit);
  auto sent = sidecar::supervisor_http::request_json<json::Value>(
      supervisor, sidecar::supervisor_http::Method::put, path, &body,
      [](const json::Value& v) -> std::expected<json::Value, json::ReadError> { return v; }, bound);
  return sent.has_value();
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

json::Value media_readiness(const ProviderKeyService& keys,
                            const gemini::GeminiKeyService& gemini) {
  json::Value credentials = json::Value::array();
  auto google = gemini.metadata();
  if (!google) {
    credentials.push_back(credential("google", "vault_unavailable", false));
  } else if (!*google) {
    credentials.push_back(credential("google", "missing", false));
  } else {
    const bool rejected = gemini.generation_credential_rejected(wide_revision((*google)->revision));
    credentials.push_back(credential("google", rejected ? "invalid" : "available", true));
  }
  for (std::string_view name : {"openai", "together", "higgsfield"}) {
    auto status = keys.get_provider_key_status(name);
    if (status) {
      credentials.push_back(
          credential(name, named_enum::to_string(status->status), status->configured));
    }
  }
  json::Value readiness = json::Value::object();
  readiness["credentials"] = std::move(credentials);
  json::Value body = json::Value::object();
  body["readiness"] = std::move(readiness);
  return body;
}

void publish_analysis_readiness(const sidecar::SidecarSupervisor& supervisor,
                                const GeminiKeyStatus& status, std::string_view model,
                                std::chrono::milliseconds limit) {
  if (!put(supervisor, kAnalysisReadinessPath, analysis_readiness(status, model), limit))
    std::fputs("Caldermoss could not publish analysis readiness to the sidecar.\n", stderr);
}

void publish_media_readiness(const sidecar::SidecarSupervisor& supervisor,
                             const ProviderKeyService& keys, const gemini::GeminiKeyService& gemini,
                             std::chrono::milliseconds limit) {
  if (!put(supervisor, kMediaReadinessPath, media_readiness(keys, gemini), limit)) {
    std::fputs(kMediaPublishFailedText.data(), stderr);
    std::fputs("\n", stderr);
  }
}

void refresh_media(const ProviderKeyStatus& status, const sidecar::SidecarSupervisor& supervisor,
                   const ProviderKeyService& keys, const gemini::GeminiKeyService& gemini) {
  if (status.provider == Provider::expo)
    return;
  publish_media_readiness(supervisor, keys, gemini);
}

std::stop_token MediaGenerationCoordinator::begin_attempt(MediaProvider provider) {
  std::lock_guard lock(mutex_);
  std::erase_if(attempts_, [](const auto& a) { return a.second.stop_requested(); });
  attempts_.emplace_back(provider, std::stop_source());
  return attempts_.back().second.get_token();
}

void MediaGenerationCoordinator::cancel_provider(MediaProvider provider) {
  std::lock_guard lock(mutex_);
  for (auto& [p, source] : attempts_) {
    if (p == provider)
      source.request_stop();
  }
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
