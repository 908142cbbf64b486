#pragma once

// The registry of picked sources as a command's service, for every feature that binds commands
// taking it. Include it only where commands are bound.

#include <string_view>

#include "command_binding/binding.hpp"
#include "project_imports/source_registry/source_registry.hpp"

namespace caldermoss::command_binding {
template <>
struct service_parameter<project_imports::source_registry::SourceSelections> {
  static constexpr std::string_view name = "selections";
};
}  // namespace caldermoss::command_binding
