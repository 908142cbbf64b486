/*
 * Decides what each press in the window comes to and renders the state as JSON. Three optionals
 * carry the state: selected_ while a confirmation sheet is open, running_ while an action runs,
 * and result_ once one has ended. A row goes through choose() to selected_, confirm() moves it to
 * running_ and answers start, and the caller then runs the action and hands its outcome to
 * finish(). Nothing here locks, so the calls must come from one thread.
 */
#include "window/view.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace caldermoss::utility::window {

namespace {

// The order must follow the values of Choice, because info() finds an entry by its position. It is
// also the order of the rows on screen.
constexpr std::array<ChoiceInfo, 3> kChoices{{
    {Choice::settings, "settings", "Reset settings",
     "Keep your history, chats and unfinished work.", "slider.horizontal.3", "Reset settings"},
    {Choice::factory, "factory", "Factory reset",
     "Delete all local history and start over. Keep the app.", "arrow.counterclockwise",
     "Reset and delete history"},
    {Choice::uninstall, "uninstall", "Uninstall Caldermoss",
     "Clear local data even if the app is already in the Trash.", "trash", "Uninstall Caldermoss"},
}};

constexpr std::string_view kOpening =
    "Caldermoss will pause plans and stop active tasks. Settings, connections, saved keys and "
    "project secrets will be removed.";
constexpr std::string_view kKept =
    "Your project history, chats and unfinished work will stay in Caldermoss.";
constexpr std::string_view kDeleted =
    "Your local database, history, chats, attachments, backups and unfinished task work will be "
    "permanently deleted.";
// The trailing space separates this sentence from kDeleted, which confirmation_text() appends
// directly.
constexpr std::string_view kTrashed = "Caldermoss will move to the Trash if it\u2019s installed. ";
constexpr std::string_view kClosing =
    "Your project folders and their Git history will stay on this computer. This can\u2019t be "
    "undone.";

constexpr int kContentWidth = 510;
constexpr int kSheetWidth = 440;

json::Value button(std::string_view label, bool enabled) {
  return json::Value{{"label", label}, {"enabled", enabled}};
}

}  // namespace

std::span<const ChoiceInfo> choices() {
  return kChoices;
}

// Choice starts at 1 and the array at 0: factory is 2 and gives kChoices[1]. A value outside the
// enum would read outside the array.
const ChoiceInfo& info(Choice choice) {
  return kChoices[static_cast<std::size_t>(choice) - 1];
}

// The match is exact, so "factory" is found while "Factory" gives nullopt.
std::optional<Choice> choice_named(std::string_view key) {
  for (const auto& c : kChoices) {
    if (c.key == key)
      return c.choice;
  }
  return std::nullopt;
}

// Three paragraphs with a blank line between them, of which the middle one depends on the choice.
// For uninstall it is kTrashed followed by kDeleted.
std::string confirmation_text(Choice choice) {
  std::string middle;
  switch (choice) {
    case Choice::settings:
      middle = kKept;
      break;
    case Choice::factory:
      middle = kDeleted;
      break;
    case Choice::uninstall:
      middle = std::string(kTrashed) + std::string(kDeleted);
      break;
  }
  return std::string(kOpening) + "\n\n" + middle + "\n\n" + std::string(kClosing);
}

Effect View::choose(Choice choice) {
  // An open sheet covers the list and a success replaces it, so there is no row to press. A
  // failure leaves the list in place, which allows another try.
  if (selected_ || (result_ && result_->success))
    return Effect::absent;
  if (working())
    return Effect::disabled;
  selected_ = choice;
  return Effect::none;
}

Effect View::cancel_sheet() {
  if (!selected_)
    return Effect::absent;
  selected_.reset();
  return Effect::none;
}

Effect View::confirm() {
  if (!selected_)
    return Effect::absent;
  // Copied out first, because the reset destroys the value inside selected_.
  const Choice choice = *selected_;
  selected_.reset();
  // One action at a time: the flag is set before the work starts and cleared after its result
  // is stored.
  if (working())
    return Effect::none;
  // Drops the failure of an earlier try, so that it is not shown while the new one runs.
  result_.reset();
  running_ = choice;
  return Effect::start;
}

// With a sheet open Escape just closes the sheet. Without one it acts as the footer button: quit
// when idle, disabled while an action runs.
Effect View::escape() {
  return selected_ ? cancel_sheet() : footer();
}

Effect View::enter() {
  // "Cancel" is the sheet's default button, never the destructive one.
  return selected_ ? cancel_sheet() : Effect::none;
}

Effect View::footer() {
  if (selected_)
    return Effect::absent;
  return working() ? Effect::disabled : Effect::quit;
}

// Unlike the footer button, it works with a sheet open: an idle window quits either way.
Effect View::close() {
  return working() ? Effect::disabled : Effect::quit;
}

TerminateReply View::should_terminate() const {
  return working() ? TerminateReply::cancel : TerminateReply::terminate_now;
}

void View::finish(Outcome outcome) {
  result_ = std::move(outcome);
  running_.reset();
}

void View::set_appearance(Scheme scheme, Contrast contrast) {
  scheme_ = scheme;
  contrast_ = contrast;
}

// Each state gives the same top-level keys, with null for a part that is not shown.
json::Value View::render() const {
  const bool succeeded = result_ && result_->success;
  json::Value view;
  view["window"] = {{"title", kWindowTitle},
                    {"scene", kSceneId},
                    {"width", kContentWidth},
                    {"resizable", false},
                    {"closeEnabled", !working()}};
  view["appearance"] = {{"scheme", scheme_ == Scheme::dark ? "dark" : "light"},
                        {"contrast", contrast_ == Contrast::increased ? "increased" : "standard"}};
  view["header"] = {{"heading", test_profile_ ? kTestProfileHeading : kWindowTitle},
                    {"subtitle", kSubtitle}};
  view["working"] = working();

  if (succeeded) {
    view["success"] = {{"message", result_->message}, {"accessibilityHeading", true}};
    view["list"] = nullptr;
    view["failure"] = nullptr;
  } else {
    view["success"] = nullptr;
    json::Value rows = json::Value::array();
    for (const auto& c : kChoices) {
      rows.push_back({{"choice", c.key},
                      {"title", std::string(c.name) + "\u2026"},
                      {"description", c.description},
                      {"symbol", c.symbol},
                      {"accessibilityLabel", c.name},
                      {"accessibilityHint", c.description}});
    }
    view["list"] = {{"enabled", !working()},
                    {"outlineOpacity", contrast_ == Contrast::increased ? 0.6 : 0.12},
                    {"rows", std::move(rows)}};
    if (result_) {
      const auto color =
          scheme_ == Scheme::dark ? json::Value{1.0, 0.58, 0.54} : json::Value{0.69, 0.16, 0.13};
      view["failure"] = {
          {"message", result_->message}, {"symbol", "exclamationmark.triangle"}, {"color", color}};
    } else {
      view["failure"] = nullptr;
    }
  }

  view["footer"] = {{"progress", working() ? json::Value(kProgress) : json::Value(nullptr)},
                    {"button", button(succeeded ? "Done" : "Cancel", !working())}};

  if (selected_) {
    const auto& c = info(*selected_);
    view["sheet"] = {{"width", kSheetWidth},
                     {"title", std::string(c.name) + "?"},
                     {"text", confirmation_text(c.choice)},
                     {"cancel", {{"label", "Cancel"}, {"default", true}}},
                     {"confirm", {{"label", c.confirm}, {"role", "destructive"}}}};
  } else {
    view["sheet"] = nullptr;
  }
  return view;
}

}  // namespace caldermoss::utility::window
