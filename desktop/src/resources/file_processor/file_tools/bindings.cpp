/*
 * Lists the file-tool commands by name; neither takes an argument besides the supervisor, so no
 * argument names are given, and the returned span views a static table.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "resources/file_processor/file_tools/file_tools.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::file_processor::file_tools {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_file_tool_status>("get_file_tool_status"),
    bind<&run_file_metadata_tool_smoke_check>("run_file_metadata_tool_smoke_check"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::file_processor::file_tools
