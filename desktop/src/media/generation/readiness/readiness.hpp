#pragma once

// Which media providers and models this application can use right now, as one record for the
// agent service: key statuses and revisions per provider and, when asked, short model probes.
// Every failure folds into a status; the key goes only to its own provider.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "media/generation/providers/higgsfield/presets/higgsfield_presets.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::media_generation::readiness {

struct CredentialReadiness {
  std::string status;  // "missing", "vault_unavailable", "available", "invalid"
  std::optional<std::string> checked_at;
  std::optional<std::string> revision;
  std::optional<std::string> validated_at;
};

struct ModelReadiness {
  std::string model;
  std::string access;  // "unverified", "unavailable", "quota_exhausted"
  std::optional<std::string> checked_at;
};

using Style = higgsfield_presets::Style;

struct MediaReadiness {
  CredentialReadiness google, openai, together, higgsfield;
  std::optional<std::vector<Style>> higgsfield_styles;
  std::vector<ModelReadiness> models;
};

json::Value to_json(const MediaReadiness& readiness);

// RFC 3339 in UTC, "Z", fractional seconds only when not zero and without trailing zeros.
std::optional<std::string> timestamp(std::chrono::system_clock::time_point when);

enum class ProbeAnswer : std::uint8_t {
  unverified,
  unavailable,
  quota_exhausted,
  key_rejected,
  none
};

struct Probes {
  std::string gemini_base;        // "https://host", no path
  std::string openai_speech_url;  // ends with "/audio/speech"
  outside_http::Settings http;
  std::string higgsfield_base;  // "https://host", no path; empty: no presets are fetched
  std::chrono::milliseconds limit{4000};
};

struct CollectSettings {
  std::function<std::chrono::system_clock::time_point()> utc_now = [] {
    return std::chrono::system_clock::now();
  };
  Probes probes;
  std::shared_ptr<async_runtime::Runtime> runtime;  // runs probes side by side; inline when null
};

ProbeAnswer check_gemini_model(const Probes& probes, std::string_view key, std::string_view model);
ProbeAnswer check_openai_model(const Probes& probes, std::string_view key, std::string_view model,
                               std::chrono::system_clock::time_point now);

MediaReadiness collect(const provider_keys::gemini::GeminiKeyService& gemini,
                       const provider_keys::ProviderKeyService& keys, bool probe_models,
                       const CollectSettings& settings);

}  // namespace caldermoss::media_generation::readiness
