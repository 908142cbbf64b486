/*
 * Exposes reading and saving the user's profile as named commands, through a constant table.
 */
#include "product/onboarding/user_profile/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "product/onboarding/user_profile/user_profile.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::onboarding::user_profile {
namespace {

using command_binding::bind;

// Names pair with the parameters after the supervisor by position. The first three are all
// optional strings, so a swap would compile and store answers under the wrong member.
constexpr std::array kBindings{
    bind<&get_user_profile>("get_user_profile"),
    bind<&save_user_profile>("save_user_profile",
                             {"preferredName", "about", "preferredLanguage", "technicalComfort"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::onboarding::user_profile
