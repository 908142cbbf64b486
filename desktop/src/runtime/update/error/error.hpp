#pragma once

// The one error of application updates: a kind and nothing else. Outside the update code only its
// code text exists; records store it and the page picks its own sentence for it, so it never
// carries a path, a key or text from outside.

#include <cstdint>
#include <optional>
#include <string_view>

#include "named_enum/named_enum.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::updates::error {

enum class UpdateError : std::uint8_t {
  unavailable,  // for example: another holder has the transaction store open
  trust_invalid,
  catalog_invalid,
  signature_invalid,
  expired,
  replay_rejected,
  version_rejected,
  target_mismatch,
  requirement_mismatch,
  artifact_invalid,
  transfer_failed,
  cancelled,
  deadline_exceeded,
  stage_invalid,
  storage_failed,
  disk_insufficient,
  runtime_invalid,
  transaction_invalid,
  preparation_invalid,
  settlement_failed,
  health_failed,
  installer_recovery_required,
};

inline constexpr auto kUpdateErrorNames =
    named_enum::name_table<UpdateError::installer_recovery_required>({
        "UPDATE_UNAVAILABLE",
        "UPDATE_TRUST_INVALID",
        "UPDATE_CATALOG_INVALID",
        "UPDATE_SIGNATURE_INVALID",
        "UPDATE_EXPIRED",
        "UPDATE_REPLAY_REJECTED",
        "UPDATE_VERSION_REJECTED",
        "UPDATE_TARGET_MISMATCH",
        "UPDATE_REQUIREMENT_MISMATCH",
        "UPDATE_ARTIFACT_INVALID",
        "UPDATE_TRANSFER_FAILED",
        "UPDATE_CANCELLED",
        "UPDATE_DEADLINE_EXCEEDED",
        "UPDATE_STAGE_INVALID",
        "UPDATE_STORAGE_FAILED",
        "UPDATE_DISK_INSUFFICIENT",
        "UPDATE_RUNTIME_INVALID",
        "UPDATE_TRANSACTION_INVALID",
        "UPDATE_PREPARATION_INVALID",
        "UPDATE_SETTLEMENT_FAILED",
        "UPDATE_HEALTH_FAILED",
        "UPDATE_INSTALLER_RECOVERY_REQUIRED",
    });
constexpr const auto& enum_names(UpdateError) {
  return kUpdateErrorNames;
}

// The code text, also the error's display form.
std::string_view code(UpdateError error);
// The kind's name for diagnostics, such as "SignatureInvalid".
std::string_view debug_name(UpdateError error);
// A stored failure code: exactly one of the codes, compared byte for byte; anything else is none.
std::optional<UpdateError> from_code(std::string_view text);

// The update error a failure of runtime setup stands for. Codes without a meaning of their own
// for an update all say the runtime is not what the update needs.
UpdateError runtime_error(std::string_view runtime_code);
UpdateError runtime_error(const runtime::error::RuntimeSetupError& error);

}  // namespace caldermoss::updates::error
