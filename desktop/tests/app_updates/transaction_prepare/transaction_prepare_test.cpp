/*
 * Checks the mapping from runtime setup error codes to update errors, from literal codes as well
 * as from the shared constants.
 */
#include "app_updates/transaction_prepare/transaction_prepare.hpp"

#include <gtest/gtest.h>

namespace caldermoss::app_updates::transaction_prepare {
namespace {

TEST(RuntimeError, RuntimeFailuresBecomeUpdateErrors) {
  namespace codes = runtime_setup::error::codes;
  // The first five codes have an update error of their own. The last three, among them a known
  // code in lower case and the empty string, become runtime_invalid, so matching is exact and
  // case-sensitive.
  const struct {
    std::string_view runtime;
    UpdateError update;
  } cases[] = {
      {"RUNTIME_IO_FAILED", UpdateError::storage_failed},
      {"RUNTIME_SETUP_CANCELLED", UpdateError::cancelled},
      {"RUNTIME_INSTALL_IN_PROGRESS", UpdateError::unavailable},
      {"RUNTIME_VERIFICATION_TIMED_OUT", UpdateError::deadline_exceeded},
      {"RUNTIME_DISK_SPACE_INSUFFICIENT", UpdateError::disk_insufficient},
      {"RUNTIME_PATH_INVALID", UpdateError::runtime_invalid},
      {"runtime_io_failed", UpdateError::runtime_invalid},
      {"", UpdateError::runtime_invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime_error(c.runtime), c.update) << c.runtime;
  // Using the constant shows that it gives the same result as the literal in the table.
  EXPECT_EQ(runtime_error(codes::install_in_progress), UpdateError::unavailable);
  EXPECT_EQ(runtime_error(codes::requirement_missing), UpdateError::runtime_invalid);
}

}  // namespace
}  // namespace caldermoss::app_updates::transaction_prepare
