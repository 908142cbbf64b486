#pragma once

#include <span>

#include "shared/command_binding/binding.hpp"

namespace caldermoss::storage {

// get_local_storage_status, run_local_storage_smoke_check.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::storage
