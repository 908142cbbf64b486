#pragma once

// The GitHub link's commands, as the shell registers them: the project link, sign-in and task
// pull requests.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::github_link::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::github_link::commands
