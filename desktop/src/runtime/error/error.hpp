/*
 * Gives the managed runtime a closed set of failures that can be returned, compared and stored
 * without allocating. One macro table turns each code text into a named constant in `codes`, and
 * `kAllCodes` lists the same constants again as an array that can be walked. Code that fails
 * returns a constant, and code that reacts to a failure compares against one with `==`.
 * `from_code` leads back from a stored text to the constant, and `debug_text` gives a form for
 * diagnostics. Nothing in this header compares the table with the array, so a new code has to be
 * entered in both.
 */
#pragma once

// The one error of the managed runtime and of the setup that drives it: a fixed code text and
// nothing else. The code is what the setup status stores and what the page turns into guidance,
// so it never carries a path, file contents or a secret.

#include <string>
#include <string_view>

namespace caldermoss::runtime::error {

// A value type around one string view: copying it copies a pointer and a length, and it can be
// built at compile time. There is no default constructor, so an error without a code cannot be
// made by accident, and the explicit constructor keeps a plain string from turning into an error
// silently. Text read at run time should be matched through `from_code`, not wrapped here, because
// the object would not keep that text alive.
class RuntimeSetupError {
 public:
  // Only the codes below exist; `code` must be one of them (statically stored).
  constexpr explicit RuntimeSetupError(std::string_view code) : code_(code) {}

  // The view refers to the statically stored text and not to this object, so it stays valid after
  // the error itself is gone.
  constexpr std::string_view code() const { return code_; }
  // Display form: the bare code.
  constexpr std::string_view text() const { return code_; }

  // Compares the characters, not the addresses, so an error built elsewhere from an equal literal
  // still matches. `RuntimeSetupError{"RUNTIME_IO_FAILED"}` equals `codes::io_failed`, while
  // `RuntimeSetupError{"RUNTIME_IO"}` does not, since the length counts too. C++20 derives `!=`
  // from this operator.
  friend constexpr bool operator==(const RuntimeSetupError& a, const RuntimeSetupError& b) {
    return a.code_ == b.code_;
  }

 private:
  // Does not own its characters. A view of a temporary std::string would dangle as soon as that
  // string is destroyed, whereas string literals live as long as the program.
  std::string_view code_;
};

namespace codes {
// The first row becomes `inline constexpr RuntimeSetupError io_failed{"RUNTIME_IO_FAILED"};`.
// `inline` makes each constant one object for the whole program, where plain `constexpr` would
// give every including source file its own copy. The semicolon is part of the macro, which is why
// the rows carry none, and the macro is undefined after the table so that it does not reach the
// including files.
#define CALDERMOSS_RUNTIME_CODE(name, text) inline constexpr RuntimeSetupError name{text};
// The two columns differ in what a change costs. The name is seen only by the compiler, but the
// text is what gets stored, so after an edit to it a value saved earlier no longer equals any
// code. Row order carries no number: a code is identified by its text alone, and `kAllCodes`
// merely follows the same order.
CALDERMOSS_RUNTIME_CODE(io_failed, "RUNTIME_IO_FAILED")
CALDERMOSS_RUNTIME_CODE(path_invalid, "RUNTIME_PATH_INVALID")
CALDERMOSS_RUNTIME_CODE(state_write_failed, "RUNTIME_STATE_WRITE_FAILED")
CALDERMOSS_RUNTIME_CODE(install_in_progress, "RUNTIME_INSTALL_IN_PROGRESS")
CALDERMOSS_RUNTIME_CODE(setup_cancelled, "RUNTIME_SETUP_CANCELLED")
CALDERMOSS_RUNTIME_CODE(verification_timed_out, "RUNTIME_VERIFICATION_TIMED_OUT")
CALDERMOSS_RUNTIME_CODE(active_receipt_invalid, "RUNTIME_ACTIVE_RECEIPT_INVALID")
CALDERMOSS_RUNTIME_CODE(activation_failed, "RUNTIME_ACTIVATION_FAILED")
CALDERMOSS_RUNTIME_CODE(activation_recovery_failed, "RUNTIME_ACTIVATION_RECOVERY_FAILED")
CALDERMOSS_RUNTIME_CODE(repair_journal_invalid, "RUNTIME_REPAIR_JOURNAL_INVALID")
CALDERMOSS_RUNTIME_CODE(use_receipt_invalid, "RUNTIME_USE_RECEIPT_INVALID")
CALDERMOSS_RUNTIME_CODE(health_unconfirmed, "RUNTIME_HEALTH_UNCONFIRMED")
CALDERMOSS_RUNTIME_CODE(app_data_unavailable, "RUNTIME_APP_DATA_UNAVAILABLE")
CALDERMOSS_RUNTIME_CODE(embedded_payload_missing, "RUNTIME_EMBEDDED_PAYLOAD_MISSING")
CALDERMOSS_RUNTIME_CODE(required_runtime_unavailable, "RUNTIME_REQUIRED_RUNTIME_UNAVAILABLE")
CALDERMOSS_RUNTIME_CODE(disk_space_insufficient, "RUNTIME_DISK_SPACE_INSUFFICIENT")
CALDERMOSS_RUNTIME_CODE(disk_check_failed, "RUNTIME_DISK_CHECK_FAILED")
CALDERMOSS_RUNTIME_CODE(candidate_unavailable, "RUNTIME_CANDIDATE_UNAVAILABLE")
CALDERMOSS_RUNTIME_CODE(active_integrity_failed, "RUNTIME_ACTIVE_INTEGRITY_FAILED")
CALDERMOSS_RUNTIME_CODE(payload_entry_unexpected, "RUNTIME_PAYLOAD_ENTRY_UNEXPECTED")
CALDERMOSS_RUNTIME_CODE(entrypoint_missing, "RUNTIME_ENTRYPOINT_MISSING")
CALDERMOSS_RUNTIME_CODE(manifest_missing, "RUNTIME_MANIFEST_MISSING")
CALDERMOSS_RUNTIME_CODE(manifest_invalid, "RUNTIME_MANIFEST_INVALID")
CALDERMOSS_RUNTIME_CODE(trust_store_invalid, "RUNTIME_TRUST_STORE_INVALID")
CALDERMOSS_RUNTIME_CODE(signature_untrusted, "RUNTIME_SIGNATURE_UNTRUSTED")
CALDERMOSS_RUNTIME_CODE(signature_invalid, "RUNTIME_SIGNATURE_INVALID")
CALDERMOSS_RUNTIME_CODE(bundle_outdated, "RUNTIME_BUNDLE_OUTDATED")
CALDERMOSS_RUNTIME_CODE(app_version_incompatible, "RUNTIME_APP_VERSION_INCOMPATIBLE")
CALDERMOSS_RUNTIME_CODE(target_mismatch, "RUNTIME_TARGET_MISMATCH")
CALDERMOSS_RUNTIME_CODE(requirement_missing, "RUNTIME_REQUIREMENT_MISSING")
CALDERMOSS_RUNTIME_CODE(requirement_invalid, "RUNTIME_REQUIREMENT_INVALID")
CALDERMOSS_RUNTIME_CODE(requirement_mismatch, "RUNTIME_REQUIREMENT_MISMATCH")
CALDERMOSS_RUNTIME_CODE(archive_invalid, "RUNTIME_ARCHIVE_INVALID")
CALDERMOSS_RUNTIME_CODE(archive_extract_failed, "RUNTIME_ARCHIVE_EXTRACT_FAILED")
CALDERMOSS_RUNTIME_CODE(archive_path_invalid, "RUNTIME_ARCHIVE_PATH_INVALID")
CALDERMOSS_RUNTIME_CODE(archive_entry_unexpected, "RUNTIME_ARCHIVE_ENTRY_UNEXPECTED")
CALDERMOSS_RUNTIME_CODE(archive_entry_type_invalid, "RUNTIME_ARCHIVE_ENTRY_TYPE_INVALID")
CALDERMOSS_RUNTIME_CODE(archive_incomplete, "RUNTIME_ARCHIVE_INCOMPLETE")
CALDERMOSS_RUNTIME_CODE(task_tool_catalog_invalid, "RUNTIME_TASK_TOOL_CATALOG_INVALID")
CALDERMOSS_RUNTIME_CODE(update_store_busy, "RUNTIME_UPDATE_STORE_BUSY")
CALDERMOSS_RUNTIME_CODE(update_storage_unavailable, "RUNTIME_UPDATE_STORAGE_UNAVAILABLE")
CALDERMOSS_RUNTIME_CODE(update_state_invalid, "RUNTIME_UPDATE_STATE_INVALID")
CALDERMOSS_RUNTIME_CODE(setup_failed, "RUNTIME_SETUP_FAILED")
CALDERMOSS_RUNTIME_CODE(update_health_timed_out, "RUNTIME_UPDATE_HEALTH_TIMED_OUT")
CALDERMOSS_RUNTIME_CODE(storage_health_unconfirmed, "RUNTIME_STORAGE_HEALTH_UNCONFIRMED")
CALDERMOSS_RUNTIME_CODE(sidecar_storage_writer_in_use, "RUNTIME_SIDECAR_STORAGE_WRITER_IN_USE")
CALDERMOSS_RUNTIME_CODE(sidecar_startup_failed, "RUNTIME_SIDECAR_STARTUP_FAILED")
CALDERMOSS_RUNTIME_CODE(sidecar_launch_failed, "RUNTIME_SIDECAR_LAUNCH_FAILED")
CALDERMOSS_RUNTIME_CODE(sidecar_unexpected_exit, "RUNTIME_SIDECAR_UNEXPECTED_EXIT")
CALDERMOSS_RUNTIME_CODE(sidecar_process_limit, "RUNTIME_SIDECAR_PROCESS_LIMIT")
#undef CALDERMOSS_RUNTIME_CODE
}  // namespace codes

// Every code, in the order of the table above: for lookups from stored text and for tests.
inline constexpr RuntimeSetupError kAllCodes[] = {
    codes::io_failed,
    codes::path_invalid,
    codes::state_write_failed,
    codes::install_in_progress,
    codes::setup_cancelled,
    codes::verification_timed_out,
    codes::active_receipt_invalid,
    codes::activation_failed,
    codes::activation_recovery_failed,
    codes::repair_journal_invalid,
    codes::use_receipt_invalid,
    codes::health_unconfirmed,
    codes::app_data_unavailable,
    codes::embedded_payload_missing,
    codes::required_runtime_unavailable,
    codes::disk_space_insufficient,
    codes::disk_check_failed,
    codes::candidate_unavailable,
    codes::active_integrity_failed,
    codes::payload_entry_unexpected,
    codes::entrypoint_missing,
    codes::manifest_missing,
    codes::manifest_invalid,
    codes::trust_store_invalid,
    codes::signature_untrusted,
    codes::signature_invalid,
    codes::bundle_outdated,
    codes::app_version_incompatible,
    codes::target_mismatch,
    codes::requirement_missing,
    codes::requirement_invalid,
    codes::requirement_mismatch,
    codes::archive_invalid,
    codes::archive_extract_failed,
    codes::archive_path_invalid,
    codes::archive_entry_unexpected,
    codes::archive_entry_type_invalid,
    codes::archive_incomplete,
    codes::task_tool_catalog_invalid,
    codes::update_store_busy,
    codes::update_storage_unavailable,
    codes::update_state_invalid,
    codes::setup_failed,
    codes::update_health_timed_out,
    codes::storage_health_unconfirmed,
    codes::sidecar_storage_writer_in_use,
    codes::sidecar_startup_failed,
    codes::sidecar_launch_failed,
    codes::sidecar_unexpected_exit,
    codes::sidecar_process_limit,
};

// The error whose code is exactly `text` (a stored "errorCode"), or nothing.
const RuntimeSetupError* from_code(std::string_view text);

// The debug form: `RuntimeSetupError { code: "..." }`.
std::string debug_text(const RuntimeSetupError& error);

}  // namespace caldermoss::runtime::error
