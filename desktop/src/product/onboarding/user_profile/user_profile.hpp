#pragma once

// What the user tells the assistant about themselves. The agent service keeps it; the app reads
// it, checks its shape and passes on changes.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::onboarding::user_profile {

enum class UserProfileStatus : std::uint8_t { ready, unreadable, unsupported_version };
inline constexpr auto kUserProfileStatusNames =
    named_enum::name_table<UserProfileStatus::unsupported_version>(
        {"ready", "unreadable", "unsupported_version"});
constexpr const auto& enum_names(UserProfileStatus) {
  return kUserProfileStatusNames;
}

enum class TechnicalComfort : std::uint8_t { plain, balanced, technical };
inline constexpr auto kTechnicalComfortNames =
    named_enum::name_table<TechnicalComfort::technical>({"plain", "balanced", "technical"});
constexpr const auto& enum_names(TechnicalComfort) {
  return kTechnicalComfortNames;
}

struct UserProfile {
  UserProfileStatus status{};
  std::optional<std::string> preferred_name;
  std::optional<std::string> about;
  std::optional<std::string> preferred_language;
  std::optional<TechnicalComfort> technical_comfort;
  std::optional<std::string> updated_at;

  bool operator==(const UserProfile&) const = default;
};

// Every member must be present (null allowed where the value may be missing); others skipped.
std::expected<UserProfile, json::ReadError> read_user_profile(const json::Value& value);
json::Value to_json(const UserProfile& profile);

struct SaveUserProfileRequest {
  std::optional<std::string> preferred_name;
  std::optional<std::string> about;
  std::optional<std::string> preferred_language;
  std::optional<TechnicalComfort> technical_comfort;
};
// Only the members given.
json::Value to_json(const SaveUserProfileRequest& request);

std::expected<UserProfile, std::string> get_user_profile(
    const sidecar::SidecarSupervisor& supervisor);
// A comfort outside the three values is refused before sending: stored, it would make every later
// read of the profile fail.
std::expected<UserProfile, std::string> save_user_profile(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> preferred_name,
    std::optional<std::string> about, std::optional<std::string> preferred_language,
    std::optional<TechnicalComfort> technical_comfort);

}  // namespace caldermoss::onboarding::user_profile
