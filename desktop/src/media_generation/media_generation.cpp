/*
 * Carries out the desktop commands for media settings, readiness, local speech and the list of
 * generations by passing them on to the sidecar over HTTP. JSON arguments are first read into
 * typed structs by from_json_arg; to_json then writes the request body anew from the struct, so
 * the sidecar gets only members that were read here. Saving settings and listing generations also
 * check their values before a request is made. Refusals and read errors come back as plain text,
 * and kBindings ties each command function to its name and argument names.
 */
#include "media_generation/media_generation.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "command_binding/bind.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::media_generation {
namespace {

namespace http = sidecar::supervisor_http;
using json::ObjectReader;
using json::ReadError;

template <named_enum::NamedEnum E>
std::expected<E, ReadError> enum_member(ObjectReader& r, std::string_view key) {
  CALDERMOSS_TRY(value, r.value(key));
  return provider_types::read<E>(*value, r.member_path(key));
}

// The outer expected reports a bad list, while the inner optional keeps an absent list apart from
// an empty one. Given [], this returns a set but empty vector, which to_json later writes as [];
// an absent key stays unset and is left out again.
std::expected<std::optional<std::vector<std::string>>, ReadError> optional_strings(
    ObjectReader& r, std::string_view key) {
  CALDERMOSS_TRY(list, r.optional_array(key));
  if (!list)
    return std::optional<std::vector<std::string>>{};
  CALDERMOSS_TRY(strings, list->strings());
  return std::optional<std::vector<std::string>>{std::move(strings)};
}

std::expected<MusicSettingsInput, ReadError> read_music(ObjectReader r) {
  MusicSettingsInput music;
  CALDERMOSS_TRY_ASSIGN(music.enabled, r.boolean("enabled"));
  CALDERMOSS_TRY_ASSIGN(music.model, enum_member<MediaModel>(r, "model"));
  CALDERMOSS_TRY_ASSIGN(music.output_format, enum_member<MusicOutputFormat>(r, "outputFormat"));
  CALDERMOSS_CHECK(r.finish());
  return music;
}

// The switch, model, resolution and aspect ratio are required. The rest stay unset when absent, so
// that to_json can leave them out instead of sending a made-up default.
std::expected<VideoSettingsInput, ReadError> read_video(ObjectReader r) {
  VideoSettingsInput v;
  CALDERMOSS_TRY_ASSIGN(v.enabled, r.boolean("enabled"));
  CALDERMOSS_TRY_ASSIGN(v.model, enum_member<MediaModel>(r, "model"));
  CALDERMOSS_TRY_ASSIGN(v.resolution, enum_member<Resolution>(r, "resolution"));
  CALDERMOSS_TRY_ASSIGN(v.aspect_ratio, enum_member<AspectRatio>(r, "aspectRatio"));
  CALDERMOSS_TRY_ASSIGN(v.auto_select, r.optional_boolean("auto"));
  CALDERMOSS_TRY_ASSIGN(v.auto_notice, r.optional_boolean("autoNotice"));
  CALDERMOSS_TRY_ASSIGN(v.higgsfield_billing, r.optional_string("higgsfieldBilling"));
  CALDERMOSS_TRY_ASSIGN(v.higgsfield_workspace, r.optional_string("higgsfieldWorkspace"));
  CALDERMOSS_TRY_ASSIGN(v.select_higgsfield_workspace,
                        r.optional_boolean("selectHiggsfieldWorkspace"));
  CALDERMOSS_TRY_ASSIGN(v.previous_model, r.optional_string("previousModel"));
  CALDERMOSS_TRY_ASSIGN(v.excluded_providers, optional_strings(r, "excludedProviders"));
  CALDERMOSS_TRY_ASSIGN(v.excluded_models, optional_strings(r, "excludedModels"));
  CALDERMOSS_CHECK(r.finish());
  return v;
}

// The label "settings" is the starting path handed to the reader for its errors, and unknown
// members are set to be rejected.
std::expected<MediaGenerationSettingsInput, ReadError> read_settings(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, "settings"));
  MediaGenerationSettingsInput settings;
  CALDERMOSS_TRY(music, r.object("music"));
  CALDERMOSS_TRY_ASSIGN(settings.music, read_music(std::move(music)));
  CALDERMOSS_TRY(video, r.object("video"));
  CALDERMOSS_TRY_ASSIGN(settings.video, read_video(std::move(video)));
  CALDERMOSS_CHECK(r.finish());
  return settings;
}

std::expected<LocalSpeechRequest, ReadError> read_local_speech(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject, "request"));
  LocalSpeechRequest request;
  CALDERMOSS_TRY_ASSIGN(request.action, enum_member<LocalSpeechAction>(r, "action"));
  // A status request needs no model, so the member is not read for it and request.model stays
  // unset. For every other action a missing model is an error.
  if (request.action != LocalSpeechAction::status)
    CALDERMOSS_TRY_ASSIGN(request.model, enum_member<LocalSpeechModel>(r, "model"));
  CALDERMOSS_CHECK(r.finish());
  return request;
}

// With the path "settings" and the message "bad" this gives "settings: bad". An empty path gives
// the message alone, without a leading colon.
std::string text_of(const ReadError& error) {
  return error.path.empty() ? error.message : error.path + ": " + error.message;
}

std::string wire(MediaModel m) {
  return std::string(named_enum::to_string(m));
}

// Seedance takes p480 or p720 only, while Gemini Omni Flash and the Veo models take everything but
// p480. Higgsfield models take any resolution, and a model outside these groups takes none, since
// the last line is then false.
bool resolution_suits(MediaModel model, Resolution resolution) {
  using provider_types::is_higgsfield_model;
  if (model == MediaModel::together_seedance)
    return resolution == Resolution::p480 || resolution == Resolution::p720;
  if (model == MediaModel::gemini_omni_flash || provider_types::is_veo_model(model))
    return resolution != Resolution::p480;
  return is_higgsfield_model(model);
}

// Names the same model groups as resolution_suits. A model added only here would pass this test
// but still be refused by validate() unless automatic selection is on.
bool video_model(MediaModel model) {
  return model == MediaModel::gemini_omni_flash || provider_types::is_veo_model(model) ||
         model == MediaModel::together_seedance || provider_types::is_higgsfield_model(model);
}

// The names in braces are the JSON argument names, in the order of the function's parameters after
// the supervisor: "projectId" feeds project_id and "taskId" feeds task_id. Changing the order of
// the parameters means changing the names here too.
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

// Settles only whether the JSON can be read as settings. Rules that span several fields are left
// to validate().
std::expected<MediaGenerationSettingsInput, std::string>
MediaGenerationSettingsInput::from_json_arg(const json::Value& value) {
  auto settings = read_settings(value);
  if (!settings)
    return std::unexpected(text_of(settings.error()));
  return std::move(*settings);
}

// Returns the refusal text, or nullopt when the settings may be saved. The models are judged
// first, so settings that break both rules get the text about models.
std::optional<std::string_view> MediaGenerationSettingsInput::validate() const {
  // Automatic selection lifts only the resolution rule: Gemini Omni Flash with p480 passes when
  // auto is true and is refused when it is false or absent. The model must be a video model either
  // way. The enabled switches are not looked at, so settings that are turned off must pass too.
  const bool models_ok =
      provider_types::is_lyria_model(music.model) && video_model(video.model) &&
      (video.auto_select.value_or(false) || resolution_suits(video.model, video.resolution));
  if (!models_ok)
    return kUnsupportedModelsText;
  // Wav is a value the enum knows, so it gets past the reader and has to be turned down here.
  if (music.output_format == MusicOutputFormat::wav)
    return kWavMusicText;
  return std::nullopt;
}

json::Value to_json(const MediaGenerationSettingsInput& settings) {
  json::Value music = json::Value::object();
  music["enabled"] = settings.music.enabled;
  music["model"] = wire(settings.music.model);
  music["outputFormat"] = std::string(named_enum::to_string(settings.music.output_format));
  const auto& v = settings.video;
  json::Value video = json::Value::object();
  video["enabled"] = v.enabled;
  video["model"] = wire(v.model);
  video["resolution"] = std::string(named_enum::to_string(v.resolution));
  video["aspectRatio"] = std::string(named_enum::to_string(v.aspect_ratio));
  // Tests whether the optional is set, not what it holds, so auto set to false is still written as
  // false. The generic parameter lets one helper serve the booleans, strings and string lists.
  auto put = [&](std::string_view key, const auto& field) {
    if (field)
      video[std::string(key)] = *field;
  };
  put("auto", v.auto_select);
  put("autoNotice", v.auto_notice);
  put("higgsfieldBilling", v.higgsfield_billing);
  put("higgsfieldWorkspace", v.higgsfield_workspace);
  put("selectHiggsfieldWorkspace", v.select_higgsfield_workspace);
  put("previousModel", v.previous_model);
  put("excludedProviders", v.excluded_providers);
  put("excludedModels", v.excluded_models);
  json::Value out = json::Value::object();
  out["music"] = std::move(music);
  out["video"] = std::move(video);
  return out;
}

std::expected<LocalSpeechRequest, std::string> LocalSpeechRequest::from_json_arg(
    const json::Value& value) {
  auto request = read_local_speech(value);
  if (!request)
    return std::unexpected(text_of(request.error()));
  return std::move(*request);
}

json::Value to_json(const LocalSpeechRequest& request) {
  json::Value out = json::Value::object();
  out["action"] = std::string(named_enum::to_string(request.action));
  if (request.model)
    out["model"] = std::string(named_enum::to_string(*request.model));
  return out;
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores: "a-b_9" passes, while "a/b" and
// the empty string do not. The ranges are spelled out so that the answer does not depend on the
// locale, and bytes outside ASCII fail.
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
  return http::put_sidecar_json(supervisor, "/media-generation/settings", to_json(settings));
}

Reply get_media_generation_settings(const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json(supervisor, "/media-generation/settings");
}

// The command takes no arguments, so the request body is an empty object.
Reply refresh_media_generation_readiness(const sidecar::SidecarSupervisor& supervisor) {
  return http::post_sidecar_json(supervisor, "/media-generation/refresh", json::Value::object());
}

// Has no check of its own; read_local_speech already saw to it that every action but status names
// a model.
Reply manage_local_speech(const sidecar::SidecarSupervisor& supervisor,
                          LocalSpeechRequest request) {
  return http::post_sidecar_json(supervisor, "/media-generation/local-speech", to_json(request));
}

Reply list_media_generations(const sidecar::SidecarSupervisor& supervisor, std::string project_id,
                             std::string task_id) {
  // Both ids are checked before the path is built, because they are joined into the query as they
  // are. With "p1" and "t2" the query is projectId=p1&taskId=t2. If valid_scope_id ever admits
  // characters such as & or %, the ids must be encoded here.
  if (!valid_scope_id(project_id) || !valid_scope_id(task_id))
    return std::unexpected(std::string(kInvalidScopeText));
  // The rule admits only characters that need no encoding.
  return http::get_sidecar_json(
      supervisor, "/media-generation/generations?projectId=" + project_id + "&taskId=" + task_id);
}

// The span points into a constexpr table at namespace scope, which lives as long as the program,
// so callers may keep it.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::media_generation
