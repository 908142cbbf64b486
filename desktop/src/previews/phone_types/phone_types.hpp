/*
 * Defines the enums, records and conversion functions that describe a phone preview. An enum_names
 * overload leads generic code from each enum type to its wire names. Records are structs with
 * defaulted equality, and where the members depend on a status, a std::variant holds one struct
 * per status. Two parallel trees are built from these, a spec and a runtime, and both split into
 * iOS and Android through PhonePlatforms. A caller hands a parsed value to a reader, checks the
 * result for an error, and uses to_json for the way back.
 */
#pragma once

// The phone parts of a preview: the saved phone settings and the live phone state with each
// platform's test app, Expo Go standing and launch links. The agent service computes all of it;
// this side holds every value to its fixed list and writes the records back in their declared
// order, every member present, members it does not know left out.
//
// Readers take an already parsed value (parse with duplicate members refused). Members of other
// names are skipped except in the launch links, which are closed. Tags (`status`) may stand
// anywhere when read and are written first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::previews::phone_types {

using json::ReadError;
// Holds either the finished record or the error, so no half-read record reaches the caller. Test
// it before dereferencing, since dereferencing an expected that holds an error is undefined.
template <class T>
using Read = std::expected<T, ReadError>;

// ---- value sets ----

enum class PhoneConnection : std::uint8_t { lan, tunnel };
// The names follow the order of the enumerators, and the template argument is the last one.
// Appending a value means changing the enum, this argument and the list together; the same holds
// for the tables below.
inline constexpr auto kConnectionNames =
    named_enum::name_table<PhoneConnection::tunnel>({"lan", "tunnel"});
// The argument's type selects the overload and its value is ignored, hence the unnamed parameter.
// The function sits in the enum's own namespace, where argument-dependent lookup finds it from
// templates elsewhere.
constexpr const auto& enum_names(PhoneConnection) {
  return kConnectionNames;
}

// PhonePlatforms::of tests for ios and treats anything else as android, so a third platform would
// need a change there too.
enum class PhonePlatform : std::uint8_t { ios, android };
inline constexpr auto kPlatformNames =
    named_enum::name_table<PhonePlatform::android>({"ios", "android"});
constexpr const auto& enum_names(PhonePlatform) {
  return kPlatformNames;
}

// A runtime starts as unavailable, which is also the first enumerator.
enum class PhoneLinkState : std::uint8_t { unavailable, connecting, ready, disconnected };
inline constexpr auto kLinkStateNames = named_enum::name_table<PhoneLinkState::disconnected>(
    {"unavailable", "connecting", "ready", "disconnected"});
constexpr const auto& enum_names(PhoneLinkState) {
  return kLinkStateNames;
}

// A runtime holds at most one of these, in an optional. The name disconnected is also a link
// state; the two are separate types, so one cannot be assigned to the other by mistake.
enum class PhonePreviewIssue : std::uint8_t {
  expo_cli_missing,
  expo_cli_outdated,
  tunnel_dependency_missing,
  tunnel_account_missing,
  no_lan,
  expo_stopped,
  tunnel_failed,
  launch_link_rejected,
  lan_unreachable,
  tunnel_unreachable,
  no_eligible_launch,
  launch_endpoint_unavailable,
  expo_changed_files,
  disconnected,
};
inline constexpr auto kIssueNames = named_enum::name_table<PhonePreviewIssue::disconnected>(
    {"expo_cli_missing", "expo_cli_outdated", "tunnel_dependency_missing", "tunnel_account_missing",
     "no_lan", "expo_stopped", "tunnel_failed", "launch_link_rejected", "lan_unreachable",
     "tunnel_unreachable", "no_eligible_launch", "launch_endpoint_unavailable",
     "expo_changed_files", "disconnected"});
constexpr const auto& enum_names(PhonePreviewIssue) {
  return kIssueNames;
}

// Unlike issues, several notices can stand together, since a runtime keeps them in a vector.
enum class PhonePreviewNotice : std::uint8_t {
  account_missing,
  link_changed,
  project_expo_token_ignored
};
inline constexpr auto kNoticeNames =
    named_enum::name_table<PhonePreviewNotice::project_expo_token_ignored>(
        {"account_missing", "link_changed", "project_expo_token_ignored"});
constexpr const auto& enum_names(PhonePreviewNotice) {
  return kNoticeNames;
}

// Here unknown comes last, so PhonePlatformSupport{} is supported and not unknown. The structs
// below therefore set unknown explicitly as their default.
enum class PhonePlatformSupport : std::uint8_t { supported, unsupported, unknown };
inline constexpr auto kSupportNames =
    named_enum::name_table<PhonePlatformSupport::unknown>({"supported", "unsupported", "unknown"});
constexpr const auto& enum_names(PhonePlatformSupport) {
  return kSupportNames;
}

// Used by the runtime alone. The spec describes Expo Go with the tagged PhoneExpoGoQualification,
// which has other names and carries evidence or a reason.
enum class PhoneExpoGoEligibility : std::uint8_t { not_qualified, qualified, fresh, stale };
inline constexpr auto kEligibilityNames = named_enum::name_table<PhoneExpoGoEligibility::stale>(
    {"not_qualified", "qualified", "fresh", "stale"});
constexpr const auto& enum_names(PhoneExpoGoEligibility) {
  return kEligibilityNames;
}

// Kept in an optional by the runtime, so an empty value and unknown are two different answers.
enum class PhoneTestAppSetupAvailability : std::uint8_t {
  available,
  imported_unavailable,
  unknown
};
inline constexpr auto kAvailabilityNames =
    named_enum::name_table<PhoneTestAppSetupAvailability::unknown>(
        {"available", "imported_unavailable", "unknown"});
constexpr const auto& enum_names(PhoneTestAppSetupAvailability) {
  return kAvailabilityNames;
}

// Does double duty: it is the tag of PhoneTestAppRecipe in the spec and a bare member in the
// runtime. Renaming a value changes the wire text of both.
enum class PhoneTestAppRecipeStatus : std::uint8_t { unknown, missing, configured };
inline constexpr auto kRecipeStatusNames =
    named_enum::name_table<PhoneTestAppRecipeStatus::configured>(
        {"unknown", "missing", "configured"});
constexpr const auto& enum_names(PhoneTestAppRecipeStatus) {
  return kRecipeStatusNames;
}

// The first enumerator is compatible, so a value-initialised one would claim a match;
// PhoneTestAppRuntime starts from unchecked instead.
enum class PhoneTestAppCompatibility : std::uint8_t { compatible, native_changed, unchecked };
inline constexpr auto kCompatibilityNames =
    named_enum::name_table<PhoneTestAppCompatibility::unchecked>(
        {"compatible", "native_changed", "unchecked"});
constexpr const auto& enum_names(PhoneTestAppCompatibility) {
  return kCompatibilityNames;
}

// A running job must have one of these as its phase. Setup-required and failed jobs can carry one
// as their stage, where it may be empty.
enum class PhoneTestAppPhase : std::uint8_t {
  checkout,
  setup,
  tools,
  checking,
  linking,
  submitting,
  queued,
  building,
  verifying,
};
inline constexpr auto kPhaseNames = named_enum::name_table<PhoneTestAppPhase::verifying>(
    {"checkout", "setup", "tools", "checking", "linking", "submitting", "queued", "building",
     "verifying"});
constexpr const auto& enum_names(PhoneTestAppPhase) {
  return kPhaseNames;
}

// The reasons for job::SetupRequired, kept apart from the failure reasons so that each state
// accepts just its own names.
enum class PhoneTestAppSetupReason : std::uint8_t {
  account_missing,
  account_rejected,
  account_permission,
  recipe_missing,
  setup_changed_files,
  source_changed,
  eas_cli_missing,
  eas_cli_outdated,
  dev_client_missing,
  profile_invalid,
  app_config_invalid,
  app_identifier_missing,
  linked_config_mismatch,
  fingerprint_unavailable,
  eas_project_link,
  ios_signing,
};
// Sixteen names for sixteen enumerators, in the same order. A swap of two entries would still
// compile, yet give each value the other's text.
inline constexpr auto kSetupReasonNames =
    named_enum::name_table<PhoneTestAppSetupReason::ios_signing>(
        {"account_missing", "account_rejected", "account_permission", "recipe_missing",
         "setup_changed_files", "source_changed", "eas_cli_missing", "eas_cli_outdated",
         "dev_client_missing", "profile_invalid", "app_config_invalid", "app_identifier_missing",
         "linked_config_mismatch", "fingerprint_unavailable", "eas_project_link", "ios_signing"});
constexpr const auto& enum_names(PhoneTestAppSetupReason) {
  return kSetupReasonNames;
}

// Optional detail beside a setup reason. Nothing in the types or the reader ties a given
// requirement to a given reason.
enum class PhoneTestAppRequirement : std::uint8_t {
  eas_json,
  eas_cli_version,
  build_profile,
  development_client,
  internal_distribution,
  android_apk,
  android_debug_build,
  ios_device_build,
};
inline constexpr auto kRequirementNames =
    named_enum::name_table<PhoneTestAppRequirement::ios_device_build>(
        {"eas_json", "eas_cli_version", "build_profile", "development_client",
         "internal_distribution", "android_apk", "android_debug_build", "ios_device_build"});
constexpr const auto& enum_names(PhoneTestAppRequirement) {
  return kRequirementNames;
}

// The reasons for job::Failed. The names eas_cli_unsupported and setup_failed belong here, while
// eas_cli_outdated and recipe_missing are setup reasons.
enum class PhoneTestAppFailureReason : std::uint8_t {
  preparation_failed,
  preparation_interrupted,
  setup_failed,
  local_check_failed,
  expo_unreachable,
  expo_request_failed,
  eas_cli_unsupported,
  tools_setup_failed,
  build_status_unsupported,
  forvale_tools_unavailable,
  storage_unavailable,
  submission_not_found,
  build_outdated,
  cleanup_unconfirmed,
  build_failed,
  build_canceled_remotely,
  artifact_rejected,
  status_unavailable,
  timed_out,
};
// The wire text "build_canceled_remotely" has one l, while the job tag "cancelled" has two. Both
// spellings are part of the format and have to stay as they are.
inline constexpr auto kFailureReasonNames =
    named_enum::name_table<PhoneTestAppFailureReason::timed_out>(
        {"preparation_failed", "preparation_interrupted", "setup_failed", "local_check_failed",
         "expo_unreachable", "expo_request_failed", "eas_cli_unsupported", "tools_setup_failed",
         "build_status_unsupported", "forvale_tools_unavailable", "storage_unavailable",
         "submission_not_found", "build_outdated", "cleanup_unconfirmed", "build_failed",
         "build_canceled_remotely", "artifact_rejected", "status_unavailable", "timed_out"});
constexpr const auto& enum_names(PhoneTestAppFailureReason) {
  return kFailureReasonNames;
}

// ---- Expo Go qualification and the last build ----

struct PhoneQualificationEvidence {
  // Every field is required by the reader, so evidence is read whole or not at all. The two lists
  // may still be empty.
  std::string tested_commit;
  std::string source_tree;
  std::string expo_sdk_version;
  std::string client_version;
  std::vector<std::string> primary_flows;
  std::vector<std::string> limitations;
  std::string recorded_at;
  bool operator==(const PhoneQualificationEvidence&) const = default;
};

namespace expo_go {
// An empty struct, and the first alternative of PhoneExpoGoQualification, so a default-constructed
// qualification is Unverified. Reordering the alternatives would change that default.
struct Unverified {
  bool operator==(const Unverified&) const = default;
};
struct Incompatible {
  std::string reason;
  bool operator==(const Incompatible&) const = default;
};
// Evidence exists in this alternative and in no other, so code must establish that the variant is
// Qualified before it can reach it.
struct Qualified {
  PhoneQualificationEvidence evidence;
  bool operator==(const Qualified&) const = default;
};
}  // namespace expo_go
using PhoneExpoGoQualification =
    std::variant<expo_go::Unverified, expo_go::Incompatible, expo_go::Qualified>;

struct PhoneTestAppBuildSummary {
  std::string build_ref;
  std::string install_url;
  std::string source_revision;
  std::string profile;
  std::string built_at;
  // Empty when the build comes with no expiry. Like built_at it is text, so any comparison with a
  // clock needs parsing first.
  std::optional<std::string> expires_at;
  bool operator==(const PhoneTestAppBuildSummary&) const = default;
};

// ---- test-app recipe and job ----

namespace recipe {
// First alternative of PhoneTestAppRecipe, so a fresh PhonePlatformSpec has an unknown recipe with
// no candidate link.
struct Unknown {
  std::optional<std::string> candidate_install_url;
  bool operator==(const Unknown&) const = default;
};
// Says that there is no recipe, which differs from Unknown; having no members, it is written as
// its status alone.
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Configured {
  std::string profile;
  bool operator==(const Configured&) const = default;
};
}  // namespace recipe
using PhoneTestAppRecipe = std::variant<recipe::Unknown, recipe::Missing, recipe::Configured>;

namespace job {
// First alternative of the job variant: a default-constructed job state would be running in the
// checkout phase. The runtime wraps the variant in an optional so that it starts with no job.
struct Running {
  PhoneTestAppPhase phase = PhoneTestAppPhase::checkout;
  std::string started_at;
  bool operator==(const Running&) const = default;
};
// Both members are required on the wire, so the false below is a starting value and not a fallback
// for an absent member.
struct Succeeded {
  bool reused = false;
  std::string finished_at;
  bool operator==(const Succeeded&) const = default;
};
struct SetupRequired {
  PhoneTestAppSetupReason reason = PhoneTestAppSetupReason::account_missing;
  std::optional<PhoneTestAppRequirement> requirement;
  // The phase names are reused for where the job stopped; empty when no phase was given.
  std::optional<PhoneTestAppPhase> stage;
  std::string finished_at;
  bool operator==(const SetupRequired&) const = default;
};
// Its default reason merely gives the field a defined value; the reader requires a reason and
// replaces it.
struct Failed {
  PhoneTestAppFailureReason reason = PhoneTestAppFailureReason::preparation_failed;
  std::optional<PhoneTestAppPhase> stage;
  std::string finished_at;
  bool operator==(const Failed&) const = default;
};
struct Cancelled {
  std::string finished_at;
  bool operator==(const Cancelled&) const = default;
};
// A separate state from Failed and Cancelled: it has no reason, but must say whether a build had
// been submitted.
struct Interrupted {
  bool build_submitted = false;
  std::string finished_at;
  bool operator==(const Interrupted&) const = default;
};
}  // namespace job
using PhoneTestAppJobState = std::variant<job::Running, job::Succeeded, job::SetupRequired,
                                          job::Failed, job::Cancelled, job::Interrupted>;

// The members are read independently of one another. Code that needs a profile or a build has to
// test those optionals itself and not infer them from recipe.
struct PhoneTestAppRuntime {
  std::optional<PhoneTestAppSetupAvailability> setup_availability;
  PhoneTestAppRecipeStatus recipe = PhoneTestAppRecipeStatus::unknown;
  std::optional<std::string> profile;
  std::optional<PhoneTestAppBuildSummary> build;
  // Empty means no job to report; otherwise std::visit or std::get_if finds out which of the six
  // states it is.
  std::optional<PhoneTestAppJobState> job;
  std::optional<std::string> build_page;
  PhoneTestAppCompatibility compatibility = PhoneTestAppCompatibility::unchecked;
  bool operator==(const PhoneTestAppRuntime&) const = default;
};

// ---- per platform ----

// Opaque links; the member names are snake case on the wire.
struct PhoneTargetUrls {
  // Either link can be empty without affecting the other, and neither is parsed or checked for its
  // form.
  std::optional<std::string> test_app;
  std::optional<std::string> expo_go;
  bool operator==(const PhoneTargetUrls&) const = default;
};

// The saved side of one platform. Its expo_go and test_app are variants, where
// PhonePlatformRuntime has an enum and a struct under the same names.
struct PhonePlatformSpec {
  PhonePlatformSupport support = PhonePlatformSupport::unknown;
  PhoneExpoGoQualification expo_go;
  PhoneTestAppRecipe test_app;
  bool operator==(const PhonePlatformSpec&) const = default;
};

struct PhonePlatformRuntime {
  PhonePlatformSupport support = PhonePlatformSupport::unknown;
  PhoneExpoGoEligibility expo_go = PhoneExpoGoEligibility::not_qualified;
  PhoneTestAppRuntime test_app;
  PhoneTargetUrls urls;
  bool operator==(const PhonePlatformRuntime&) const = default;
};

// Holds a value for both platforms at all times. A platform that is not supported still has its
// entry, and says so in its support field.
template <class T>
struct PhonePlatforms {
  T ios;
  T android;
  // Returns a reference into this object, so it must not be kept after the object is gone. For
  // PhonePlatform::android the result is the android member.
  const T& of(PhonePlatform p) const { return p == PhonePlatform::ios ? ios : android; }
  bool operator==(const PhonePlatforms&) const = default;
};

// ---- the phone part of a preview ----

struct ProjectPhonePreviewSpec {
  std::string framework;  // kept as sent; the page only knows "expo"
  PhonePlatforms<PhonePlatformSpec> platforms;
  bool operator==(const ProjectPhonePreviewSpec&) const = default;
};

struct ProjectPhonePreviewRuntime {
  // The member defaults describe a phone that is not connected: lan, unavailable, no versions, no
  // issue and no notices.
  PhoneConnection connection = PhoneConnection::lan;
  PhoneLinkState link = PhoneLinkState::unavailable;
  std::optional<std::string> expo_sdk_version;
  std::optional<std::string> expo_cli_version;
  std::optional<std::string> source_revision;
  PhonePlatforms<PhonePlatformRuntime> platforms;
  bool account_configured = false;
  // Empty means no issue was reported, which is not the same as a ready link; link is a separate
  // member.
  std::optional<PhonePreviewIssue> issue;
  std::vector<PhonePreviewNotice> notices;  // repeats kept, in the order received
  bool operator==(const ProjectPhonePreviewRuntime&) const = default;
};

// ---- readers ----

// A JSON string of the set; any other string or type is invalid_value or wrong_type.
Read<PhoneConnection> read_connection(const json::Value& v, std::string_view path = {});
// The path says where the value sits in the larger document and goes into errors; left empty, the
// value is the root.
Read<PhonePlatform> read_platform(const json::Value& v, std::string_view path = {});

Read<PhoneQualificationEvidence> read_evidence(const json::Value& v, std::string_view path = {});
// Members beside the tag are read according to the status: reason for incompatible, evidence for
// qualified, none for unverified.
Read<PhoneExpoGoQualification> read_expo_go_qualification(const json::Value& v,
                                                          std::string_view path = {});
Read<PhoneTestAppBuildSummary> read_build_summary(const json::Value& v, std::string_view path = {});
Read<PhoneTestAppRecipe> read_recipe(const json::Value& v, std::string_view path = {});
Read<PhoneTestAppJobState> read_job_state(const json::Value& v, std::string_view path = {});
Read<PhoneTestAppRuntime> read_test_app_runtime(const json::Value& v, std::string_view path = {});
// Refuses a member of another name, so adding a third link needs a change here before the sender
// may use it.
Read<PhoneTargetUrls> read_target_urls(const json::Value& v, std::string_view path = {});
Read<PhonePlatformSpec> read_platform_spec(const json::Value& v, std::string_view path = {});
Read<PhonePlatformRuntime> read_platform_runtime(const json::Value& v, std::string_view path = {});
Read<ProjectPhonePreviewSpec> read_spec(const json::Value& v, std::string_view path = {});
Read<ProjectPhonePreviewRuntime> read_runtime(const json::Value& v, std::string_view path = {});

// The `phone` member of a carrier: absent and null are both no phone part.
Read<std::optional<ProjectPhonePreviewRuntime>> read_optional_runtime(const json::Value* v,
                                                                      std::string_view path = {});
// Three outcomes: an error, a success holding no spec, and a success holding one. Testing the
// expected alone does not show that a spec is there.
Read<std::optional<ProjectPhonePreviewSpec>> read_optional_spec(const json::Value* v,
                                                                std::string_view path = {});

// ---- writers: declared order, every member present ----

json::Value to_json(const PhoneQualificationEvidence& evidence);
// The variant writers take the tag from the alternative held, so no separate status field can fall
// out of step with the data.
json::Value to_json(const PhoneExpoGoQualification& qualification);
json::Value to_json(const PhoneTestAppBuildSummary& build);
json::Value to_json(const PhoneTestAppRecipe& recipe);
json::Value to_json(const PhoneTestAppJobState& job);
json::Value to_json(const PhoneTestAppRuntime& runtime);
json::Value to_json(const PhoneTargetUrls& urls);
json::Value to_json(const PhonePlatformSpec& spec);
json::Value to_json(const PhonePlatformRuntime& runtime);
json::Value to_json(const ProjectPhonePreviewSpec& spec);
json::Value to_json(const ProjectPhonePreviewRuntime& runtime);
// null for no phone part.
json::Value to_json(const std::optional<ProjectPhonePreviewRuntime>& runtime);
// Overloaded beside the plain version, so a caller can pass an optional member as it is, with no
// test of its own.
json::Value to_json(const std::optional<ProjectPhonePreviewSpec>& spec);

}  // namespace caldermoss::previews::phone_types
