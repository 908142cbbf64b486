/*
 * Fetches and saves the chosen voice model through the agent service. Both directions pass through
 * the VoicePreferences record: a reply is read into it and written out again, which drops members
 * the record does not have. One field table serves reading and writing, so the two cannot drift
 * apart.
 */
#include "agents/voice/preferences/voice_preferences.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::voice_sessions::voice_preferences {
namespace {

namespace record = json::record;

using Model =
    record::Name<VoiceModel, "unknown variant, expected `gpt-live-1` or `gpt-realtime-2.1`">;

// Renaming the member here changes what is accepted from the service, what is sent to it and what
// the page receives.
constexpr auto kPreferences = record::fields<VoicePreferences>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    record::required<Model>("model", &VoicePreferences::model));

}  // namespace

std::expected<VoicePreferences, json::ReadError> read_preferences(const json::Value& value) {
  return record::read(kPreferences, value);
}

json::Value to_json(const VoicePreferences& preferences) {
  return record::write(kPreferences, preferences);
}

std::expected<ModelArgument, std::string> ModelArgument::from_json_arg(const json::Value& value) {
  // Uses the same name table as the stored record, so an argument that passes here can also be
  // written and read back.
  auto model = Model::read(value);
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
  // The service has already answered the PUT at this point, so this error does not mean that the
  // old choice is still in place.
  if (!stored)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return to_json(*stored);
}

}  // namespace caldermoss::voice_sessions::voice_preferences
