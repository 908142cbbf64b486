#pragma once

// The registry of picked sources as a command's service, for every feature that binds commands
// taking it. Include it only where commands are bound.

#include <string_view>

#include "imports/source/selection/registry/source_registry.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<imports::source_registry::SourceSelections> {
  static constexpr std::string_view name = "selections";
};
}  // namespace caldermoss::command_binding
