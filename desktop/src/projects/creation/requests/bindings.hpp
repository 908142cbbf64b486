/*
 * Gives callers a read-only view of the project-creation request command bindings.
 */
#pragma once

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::project_creation::requests {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::project_creation::requests
