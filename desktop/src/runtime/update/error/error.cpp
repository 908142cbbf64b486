/*
 * Turns update errors into text and back, and folds runtime setup failures into update errors. The
 * code texts come from the table in the header, while the diagnostic names sit in a second table
 * here that is tied to the enum only by its order.
 */
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::error {
namespace {

// Indexed by the enumerator's value, so a new kind needs its entry at the same position:
// replay_rejected has the value 5 and reads "Replay" here.
constexpr auto kDebugNames = named_enum::name_table<UpdateError::installer_recovery_required>({
    "Unavailable",
    "TrustInvalid",
    "CatalogInvalid",
    "SignatureInvalid",
    "Expired",
    "Replay",
    "VersionRejected",
    "TargetMismatch",
    "RequirementMismatch",
    "ArtifactInvalid",
    "TransferFailed",
    "Cancelled",
    "DeadlineExceeded",
    "StageInvalid",
    "StorageFailed",
    "DiskInsufficient",
    "RuntimeInvalid",
    "TransactionInvalid",
    "PreparationInvalid",
    "SettlementFailed",
    "HealthFailed",
    "InstallerRecoveryRequired",
});

}  // namespace

std::string_view code(UpdateError error) {
  return named_enum::to_string(error);
}

std::string_view debug_name(UpdateError error) {
  return kDebugNames[static_cast<std::size_t>(error)];
}

std::optional<UpdateError> from_code(std::string_view text) {
  return named_enum::from_string<UpdateError>(text);
}

UpdateError runtime_error(std::string_view runtime_code) {
  namespace codes = runtime::error::codes;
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
  // A code not matched above, even an unknown text, lands here, so the mapping has an answer for
  // every input.
  return UpdateError::runtime_invalid;
}

UpdateError runtime_error(const runtime::error::RuntimeSetupError& error) {
  return runtime_error(error.code());
}

}  // namespace caldermoss::updates::error
