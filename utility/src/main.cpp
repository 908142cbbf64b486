// The maintenance utility. With one of the two verification flags as its first argument it runs
// that check, prints nothing and answers by its exit status alone; otherwise it shows its window.

#include <string_view>

#include "core/utility.hpp"
#include "process_start/process_start.hpp"
#include "window/window.hpp"

namespace core = caldermoss::utility::core;

int main(int argc, char** argv) {
  if (!caldermoss::process_start::begin())
    return 1;
  if (argc >= 2) {
    const std::string_view first = argv[1];
    const auto action = core::verification_action(first);
    if (action) {
      const UtilityOutcome outcome = caldermoss_utility(*action, false);
      return outcome.success == 1 ? 0 : 1;
    }
  }

  // The window, driven over its own bridge: the action runs on a thread of its own.
  return caldermoss::utility::window::start([](std::int32_t action, bool app_running) {
    const UtilityOutcome outcome = caldermoss_utility(action, app_running);
    return caldermoss::utility::window::outcome_of(outcome.message, outcome.message_len,
                                                   outcome.success);
  });
}
