#pragma once

// The voice model the user chose for voice conversations. The agent service stores it; every
// reply is read back into the record, so the page only ever sees one of the known models.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::voice_sessions::voice_preferences {

inline constexpr std::string_view kPreferencesPath = "/voice/preferences";

enum class VoiceModel : std::uint8_t { gpt_live_1, gpt_realtime_2_1 };
inline constexpr auto kVoiceModelNames =
    named_enum::name_table<VoiceModel::gpt_realtime_2_1>({"gpt-live-1", "gpt-realtime-2.1"});
constexpr const auto& enum_names(VoiceModel) {
  return kVoiceModelNames;
}

struct VoicePreferences {
  VoiceModel model = VoiceModel::gpt_live_1;
};
// Other members ignored; "model" must be one of the two names.
std::expected<VoicePreferences, json::ReadError> read_preferences(const json::Value& value);
json::Value to_json(const VoicePreferences& preferences);

// The `model` argument: exactly one of the two names.
struct ModelArgument {
  VoiceModel value = VoiceModel::gpt_live_1;
  static std::expected<ModelArgument, std::string> from_json_arg(const json::Value& value);
};

std::expected<json::Value, std::string> get_voice_preferences(
    const sidecar::SidecarSupervisor& supervisor);
std::expected<json::Value, std::string> save_voice_preferences(
    const sidecar::SidecarSupervisor& supervisor, ModelArgument model);

}  // namespace caldermoss::voice_sessions::voice_preferences
