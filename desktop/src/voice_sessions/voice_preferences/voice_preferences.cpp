/*
 * Reads and saves the voice model preference, which the agent service keeps; nothing is cached
 * here. Both commands pass the service's JSON through read_preferences and write it out again with
 * to_json, so the page sees a known model and no other members of the reply. An unknown model name
 * is refused in either direction by model_of.
 */
#include "voice_sessions/voice_preferences/voice_preferences.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::voice_preferences {
namespace {

// The path names the value in the error, as the caller knows where it came from and this function
// does not.
std::expected<VoiceModel, json::ReadError> model_of(const json::Value& value,
                                                    std::string_view path) {
  CALDERMOSS_TRY(name, json::as_string(value, path));
  if (auto model = named_enum::from_string<VoiceModel>(name))
    return *model;
  return std::unexpected(json::ReadError::invalid(
      std::string(path), "unknown variant, expected `gpt-live-1` or `gpt-realtime-2.1`"));
}

}  // namespace

std::expected<VoicePreferences, json::ReadError> read_preferences(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(model, r.value("model"));
  CALDERMOSS_TRY(known, model_of(*model, "model"));
  return VoicePreferences{known};
}

json::Value to_json(const VoicePreferences& preferences) {
  json::Value out = json::Value::object();
  out["model"] = named_enum::to_string(preferences.model);
  return out;
}

// The argument is the bare model name, such as "gpt-live-1", not an object with a model member.
std::expected<ModelArgument, std::string> ModelArgument::from_json_arg(const json::Value& value) {
  auto model = model_of(value, "");
  if (!model)
    return std::unexpected(model.error().message);
  return ModelArgument{*model};
}

std::expected<json::Value, std::string> get_voice_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  CALDERMOSS_TRY(preferences, sidecar::supervisor_http::get_sidecar_json<VoicePreferences>(
                                  supervisor, kPreferencesPath, read_preferences));
  return to_json(preferences);
}

std::expected<json::Value, std::string> save_voice_preferences(
    const sidecar::SidecarSupervisor& supervisor, ModelArgument model) {
  CALDERMOSS_TRY(reply, sidecar::supervisor_http::put_sidecar_json(
                            supervisor, kPreferencesPath, to_json(VoicePreferences{model.value})));
  // Whatever the agent service reports as stored is the answer, even another model.
  auto stored = read_preferences(reply);
  // The PUT itself has succeeded by now, so this error speaks of an unreadable reply, not of a
  // refused save.
  if (!stored)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return to_json(*stored);
}

}  // namespace caldermoss::voice_sessions::voice_preferences
