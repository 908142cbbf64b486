/*
 * Pairs each storage command's function with its name in a compile-time table; the returned span
 * points into that static table, so it stays valid for the whole run.
 */
#include "projects/storage/commands/bindings.hpp"

#include <array>

#include "projects/storage/commands/storage_commands.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::storage {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&get_local_storage_status>("get_local_storage_status"),
    bind<&run_local_storage_smoke_check>("run_local_storage_smoke_check"),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::storage
