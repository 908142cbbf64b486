#pragma once

// The dialogs plugin as a command parameter. One declaration for every feature that asks the
// user through a native dialog.

#include <string_view>

#include "framework/plugins.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<platform::Dialogs> {
  static constexpr std::string_view name = "dialogs";
};
}  // namespace caldermoss::command_binding
