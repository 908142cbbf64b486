#pragma once

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::imports::commands {

// prepare_project_import_operation, answered before the handler returns, and the commands that
// start, list and trace imports.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::imports::commands
