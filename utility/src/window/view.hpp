#pragma once

// The utility's window as a view-model: what it shows in each state and what each control does.
// It keeps no threads and does no work itself; the window loop calls it on the interface thread
// and runs the confirmed action elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::utility::window {

// The values are the action codes of the utility's core entry.
enum class Choice : std::int32_t { settings = 1, factory = 2, uninstall = 3 };

struct ChoiceInfo {
  Choice choice;
  std::string_view key;  // its name on the bridge
  std::string_view name;
  std::string_view description;
  std::string_view symbol;
  std::string_view confirm;
};

// In list order.
std::span<const ChoiceInfo> choices();
const ChoiceInfo& info(Choice choice);
std::optional<Choice> choice_named(std::string_view key);
std::string confirmation_text(Choice choice);

inline constexpr std::string_view kWindowTitle = "Caldermoss Utility";
inline constexpr std::string_view kSceneId = "maintenance";
inline constexpr std::string_view kTestProfileHeading = "Caldermoss Utility \u00b7 Test profile";
inline constexpr std::string_view kSubtitle =
    "Your project folders and Git history stay on this computer.";
inline constexpr std::string_view kProgress = "Stopping active work and cleaning up\u2026";

struct Outcome {
  bool success = false;
  std::string message;
};

enum class Scheme { light, dark };
enum class Contrast { standard, increased };

// The platform's answer to a request to quit.
enum class TerminateReply { terminate_now, cancel };

// What pressing a control came to.
enum class Effect {
  none,
  start,     // the confirmed choice is to run now
  quit,      // the program ends
  disabled,  // the control is shown but cannot be used now
  absent,    // no such control in the current state
};

class View {
 public:
  explicit View(bool test_profile) : test_profile_(test_profile) {}

  // A row of the list: opens its confirmation sheet.
  Effect choose(Choice choice);
  // The sheet's buttons.
  Effect cancel_sheet();
  Effect confirm();
  // Escape and Return, to the sheet when one is open, else to the window.
  Effect escape();
  Effect enter();
  // The footer button ("Cancel" or "Done").
  Effect footer();
  // The window's close button: closing the last window quits.
  Effect close();
  // The Quit command.
  TerminateReply should_terminate() const;

  // After confirm() said start: the action's choice, and its outcome once it returns.
  Choice running() const { return *running_; }
  void finish(Outcome outcome);

  void set_appearance(Scheme scheme, Contrast contrast);

  bool working() const { return running_.has_value(); }
  const std::optional<Choice>& selected() const { return selected_; }
  const std::optional<Outcome>& result() const { return result_; }

  // Everything the window shows now, for the bridge.
  json::Value render() const;

 private:
  bool test_profile_;
  std::optional<Choice> selected_;
  std::optional<Choice> running_;
  std::optional<Outcome> result_;
  Scheme scheme_ = Scheme::light;
  Contrast contrast_ = Contrast::standard;
};

}  // namespace caldermoss::utility::window
