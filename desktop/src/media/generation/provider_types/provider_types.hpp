#pragma once

// The closed value lists an attempt is described with, and their exact wire strings. Reading is
// byte for byte; the only second spelling anywhere is the older omni model name.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::provider_types {

enum class MediaModel : std::uint8_t {
  gemini_flash_tts,
  gemini_flash_lite_tts,
  gpt_4o_mini_tts,
  gpt_4o_mini_tts_2025_12_15,
  lyria_3_5,
  lyria_3_clip_preview,
  gemini_omni_flash,
  veo_3_1,
  veo_3_1_fast,
  together_seedance,
  higgsfield_seedance,
  higgsfield_kling_4,
  higgsfield_kling_4_flash,
  higgsfield_cinema_4,
  higgsfield_genjutsu,
  higgsfield_marketing,
};
inline constexpr auto kMediaModelNames = named_enum::name_table<MediaModel::higgsfield_marketing>(
    {"gemini-3.8-flash-tts", "gemini-3.8-flash-lite-tts", "gpt-4o-mini-tts",
     "gpt-4o-mini-tts-2025-12-15", "lyria-3.5", "lyria-3-clip-preview", "gemini-omni-1.2-flash",
     "veo-3.1-generate-preview", "veo-3.1-fast-generate-preview", "ByteDance/Seedance-2.5",
     "higgsfield/seedance-2.5", "higgsfield/kling-4", "higgsfield/kling-4-flash",
     "higgsfield/cinema-4", "higgsfield/genjutsu", "higgsfield/marketing"});
constexpr const auto& enum_names(MediaModel) {
  return kMediaModelNames;
}
// Still read, never written.
inline constexpr std::string_view kOlderOmniName = "gemini-omni-1.1-flash";

enum class Operation : std::uint8_t {
  openai_speech,
  gemini_speech,
  lyria_interaction,
  omni_interaction,
  veo_predict,
  veo_reconcile,
  omni_retrieve,
  omni_cleanup,
  higgsfield_video,
  higgsfield_reconcile,
  together_video,
  together_reconcile,
};
inline constexpr auto kOperationNames = named_enum::name_table<Operation::together_reconcile>(
    {"openai_speech", "gemini_speech", "lyria_interaction", "omni_interaction", "veo_predict",
     "veo_reconcile", "omni_retrieve", "omni_cleanup", "higgsfield_video", "higgsfield_reconcile",
     "together_video", "together_reconcile"});
constexpr const auto& enum_names(Operation) {
  return kOperationNames;
}

enum class Modality : std::uint8_t { music, speech, video };
inline constexpr auto kModalityNames =
    named_enum::name_table<Modality::video>({"music", "speech", "video"});
constexpr const auto& enum_names(Modality) {
  return kModalityNames;
}

enum class MediaMode : std::uint8_t {
  music,
  speech,
  text_to_video,
  image_to_video,
  keyframes,
  reference_to_video,
  edit,
  extend,
  continue_,
};
inline constexpr auto kMediaModeNames = named_enum::name_table<MediaMode::continue_>(
    {"music", "speech", "text_to_video", "image_to_video", "keyframes", "reference_to_video",
     "edit", "extend", "continue"});
constexpr const auto& enum_names(MediaMode) {
  return kMediaModeNames;
}

enum class InputKind : std::uint8_t { image, video, audio };
inline constexpr auto kInputKindNames =
    named_enum::name_table<InputKind::audio>({"image", "video", "audio"});
constexpr const auto& enum_names(InputKind) {
  return kInputKindNames;
}

enum class InputRole : std::uint8_t {
  first_frame,
  middle_frame,
  last_frame,
  identity,
  product,
  style,
  inspiration,
  video_reference,
  edit_source,
  extend_source,
  audio_reference,
};
inline constexpr auto kInputRoleNames = named_enum::name_table<InputRole::audio_reference>(
    {"first_frame", "middle_frame", "last_frame", "identity", "product", "style", "inspiration",
     "video_reference", "edit_source", "extend_source", "audio_reference"});
constexpr const auto& enum_names(InputRole) {
  return kInputRoleNames;
}

enum class OutputFormat : std::uint8_t { mp3, wav, mp4, webm };
inline constexpr auto kOutputFormatNames =
    named_enum::name_table<OutputFormat::webm>({"mp3", "wav", "mp4", "webm"});
constexpr const auto& enum_names(OutputFormat) {
  return kOutputFormatNames;
}

enum class Resolution : std::uint8_t { p480, p360, p720, p1080, k4 };
inline constexpr auto kResolutionNames =
    named_enum::name_table<Resolution::k4>({"480p", "360p", "720p", "1080p", "4k"});
constexpr const auto& enum_names(Resolution) {
  return kResolutionNames;
}

enum class AspectRatio : std::uint8_t { wide, tall, square, cinema, classic, portrait };
inline constexpr auto kAspectRatioNames =
    named_enum::name_table<AspectRatio::portrait>({"16:9", "9:16", "1:1", "21:9", "4:3", "3:4"});
constexpr const auto& enum_names(AspectRatio) {
  return kAspectRatioNames;
}

// Staged file name, the type its first bytes must match, and the type reported for it. Only mp3
// differs between the last two.
struct FormatFiles {
  std::string_view file_name;
  std::string_view signature_type;
  std::string_view reported_type;
};
constexpr FormatFiles format_files(OutputFormat format) {
  switch (format) {
    case OutputFormat::mp3:
      return {"output.mp3", "audio/mp3", "audio/mpeg"};
    case OutputFormat::wav:
      return {"output.wav", "audio/wav", "audio/wav"};
    case OutputFormat::mp4:
      return {"output.mp4", "video/mp4", "video/mp4"};
    case OutputFormat::webm:
      return {"output.webm", "video/webm", "video/webm"};
  }
  return {};
}

// Provider families the claim checks dispatch on.
constexpr bool is_speech_model(MediaModel m) {
  return m <= MediaModel::gpt_4o_mini_tts_2025_12_15;
}
constexpr bool is_openai_speech_model(MediaModel m) {
  return m == MediaModel::gpt_4o_mini_tts || m == MediaModel::gpt_4o_mini_tts_2025_12_15;
}
constexpr bool is_gemini_speech_model(MediaModel m) {
  return m == MediaModel::gemini_flash_tts || m == MediaModel::gemini_flash_lite_tts;
}
constexpr bool is_lyria_model(MediaModel m) {
  return m == MediaModel::lyria_3_5 || m == MediaModel::lyria_3_clip_preview;
}
constexpr bool is_veo_model(MediaModel m) {
  return m == MediaModel::veo_3_1 || m == MediaModel::veo_3_1_fast;
}
// Every Higgsfield value, the one no claim may name included.
constexpr bool is_higgsfield_model(MediaModel m) {
  return m >= MediaModel::higgsfield_seedance;
}
// Speech and music share the smaller output cap.
constexpr bool is_audio_model(MediaModel m) {
  return m <= MediaModel::lyria_3_clip_preview;
}

// The voices: the OpenAI ones first (lower case), then the Gemini ones (capitalised).
enum class SpeechVoice : std::uint8_t {
  alloy,
  ash,
  ballad,
  coral,
  echo,
  fable,
  onyx,
  nova,
  sage,
  shimmer,
  verse,
  marin,
  cedar,
  zephyr,
  puck,
  charon,
  kore,
  fenrir,
  leda,
  orus,
  aoede,
  callirrhoe,
  autonoe,
  enceladus,
  iapetus,
  umbriel,
  algieba,
  despina,
  erinome,
  algenib,
  rasalgethi,
  laomedeia,
  achernar,
  alnilam,
  schedar,
  gacrux,
  pulcherrima,
  achird,
  zubenelgenubi,
  vindemiatrix,
  sadachbia,
  sadaltager,
  sulafat,
};
inline constexpr auto kSpeechVoiceNames = named_enum::name_table<SpeechVoice::sulafat>(
    {"alloy",       "ash",       "ballad",        "coral",        "echo",      "fable",
     "onyx",        "nova",      "sage",          "shimmer",      "verse",     "marin",
     "cedar",       "Zephyr",    "Puck",          "Charon",       "Kore",      "Fenrir",
     "Leda",        "Orus",      "Aoede",         "Callirrhoe",   "Autonoe",   "Enceladus",
     "Iapetus",     "Umbriel",   "Algieba",       "Despina",      "Erinome",   "Algenib",
     "Rasalgethi",  "Laomedeia", "Achernar",      "Alnilam",      "Schedar",   "Gacrux",
     "Pulcherrima", "Achird",    "Zubenelgenubi", "Vindemiatrix", "Sadachbia", "Sadaltager",
     "Sulafat"});
constexpr const auto& enum_names(SpeechVoice) {
  return kSpeechVoiceNames;
}
constexpr bool is_openai_voice(SpeechVoice v) {
  return v <= SpeechVoice::cedar;
}

// Parses one wire string, alternative spellings included.
template <named_enum::NamedEnum E>
std::optional<E> parse(std::string_view text) {
  if constexpr (std::is_same_v<E, MediaModel>) {
    if (text == kOlderOmniName)
      return MediaModel::gemini_omni_flash;
  }
  return named_enum::from_string<E>(text);
}

namespace detail {
// "unknown value \"x\"; expected one of: a, b, c" with the type's spellings in order.
json::ReadError rejected(std::string_view text, std::span<const std::string_view> names,
                         bool older_omni, std::string_view path);
}  // namespace detail

// Reads one value from a JSON string; any other JSON type is wrong_type.
template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> read(const json::Value& value, std::string_view path = {}) {
  auto text = json::as_string(value, path);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto parsed = parse<E>(*text))
    return *parsed;
  const auto& names = enum_names(E{});
  return std::unexpected(detail::rejected(*text, names, std::is_same_v<E, MediaModel>, path));
}

// The provider's names as a record member's kind.
template <named_enum::NamedEnum E>
struct Named {
  using type = E;
  static std::expected<E, json::ReadError> read(const json::Value& value,
                                                std::string_view path = {}) {
    return provider_types::read<E>(value, path);
  }
  template <class Out>
  static void write(E e, Out& out) {
    out = std::string(named_enum::to_string(e));
  }
};

}  // namespace caldermoss::media_generation::provider_types
