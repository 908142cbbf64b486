/*
 * Loads and saves the user's profile over HTTP through the sidecar supervisor, with profile_from
 * turning either reply into a UserProfile or an error text. The two directions treat missing
 * values differently: a profile read from a reply must hold every key, with null for "not set",
 * whereas a save request omits the keys it has no value for.
 */
#include "onboarding/user_profile/user_profile.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::onboarding::user_profile {
namespace {

namespace forms = project_tasks::record_forms;
namespace http = sidecar::supervisor_http;

constexpr std::string_view kPath = "/user-profile";

// The key must be there; its value may be null.
std::expected<std::optional<std::string>, json::ReadError> nullable_string(json::ObjectReader& r,
                                                                           std::string_view name) {
  // A missing key is an error from this lookup, while a null is a valid empty result. That is
  // stricter than an optional read, which would let a reply without the key pass as "not set".
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(text, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>{std::move(text)};
}

json::Value or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// A failed request keeps its own error text. A reply that cannot be read as a profile is reported
// as the general invalid-response error instead.
std::expected<UserProfile, std::string> profile_from(
    std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = read_user_profile(value);
  if (!read)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(*read);
}

}  // namespace

std::expected<UserProfile, json::ReadError> read_user_profile(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  UserProfile out;
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<UserProfileStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.preferred_name, nullable_string(r, "preferredName"));
  CALDERMOSS_TRY_ASSIGN(out.about, nullable_string(r, "about"));
  CALDERMOSS_TRY_ASSIGN(out.preferred_language, nullable_string(r, "preferredLanguage"));
  // Follows the same rule as nullable_string, written out because the text must also be a known
  // enum name. Null leaves the optional empty; an unknown name fails the read.
  CALDERMOSS_TRY(comfort, r.value("technicalComfort"));
  if (!comfort->is_null()) {
    CALDERMOSS_TRY_ASSIGN(out.technical_comfort, forms::read_enum<TechnicalComfort>(
                                                     *comfort, r.member_path("technicalComfort")));
  }
  CALDERMOSS_TRY_ASSIGN(out.updated_at, nullable_string(r, "updatedAt"));
  return out;
}

// Writes all six keys, using null for empty ones, so that read_user_profile can read the output
// back.
json::Value to_json(const UserProfile& profile) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(profile.status);
  out["preferredName"] = or_null(profile.preferred_name);
  out["about"] = or_null(profile.about);
  out["preferredLanguage"] = or_null(profile.preferred_language);
  out["technicalComfort"] = profile.technical_comfort
                                ? json::Value(named_enum::to_string(*profile.technical_comfort))
                                : json::Value(nullptr);
  out["updatedAt"] = or_null(profile.updated_at);
  return out;
}

// An empty optional adds no key, and null is never written. An empty string still counts as a
// value: a preferred name of "" is sent as "", while no preferred name sends nothing. With all
// four empty the body is an empty object, not null, because it starts as object().
json::Value to_json(const SaveUserProfileRequest& request) {
  json::Value out = json::Value::object();
  if (request.preferred_name)
    out["preferredName"] = *request.preferred_name;
  if (request.about)
    out["about"] = *request.about;
  if (request.preferred_language)
    out["preferredLanguage"] = *request.preferred_language;
  if (request.technical_comfort)
    out["technicalComfort"] = named_enum::to_string(*request.technical_comfort);
  return out;
}

std::expected<UserProfile, std::string> get_user_profile(
    const sidecar::SidecarSupervisor& supervisor) {
  return profile_from(http::get_sidecar_json(supervisor, kPath));
}

std::expected<UserProfile, std::string> save_user_profile(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> preferred_name,
    std::optional<std::string> about, std::optional<std::string> preferred_language,
    std::optional<TechnicalComfort> technical_comfort) {
  // The fields are filled by position. The first three are all optional strings, so swapping two
  // of them would compile and store the text under the wrong key.
  SaveUserProfileRequest request{std::move(preferred_name), std::move(about),
                                 std::move(preferred_language), technical_comfort};
  return profile_from(http::put_sidecar_json(supervisor, kPath, to_json(request)));
}

}  // namespace caldermoss::onboarding::user_profile
