#pragma once

// The system dialogs as a command parameter. One declaration for every feature that shows one.

#include <string_view>

#include "command_binding/binding.hpp"
#include "framework/plugins.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<platform::Dialogs> {
  static constexpr std::string_view name = "dialogs";
};
}  // namespace caldermoss::command_binding
