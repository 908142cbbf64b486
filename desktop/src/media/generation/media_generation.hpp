/*
 * Declares the records, the enum names and the commands that link the page to the agent service. A
 * command argument passes through its record's from_json_arg, then the command function, which
 * writes it back with to_json for the service. The name tables fix the spelling of enum values on
 * the wire, and the default member values are starting points that a successful read replaces for
 * required fields.
 */
#pragma once

// The page's media commands and the records they carry. Settings, local speech models and the
// generation history live in the agent service; these check what the user sent and forward it,
// handing the reply back as it came.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/provider_types/provider_types.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::media_generation {

using provider_types::AspectRatio;
using provider_types::MediaModel;
using provider_types::Resolution;

// These texts are returned to the page word for word as the error of a refused command.
inline constexpr std::string_view kUnsupportedModelsText =
    "Choose a supported music model and video model.";
inline constexpr std::string_view kWavMusicText =
    "WAV music generation is not available yet. Choose MP3.";
inline constexpr std::string_view kInvalidScopeText = "Choose a valid project task.";

// WAV can be named and read, but validate refuses it on saving.
enum class MusicOutputFormat : std::uint8_t { mp3, wav };
// Names stand in enumerator order and the template argument is the last enumerator, so a value
// added at the end changes both.
inline constexpr auto kMusicOutputFormatNames =
    named_enum::name_table<MusicOutputFormat::wav>({"mp3", "wav"});
// The parameter is unnamed because only its type matters: it selects the overload for this enum.
constexpr const auto& enum_names(MusicOutputFormat) {
  return kMusicOutputFormatNames;
}

enum class LocalSpeechModel : std::uint8_t { kokoro, chotu };
// The wire names differ from the enumerators: kokoro is sent as "kokoro-82m". Changing a text
// changes what is accepted and sent.
inline constexpr auto kLocalSpeechModelNames =
    named_enum::name_table<LocalSpeechModel::chotu>({"kokoro-82m", "chotu-tts-v0.3"});
constexpr const auto& enum_names(LocalSpeechModel) {
  return kLocalSpeechModelNames;
}

struct MusicSettingsInput {
  bool enabled = false;
  MediaModel model = MediaModel::lyria_3_5;
  MusicOutputFormat output_format = MusicOutputFormat::mp3;
};

struct VideoSettingsInput {
  bool enabled = false;
  MediaModel model = MediaModel::gemini_omni_flash;
  Resolution resolution = Resolution::p720;
  AspectRatio aspect_ratio = AspectRatio::wide;
  // From here on, empty means the page did not send the field. The rule in validate treats an
  // empty auto_select as false.
  std::optional<bool> auto_select;
  std::optional<bool> auto_notice;
  std::optional<std::string> higgsfield_billing;
  std::optional<std::string> higgsfield_workspace;
  std::optional<bool> select_higgsfield_workspace;
  std::optional<std::string> previous_model;
  std::optional<std::vector<std::string>> excluded_providers;
  std::optional<std::vector<std::string>> excluded_models;
};

// from_json_arg does not call validate; the save command does so before it sends anything.
struct MediaGenerationSettingsInput {
  MusicSettingsInput music;
  VideoSettingsInput video;

  static std::expected<MediaGenerationSettingsInput, std::string> from_json_arg(
      const json::Value& value);
  // The settings rule a save must pass: nothing, or the one text the user sees.
  std::optional<std::string_view> validate() const;
};
json::Value to_json(const MediaGenerationSettingsInput& settings);

// The order must match the name table below. Status is the one action read without a model, so an
// action added here requires one unless read_local_speech is changed.
enum class LocalSpeechAction : std::uint8_t { status, download, cancel, remove };
inline constexpr auto kLocalSpeechActionNames =
    named_enum::name_table<LocalSpeechAction::remove>({"status", "download", "cancel", "remove"});
constexpr const auto& enum_names(LocalSpeechAction) {
  return kLocalSpeechActionNames;
}

struct LocalSpeechRequest {
  LocalSpeechAction action = LocalSpeechAction::status;
  // Read as an optional so that one record type can serve both request shapes.
  std::optional<LocalSpeechModel> model;  // for every action but status

  static std::expected<LocalSpeechRequest, std::string> from_json_arg(const json::Value& value);
};
json::Value to_json(const LocalSpeechRequest& request);

// 1 to 128 of [A-Za-z0-9_-].
bool valid_scope_id(std::string_view id);

using Reply = std::expected<json::Value, std::string>;
// The error side carries either a refusal made here or the text of a failed call to the service.
Reply save_media_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                     MediaGenerationSettingsInput settings);
Reply get_media_generation_settings(const sidecar::SidecarSupervisor& supervisor);
Reply refresh_media_generation_readiness(const sidecar::SidecarSupervisor& supervisor);
Reply manage_local_speech(const sidecar::SidecarSupervisor& supervisor, LocalSpeechRequest request);
Reply list_media_generations(const sidecar::SidecarSupervisor& supervisor, std::string project_id,
                             std::string task_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::media_generation
