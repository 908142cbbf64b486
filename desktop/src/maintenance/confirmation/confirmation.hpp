#pragma once

// The questions asked before a maintenance action: the confirmation of one action, and the
// recovery choice offered at launch. Every way of asking ends in the same confirmation texts.

#include <optional>
#include <string>

#include "maintenance/plan/plan.hpp"

namespace caldermoss::platform {
class Dialogs;
struct DialogAnswer;
class Window;
}  // namespace caldermoss::platform

namespace caldermoss::maintenance::confirmation {

inline constexpr const char* kCancel = "Cancel";

// The texts of one confirmation dialog.
struct Confirmation {
  std::string title;
  std::string message;
  std::string button;  // the approving button

  // Only a click on the approving button itself approves; closing the dialog, Cancel or any
  // other answer refuses.
  bool approved(const platform::DialogAnswer& answer) const;
};

Confirmation of(Action action);

// A modal dialog of the application, before any window exists; blocks until answered.
bool confirm(Action action, platform::Dialogs& dialogs);
// The same on the process's launch-time dialogs.
bool confirm(Action action);

// The same dialog as a sheet of `window`; waits for the answer.
bool in_app(const platform::Window& window, Action action, platform::Dialogs& dialogs);

// The two-step recovery dialog: an action, or none when the user cancelled. The caller still
// confirms the action.
std::optional<Action> recovery_choice(platform::Dialogs& dialogs);
std::optional<Action> recovery_choice();

}  // namespace caldermoss::maintenance::confirmation
