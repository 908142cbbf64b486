/*
 * Fetches the user's profile through the supervisor and sends changes to it. Two field tables keep
 * the directions apart: one for the full profile as the service reports it, one for a save that
 * may hold just some members. Both commands end in profile_from, so a save also returns the full
 * profile from the reply. Errors of the call itself pass through, while a misshapen reply gets one
 * fixed text.
 */
#include "product/onboarding/user_profile/user_profile.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::onboarding::user_profile {
namespace {

namespace record = json::record;
namespace http = sidecar::supervisor_http;
using record::nullable;
using record::optional;
using record::Text;

// Reading and saving share this path and differ only in the HTTP method, GET or PUT.
constexpr std::string_view kPath = "/user-profile";

// Every member is there, null where the user has said nothing.
constexpr auto kProfile = record::fields<UserProfile>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Enum<UserProfileStatus>>("status", &UserProfile::status),
    nullable<Text>("preferredName", &UserProfile::preferred_name),
    nullable<Text>("about", &UserProfile::about),
    nullable<Text>("preferredLanguage", &UserProfile::preferred_language),
    nullable<record::Enum<TechnicalComfort>>("technicalComfort", &UserProfile::technical_comfort),
    nullable<Text>("updatedAt", &UserProfile::updated_at));

// Only what the user gives.
using Save = SaveUserProfileRequest;
// Has no status or updatedAt, so a save cannot set them. An empty optional is left out of the
// object: with only about set to "baker", the body is {"about":"baker"}.
constexpr auto kSave = record::fields<Save>(
    optional<Text>("preferredName", &Save::preferred_name), optional<Text>("about", &Save::about),
    optional<Text>("preferredLanguage", &Save::preferred_language),
    optional<record::Enum<TechnicalComfort>>("technicalComfort", &Save::technical_comfort));

// Takes the result of either call, so reading and saving treat failures alike.
std::expected<UserProfile, std::string> profile_from(
    std::expected<json::Value, std::string> reply) {
  CALDERMOSS_TRY(value, std::move(reply));
  auto read = read_user_profile(value);
  // The detailed read error stops here and is replaced by the general text.
  if (!read)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  return std::move(*read);
}

}  // namespace

std::expected<UserProfile, json::ReadError> read_user_profile(const json::Value& value) {
  return record::read(kProfile, value);
}

// Writes an empty optional as null, unlike the overload for a save request, which omits it; the
// argument's type decides which form comes out.
json::Value to_json(const UserProfile& profile) {
  return record::write(kProfile, profile);
}

json::Value to_json(const SaveUserProfileRequest& request) {
  return record::write(kSave, request);
}

std::expected<UserProfile, std::string> get_user_profile(
    const sidecar::SidecarSupervisor& supervisor) {
  return profile_from(http::get_sidecar_json(supervisor, kPath));
}

// An empty argument means the member is not mentioned, so this call cannot send an explicit null
// to clear a stored answer.
std::expected<UserProfile, std::string> save_user_profile(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> preferred_name,
    std::optional<std::string> about, std::optional<std::string> preferred_language,
    std::optional<TechnicalComfort> technical_comfort) {
  // Filled by position, so the order must follow the fields of SaveUserProfileRequest; the
  // compiler would not notice two swapped strings.
  SaveUserProfileRequest request{std::move(preferred_name), std::move(about),
                                 std::move(preferred_language), technical_comfort};
  return profile_from(http::put_sidecar_json(supervisor, kPath, to_json(request)));
}

}  // namespace caldermoss::onboarding::user_profile
