#include "core/utility.hpp"

#include "maintenance/files/messages.hpp"

namespace caldermoss::utility::core {

std::optional<std::int32_t> verification_action(std::string_view first_argument) {
  if (first_argument == kVerifyUtilityFlag)
    return kVerifyUtility;
  if (first_argument == kVerifyInstallationFlag)
    return kVerifyInstallation;
  return std::nullopt;
}

}  // namespace caldermoss::utility::core

extern "C" UtilityOutcome caldermoss_utility(std::int32_t, bool) {
  namespace texts = caldermoss::maintenance::texts;
  return UtilityOutcome{texts::kUnexpectedEntry.data(), texts::kUnexpectedEntry.size(), 0};
}
