/*
 * Builds the modal questions asked before a maintenance action and turns the answer into a yes, a
 * no or a chosen action. One function holds the wording for each action, so the launch-time dialog
 * and the window sheet ask the same thing and judge the reply by the same test. The recovery
 * choice only picks an action and approves nothing. Replies are matched by button label, so a
 * label shown and the label tested must come from the same constant.
 */
#include "maintenance/confirmation/confirmation.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "framework/plugins.hpp"
#include "framework/window.hpp"

namespace caldermoss::maintenance::confirmation {
namespace {

// The full message is start, middle and end joined without separators: the space after the start
// and the one before the end live in these constants, so a middle text carries neither.
constexpr std::string_view kMessageStart = "Caldermoss will pause plans and stop active tasks. ";
constexpr std::string_view kMessageEnd =
    " Your project folders and their Git history stay on this computer.\n\n"
    "Settings, connections, saved keys and project secrets will be removed. This can\u2019t be "
    "undone.";

constexpr std::string_view kRecoveryTitle = "Caldermoss recovery";
constexpr std::string_view kRecoveryMessage =
    "Reset settings or uninstall the app. Your project folders stay on this computer.";
constexpr std::string_view kRecoveryReset = "Reset\u2026";
constexpr std::string_view kRecoveryUninstall = "Uninstall\u2026";
constexpr std::string_view kResetTitle = "Reset Caldermoss";
constexpr std::string_view kResetMessage =
    "Keep the local database and your history, or start with an empty library.";
constexpr std::string_view kKeepHistory = "Keep history";
constexpr std::string_view kDeleteHistory = "Delete history";

// The kind is always a message at info level; only the title, text and buttons differ between the
// questions.
platform::DialogRequest question(std::string_view title, std::string_view text,
                                 std::vector<std::string> buttons) {
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::message;
  request.level = platform::DialogRequest::Level::info;
  request.title = std::string(title);
  request.text = std::string(text);
  request.buttons = std::move(buttons);
  return request;
}

platform::DialogRequest confirmation_request(const Confirmation& texts) {
  return question(texts.title, texts.message, {kCancel, texts.button});
}

// Cancellation wins over any reported button, and an answer without a button counts as no click.
// Because the label is the only identity, two buttons of one dialog must never share a text.
bool clicked(const platform::DialogAnswer& answer, std::string_view label) {
  return !answer.cancelled && answer.button && *answer.button == label;
}

}  // namespace

bool Confirmation::approved(const platform::DialogAnswer& answer) const {
  return clicked(answer, button);
}

// The button text returned here is both what the dialog shows and what approval compares with, so
// changing it in one place keeps the two in step.
Confirmation of(Action action) {
  std::string_view title;
  std::string_view button;
  std::string_view middle;
  switch (action) {
    case Action::reset:
      title = "Reset Caldermoss?";
      button = "Reset";
      middle = "Your project history and unfinished task work stay in Caldermoss.";
      break;
    case Action::reset_and_erase:
      title = "Reset Caldermoss and delete history?";
      button = "Reset and delete history";
      middle =
          "The local database, history, chats, attachments and unfinished task work will be "
          "permanently deleted.";
      break;
    case Action::uninstall:
      title = "Uninstall Caldermoss?";
      button = "Uninstall";
      middle =
          "The app, local database, history, chats, attachments and unfinished task work will be "
          "permanently removed.";
      break;
  }
  return Confirmation{std::string(title), fmt::format("{}{}{}", kMessageStart, middle, kMessageEnd),
                      std::string(button)};
}

bool confirm(Action action, platform::Dialogs& dialogs) {
  const Confirmation texts = of(action);
  return texts.approved(dialogs.show(confirmation_request(texts)));
}

bool confirm(Action action) {
  return confirm(action, platform::launch_dialogs());
}

bool in_app(const platform::Window& window, Action action, platform::Dialogs& dialogs) {
  const Confirmation texts = of(action);
  auto request = confirmation_request(texts);
  // The label ties the request to its window; without it this would be the same request that the
  // launch-time dialog sends.
  request.window = window.label();
  return texts.approved(dialogs.show(std::move(request)));
}

// Uninstall is settled by the first dialog, while reset needs a second one to decide about the
// history. For example, "Reset…" followed by "Delete history" gives reset_and_erase, and
// cancelling either dialog gives none.
std::optional<Action> recovery_choice(platform::Dialogs& dialogs) {
  const auto first = dialogs.show(
      question(kRecoveryTitle, kRecoveryMessage,
               {kCancel, std::string(kRecoveryReset), std::string(kRecoveryUninstall)}));
  if (clicked(first, kRecoveryUninstall))
    return Action::uninstall;
  if (!clicked(first, kRecoveryReset))
    return std::nullopt;
  const auto second =
      dialogs.show(question(kResetTitle, kResetMessage,
                            {kCancel, std::string(kKeepHistory), std::string(kDeleteHistory)}));
  if (clicked(second, kKeepHistory))
    return Action::reset;
  if (clicked(second, kDeleteHistory))
    return Action::reset_and_erase;
  return std::nullopt;
}

std::optional<Action> recovery_choice() {
  return recovery_choice(platform::launch_dialogs());
}

}  // namespace caldermoss::maintenance::confirmation
