/*
 * Ties the file-processor command functions to the names they are called by and to the names of
 * their arguments, listed in the order the functions take them after the supervisor. The run id is
 * marked with `segment` because those commands place it in a request path.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>

#include "resources/file_processor/commands/commands.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::file_processor::commands {
namespace {

using command_binding::bind;
using command_binding::segment;

constexpr std::array kBindings{
    bind<&cancel_file_processor_run>("cancel_file_processor_run", {segment("runId")}),
    bind<&get_file_processor_run_record>("get_file_processor_run_record", {segment("runId")}),
    bind<&get_file_processor_status>("get_file_processor_status"),
    bind<&launch_file_processor_run>("launch_file_processor_run",
                                     {"provider", "projectId", "resourceId", "fileId"}),
    bind<&run_file_processor_smoke_check>("run_file_processor_smoke_check", {"provider"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  // The array has static storage, so the span stays valid for the life of the program.
  return kBindings;
}

}  // namespace caldermoss::file_processor::commands
