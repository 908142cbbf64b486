#pragma once

// The one-time iPhone signing set-up: a session the agent service runs with its own terminal.
// This side opens it with the account body, forwards each action and checks the view it answers
// with; it keeps no session of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/test_apps/test_apps.hpp"

namespace caldermoss::previews::test_apps {

inline constexpr std::string_view kSetupClosedText =
    "The iPhone test app setup has closed. Start setup again.";
inline constexpr std::string_view kTerminalSizeText = "The terminal size is invalid.";

enum class PhoneSigningSetupStep : std::uint8_t { register_device, configure_signing };
inline constexpr auto kSigningStepNames =
    named_enum::name_table<PhoneSigningSetupStep::configure_signing>(
        {"register_device", "configure_signing"});
constexpr const auto& enum_names(PhoneSigningSetupStep) {
  return kSigningStepNames;
}

enum class PhoneSigningStopReason : std::uint8_t {
  user,
  preview_changed,
  project_closed,
  shutdown
};
inline constexpr auto kStopReasonNames = named_enum::name_table<PhoneSigningStopReason::shutdown>(
    {"user", "preview_changed", "project_closed", "shutdown"});
constexpr const auto& enum_names(PhoneSigningStopReason) {
  return kStopReasonNames;
}

namespace signing {
struct Preparing {
  bool operator==(const Preparing&) const = default;
};
struct Running {
  PhoneSigningSetupStep step = PhoneSigningSetupStep::register_device;
  bool operator==(const Running&) const = default;
};
struct Stopping {
  bool operator==(const Stopping&) const = default;
};
struct Completed {
  bool operator==(const Completed&) const = default;
};
struct StepFailed {
  PhoneSigningSetupStep step = PhoneSigningSetupStep::register_device;
  std::int32_t exit_code = 0;
  bool operator==(const StepFailed&) const = default;
};
struct SetupRequired {
  std::string reason;
  std::optional<std::string> requirement;
  bool operator==(const SetupRequired&) const = default;
};
struct Failed {
  std::optional<std::string> reason;
  bool operator==(const Failed&) const = default;
};
struct Stopped {
  PhoneSigningStopReason reason = PhoneSigningStopReason::user;
  bool operator==(const Stopped&) const = default;
};
struct CleanupUnconfirmed {
  bool operator==(const CleanupUnconfirmed&) const = default;
};
}  // namespace signing

using PhoneSigningSetupState =
    std::variant<signing::Preparing, signing::Running, signing::Stopping, signing::Completed,
                 signing::StepFailed, signing::SetupRequired, signing::Failed, signing::Stopped,
                 signing::CleanupUnconfirmed>;

struct PhoneSigningSetupView {
  std::string session_id;
  PhoneSigningSetupState state;
  std::string output;  // the terminal's text as the agent service keeps it
  bool operator==(const PhoneSigningSetupView&) const = default;
};

// Closed: a member of another name fails, at the top and in the states that carry members.
std::expected<PhoneSigningSetupView, json::ReadError> read_signing_view(const json::Value& v);
json::Value to_json(const PhoneSigningSetupView& view);

// The `action` argument, tagged on `kind`.
namespace action {
struct Read {};
struct Input {
  std::string data;
};
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Stop {};
}  // namespace action
struct PhoneSigningSetupAction {
  std::variant<action::Read, action::Input, action::Resize, action::Stop> value;
  static std::expected<PhoneSigningSetupAction, std::string> from_json_arg(const json::Value& v);
};

// "/phone-signing-setup/<session>" for an id of the session form, else kSetupClosedText.
std::expected<std::string, std::string> signing_setup_path(std::string_view session_id);

Result start_phone_signing_setup(const SidecarSupervisor& supervisor,
                                 ProjectSecretService& project_secrets,
                                 ProviderKeyService& provider_keys, std::string project_id,
                                 std::string preview_id);
Result update_phone_signing_setup(const SidecarSupervisor& supervisor, std::string session_id,
                                  PhoneSigningSetupAction action);

}  // namespace caldermoss::previews::test_apps
