#pragma once

// The bindings of the native preview and mobile QA commands.

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::mobile_qa {

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::mobile_qa
