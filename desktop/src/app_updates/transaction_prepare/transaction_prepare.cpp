#include "app_updates/transaction_prepare/transaction_prepare.hpp"

namespace caldermoss::app_updates::transaction_prepare {

UpdateError runtime_error(std::string_view runtime_code) {
  namespace codes = runtime_setup::error::codes;
  if (runtime_code == codes::io_failed.code())
    return UpdateError::storage_failed;
  if (runtime_code == codes::setup_cancelled.code())
    return UpdateError::cancelled;
  if (runtime_code == codes::install_in_progress.code())
    return UpdateError::unavailable;
  if (runtime_code == codes::verification_timed_out.code())
    return UpdateError::deadline_exceeded;
  if (runtime_code == codes::disk_space_insufficient.code())
    return UpdateError::disk_insufficient;
  return UpdateError::runtime_invalid;
}

UpdateError runtime_error(const runtime_setup::error::RuntimeSetupError& error) {
  return runtime_error(error.code());
}

}  // namespace caldermoss::app_updates::transaction_prepare
