/*
 * Gives each update error two texts: a code that from_code can turn back into the error, and a
 * debug name that goes one way only.
 */
#include "app_updates/error/error.hpp"

namespace caldermoss::app_updates::error {
namespace {

// Must keep the order of the UpdateError enumerators, because debug_name uses the enumerator's
// number as the index; a swapped pair would mislabel both errors.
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

}  // namespace caldermoss::app_updates::error
