#include "core/utility.hpp"

#include <mutex>
#include <set>
#include <string>

#include "core/flow.hpp"

namespace caldermoss::utility::core {

std::optional<std::int32_t> verification_action(std::string_view first_argument) {
  if (first_argument == kVerifyUtilityFlag)
    return kVerifyUtility;
  if (first_argument == kVerifyInstallationFlag)
    return kVerifyInstallation;
  return std::nullopt;
}

namespace {

// The sentences handed out stay for the life of the program. They are the few fixed texts of
// maintenance, so keeping one copy of each is enough.
std::string_view lasting(std::string message) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>>* kept = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  return *kept->insert(std::move(message)).first;
}

}  // namespace
}  // namespace caldermoss::utility::core

extern "C" UtilityOutcome caldermoss_utility(std::int32_t action, bool app_running) {
  namespace core = caldermoss::utility::core;
  core::System system;
  core::Outcome outcome = core::run(action, app_running, system);
  const std::string_view message = core::lasting(std::move(outcome.message));
  return UtilityOutcome{message.data(), message.size(),
                        static_cast<std::uint8_t>(outcome.success ? 1 : 0)};
}
