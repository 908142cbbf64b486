#pragma once

// The page's commands of this module, for the shell's command table.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::onboarding::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::onboarding::commands
