#pragma once

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::sidecar::terminal {

// The five terminal commands. Argument errors come before any request; `cols` and `rows` are
// integers from 0 to 65535.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::sidecar::terminal
