#pragma once

// Preparing an update transaction on the runtime's side of it.

#include <string_view>

#include "app_updates/error/error.hpp"
#include "runtime_setup/error/error.hpp"

namespace caldermoss::app_updates::transaction_prepare {

using error::UpdateError;

// The update error a failure of runtime setup stands for. Codes without a meaning of their own
// for an update all say the runtime is not what the update needs.
UpdateError runtime_error(std::string_view runtime_code);
UpdateError runtime_error(const runtime_setup::error::RuntimeSetupError& error);

}  // namespace caldermoss::app_updates::transaction_prepare
