#include "project_imports/commands/bindings.hpp"

#include <array>

#include "command_binding/bind.hpp"
#include "project_imports/types/safe_text.hpp"

namespace caldermoss::project_imports::commands {
namespace {

using command_binding::bind_synchronous;

// The arguments are the whole of what it checks, a raw body included.
std::expected<std::string, std::string> prepare_project_import_operation(
    const platform::Payload& payload) {
  if (payload.is_raw())
    return types::prepare_project_import_operation(std::as_bytes(std::span(*payload.bytes())));
  return types::prepare_project_import_operation(*payload.value());
}

constexpr std::array kBindings{
    bind_synchronous<&prepare_project_import_operation>("prepare_project_import_operation"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::project_imports::commands
