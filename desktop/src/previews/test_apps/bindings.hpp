#pragma once

// The bindings of the phone test-app and iPhone signing set-up commands.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::previews::test_apps {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::previews::test_apps
