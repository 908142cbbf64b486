#pragma once

// The utility's window, served without a display over its own window bridge: a Unix socket
// (owner-only) at the path named by CALDERMOSS_UTILITY_BRIDGE. Each line a client writes is one
// thing the user does, answered by one line:
//   {"id":N,"cmd":"view"}                                  the window as it is now
//   {"id":N,"cmd":"choose","args":{"choice":"factory"}}    a row of the list
//   {"id":N,"cmd":"confirm"} / {"id":N,"cmd":"cancel"}     the sheet's buttons
//   {"id":N,"cmd":"key","args":{"key":"escape"}}           Escape or Return ("return")
//   {"id":N,"cmd":"footer"} / {"id":N,"cmd":"close"}       the footer button, the close button
//   {"id":N,"cmd":"quit"}                                  the Quit command
//   {"id":N,"cmd":"appearance","args":{"scheme":"dark","contrast":"increased"}}
// -> {"id":N,"ok":true,"result":<the window afterwards>} (for "quit": "terminate_now"), or
//    {"id":N,"ok":false,"error":"disabled" | "not shown" | ...} ("disabled" also for "quit"
//    while an action runs).
// Every change of the window is also sent to every client as
// {"event":"caldermoss-utility://view","payload":<the window>}. SIGTERM and SIGINT are the Quit
// command too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window/view.hpp"

namespace caldermoss::utility::window {

inline constexpr std::string_view kBridgeEnv = "CALDERMOSS_UTILITY_BRIDGE";
inline constexpr std::string_view kTestProfileEnv = "CALDERMOSS_CHECK_INSTALLED_PROFILE";
inline constexpr std::string_view kViewEvent = "caldermoss-utility://view";
// The one line of a start that the user's process limit stops, with status 1.
inline constexpr std::string_view kProcessLimitLine =
    "Caldermoss Utility couldn\u2019t start: the user's process limit was reached. Close some "
    "programs, then try again.";
// What an action that could not start for it says in the window.
inline constexpr std::string_view kActionProcessLimit =
    "Caldermoss Utility couldn\u2019t run the action: the user's process limit was reached. "
    "Close some programs, then try again.";
inline constexpr std::string_view kNoDisplay =
    "Caldermoss Utility has no display. Set CALDERMOSS_UTILITY_BRIDGE to a socket path to drive "
    "its window.";

struct Options {
  // The core entry: an action code and whether `app` is running. Blocks, possibly for minutes,
  // so it runs away from the interface thread.
  std::function<Outcome(std::int32_t action, bool app_running)> action;
  // Asked on the same thread, just before the action: whether `app` runs, or why that cannot be
  // told, which is then the outcome instead of the action's.
  std::function<std::expected<bool, std::string>()> app_running;
  bool test_profile = false;
};

// Serves the window at `socket_path` until the user quits it, and gives the program's exit
// status. Fails, before any window is shown, when the socket cannot be made.
std::expected<int, std::string> run(const std::filesystem::path& socket_path, Options options);

// The program's start without a verification flag: the bridge from the environment, and the
// claim of the user's data folder as the answer to whether the application runs. Without the
// variable it writes kNoDisplay to standard error and gives 1.
int start(std::function<Outcome(std::int32_t action, bool app_running)> action);

// The core entry's sentence as text: invalid UTF-8 replaced, a missing message empty.
Outcome outcome_of(const char* message, std::uint64_t length, std::uint8_t success);

}  // namespace caldermoss::utility::window
