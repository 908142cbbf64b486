#pragma once

// The opener as a command parameter: the system's handler for web links. One declaration for
// every feature that opens links.

#include <string_view>

#include "framework/plugins.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<platform::Opener> {
  static constexpr std::string_view name = "opener";
};
}  // namespace caldermoss::command_binding
