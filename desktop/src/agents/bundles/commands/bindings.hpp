#pragma once

// The agent bundle and skill views and the skill dependency repair, as the shell registers them.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::agent_bundles::commands {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::agent_bundles::commands
