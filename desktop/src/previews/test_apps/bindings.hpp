#pragma once

// The bindings of the phone test-app and iPhone signing set-up commands.

#include <span>

#include "command_binding/binding.hpp"

namespace caldermoss::project_previews::test_apps {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_previews::test_apps
