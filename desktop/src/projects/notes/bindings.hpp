#pragma once

// The note commands.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::projects::notes {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::notes
