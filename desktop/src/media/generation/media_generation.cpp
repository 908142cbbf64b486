/*
 * Reads the page's media commands into typed records, applies the local rules and forwards the
 * result to the agent service through the sidecar supervisor. The field tables drive both
 * directions: a record is read from the page's JSON with the same table that later writes it for
 * the service. Reading checks shape and names, and rules that span several fields are applied
 * afterwards by validate. A refusal comes back as text in the error side of the reply, before any
 * request is made.
 */
#include "media/generation/media_generation.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_generation {
namespace {

namespace http = sidecar::supervisor_http;
using json::ReadError;
namespace record = json::record;
using provider_types::Named;
using record::optional;
using record::required;
using record::Text;

// No path is set here, since these records sit inside the settings record, which names the
// argument itself.
constexpr record::Options kForm{.array_form = false, .located = true};

// A key changed here changes both what the page must send and what the agent service receives.
constexpr auto kMusic = record::fields<MusicSettingsInput>(
    kForm, required<record::Bool>("enabled", &MusicSettingsInput::enabled),
    required<Named<MediaModel>>("model", &MusicSettingsInput::model),
    required<Named<MusicOutputFormat>>("outputFormat", &MusicSettingsInput::output_format));

using V = VideoSettingsInput;
// The first four fields must be present. The others may be left out and then stay empty, which
// keeps "not sent" apart from false or an empty text.
constexpr auto kVideo = record::fields<V>(
    kForm, required<record::Bool>("enabled", &V::enabled),
    required<Named<MediaModel>>("model", &V::model),
    required<Named<Resolution>>("resolution", &V::resolution),
    required<Named<AspectRatio>>("aspectRatio", &V::aspect_ratio),
    optional<record::Bool>("auto", &V::auto_select),
    optional<record::Bool>("autoNotice", &V::auto_notice),
    optional<Text>("higgsfieldBilling", &V::higgsfield_billing),
    optional<Text>("higgsfieldWorkspace", &V::higgsfield_workspace),
    optional<record::Bool>("selectHiggsfieldWorkspace", &V::select_higgsfield_workspace),
    optional<Text>("previousModel", &V::previous_model),
    optional<record::Texts>("excludedProviders", &V::excluded_providers),
    optional<record::Texts>("excludedModels", &V::excluded_models));

// Faults are named below the command's argument.
constexpr auto kSettings = record::fields<MediaGenerationSettingsInput>(
    record::Options{.array_form = false, .path = "settings", .located = true},
    required<record::Of<kMusic>>("music", &MediaGenerationSettingsInput::music),
    required<record::Of<kVideo>>("video", &MediaGenerationSettingsInput::video));

// Every action but status names the model it acts on.
constexpr record::Options kRequestForm{.array_form = false, .path = "request", .located = true};
constexpr auto kStatusRequest = record::fields<LocalSpeechRequest>(
    kRequestForm, required<Named<LocalSpeechAction>>("action", &LocalSpeechRequest::action));
// The key is required here although the member is optional: Held fits the value that was read into
// the optional.
constexpr auto kModelRequest = record::extend<LocalSpeechRequest>(
    kStatusRequest,
    required<record::Held<Named<LocalSpeechModel>>>("model", &LocalSpeechRequest::model));

// The action is read first because it decides which table applies. A download without a model is
// refused, while a status request is read without one.
std::expected<LocalSpeechRequest, ReadError> read_local_speech(const json::Value& value) {
  CALDERMOSS_TRY(action, record::read_tag<Named<LocalSpeechAction>>(value, "action", "request"));
  if (action == LocalSpeechAction::status)
    return record::read(kStatusRequest, value);
  return record::read(kModelRequest, value);
}

// An error without a path gives its bare message, so the text does not begin with a stray colon.
std::string text_of(const ReadError& error) {
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

// Seedance takes 480p and 720p, Omni and Veo take everything but 480p, and Higgsfield models take
// any resolution at this point. A model outside these groups suits none.
bool resolution_suits(MediaModel model, Resolution resolution) {
  using provider_types::is_higgsfield_model;
  if (model == MediaModel::together_seedance)
    return resolution == Resolution::p480 || resolution == Resolution::p720;
  if (model == MediaModel::gemini_omni_flash || provider_types::is_veo_model(model))
    return resolution != Resolution::p480;
  return is_higgsfield_model(model);
}

// A model missing here is refused by validate even with automatic selection. One missing only from
// resolution_suits would pass just when automatic selection is on.
bool video_model(MediaModel model) {
  return model == MediaModel::gemini_omni_flash || provider_types::is_veo_model(model) ||
         model == MediaModel::together_seedance || provider_types::is_higgsfield_model(model);
}

// The names in braces are the arguments the page sends, in the order of the function's parameters
// after the supervisor. For the two ids that order needs care: both are strings, so a swap would
// still compile.
constexpr std::array kBindings{
    command_binding::bind<&save_media_generation_settings>("save_media_generation_settings",
                                                           {"settings"}),
    command_binding::bind<&get_media_generation_settings>("get_media_generation_settings"),
    command_binding::bind<&refresh_media_generation_readiness>(
        "refresh_media_generation_readiness"),
    command_binding::bind<&manage_local_speech>("manage_local_speech", {"request"}),
    command_binding::bind<&list_media_generations>("list_media_generations",
                                                   {"projectId", "taskId"}),
};

}  // namespace

// Success means only that the record could be read. The combination of model, resolution and
// format is still unchecked until validate runs.
std::expected<MediaGenerationSettingsInput, std::string>
MediaGenerationSettingsInput::from_json_arg(const json::Value& value) {
  auto settings = record::read(kSettings, value);
  if (!settings)
    return std::unexpected(text_of(settings.error()));
  return std::move(*settings);
}

std::optional<std::string_view> MediaGenerationSettingsInput::validate() const {
  // Automatic selection waives the resolution check alone: Omni at 480p is refused, but passes
  // with auto_select set, while a model that makes no video is refused either way. The enabled
  // flags are not consulted, so settings that are switched off must be valid too.
  const bool models_ok =
      provider_types::is_lyria_model(music.model) && video_model(video.model) &&
      (video.auto_select.value_or(false) || resolution_suits(video.model, video.resolution));
  if (!models_ok)
    return kUnsupportedModelsText;
  // Reached only with supported models, so the user sees the model text first when both rules are
  // broken.
  if (music.output_format == MusicOutputFormat::wav)
    return kWavMusicText;
  return std::nullopt;
}

json::Value to_json(const MediaGenerationSettingsInput& settings) {
  return record::write(kSettings, settings);
}

std::expected<LocalSpeechRequest, std::string> LocalSpeechRequest::from_json_arg(
    const json::Value& value) {
  auto request = read_local_speech(value);
  if (!request)
    return std::unexpected(text_of(request.error()));
  return std::move(*request);
}

// The presence of a model, not the action, picks the table. For a request from from_json_arg the
// two agree, but one built by hand with an action such as remove and no model would be written
// without the model key.
json::Value to_json(const LocalSpeechRequest& request) {
  return request.model ? record::write(kModelRequest, request)
                       : record::write(kStatusRequest, request);
}

// The ranges are spelled out so that the answer does not depend on the locale. Bytes outside ASCII
// are refused, 128 characters pass and 129 do not.
bool valid_scope_id(std::string_view id) {
  if (id.empty() || id.size() > 128)
    return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

Reply save_media_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                     MediaGenerationSettingsInput settings) {
  // The rule is checked before any connection is looked at.
  if (auto refused = settings.validate())
    return std::unexpected(std::string(*refused));
  // What is sent is the record written afresh from the tables, not the page's own JSON.
  return http::put_sidecar_json(supervisor, "/media-generation/settings", to_json(settings));
}

Reply get_media_generation_settings(const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json(supervisor, "/media-generation/settings");
}

Reply refresh_media_generation_readiness(const sidecar::SidecarSupervisor& supervisor) {
  // The command has no arguments, so the body is an empty object.
  return http::post_sidecar_json(supervisor, "/media-generation/refresh", json::Value::object());
}

Reply manage_local_speech(const sidecar::SidecarSupervisor& supervisor,
                          LocalSpeechRequest request) {
  return http::post_sidecar_json(supervisor, "/media-generation/local-speech", to_json(request));
}

Reply list_media_generations(const sidecar::SidecarSupervisor& supervisor, std::string project_id,
                             std::string task_id) {
  // Either bad id gives the same text. Unchecked, an id such as "a&b" would add a parameter of its
  // own to the query.
  if (!valid_scope_id(project_id) || !valid_scope_id(task_id))
    return std::unexpected(std::string(kInvalidScopeText));
  // The rule admits only characters that need no encoding.
  return http::get_sidecar_json(
      supervisor, "/media-generation/generations?projectId=" + project_id + "&taskId=" + task_id);
}

// The array has static storage, so the span stays valid for the life of the program.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::media_generation
