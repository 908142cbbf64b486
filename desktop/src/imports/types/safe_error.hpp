/*
 * Ties two closed enumerations, their JSON names and a set of fixed messages into one error
 * record. Tables turn enumerators into wire names and back through the `enum_names` overloads. The
 * factory functions pair a message with a code and a next step, so callers choose a situation
 * rather than assemble the parts. `valid()` checks message and field only, since both enumerations
 * are already limited to their named values when read from JSON.
 */
#pragma once

// The user-safe error record of the import feature: a fixed classification, a message that may be
// shown and logged, the step the interface offers next and, optionally, the input field concerned.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::types {

// The order must match kErrorCodeNames entry for entry, because names are listed by position:
// `unsafe_path` has value 5 and is the sixth name. Insert a new code at the same place in both
// lists.
enum class ErrorCode : std::uint8_t {
  invalid_input,
  invalid_scope,
  not_found,
  revision_conflict,
  request_conflict,
  unsafe_path,
  // Shared by the changed-copy and environment-file errors, which differ in their next action, so
  // the code alone does not identify the situation.
  source_changed,
  // Covers both a running operation, where the user is offered a retry, and an import that may
  // still be settling, where the user is sent to review the project.
  ownership_conflict,
  app_update_preparing,
  auth_required,
  access_denied,
  dependency_unavailable,
  policy_unavailable,
  limit_exceeded,
  copy_deadline_exceeded,
  copy_command_timed_out,
  copy_output_limit_exceeded,
  copy_history_limit_exceeded,
  copy_history_depth_exceeded,
  copy_git_unavailable,
  copy_git_access_denied,
  copy_git_revision_unavailable,
  copy_git_network_failed,
  copy_git_storage_failed,
  copy_git_connection_untrusted,
  copy_git_failed,
  // Used for a missing verified copy, for an unconfirmed Git check and, when the caller passes it,
  // for a copy that cannot be verified.
  evidence_incomplete,
  vault_unconfirmed,
  cancelled,
  interrupted,
  baseline_failed,
  publication_blocked,
  preview_not_applicable,
};

// The template argument names the last enumerator. A code added after it must replace it here as
// well as gain a name in the list.
inline constexpr auto kErrorCodeNames = named_enum::name_table<ErrorCode::preview_not_applicable>({
    "invalid_input",
    "invalid_scope",
    "not_found",
    "revision_conflict",
    "request_conflict",
    "unsafe_path",
    "source_changed",
    "ownership_conflict",
    "app_update_preparing",
    "auth_required",
    "access_denied",
    "dependency_unavailable",
    "policy_unavailable",
    "limit_exceeded",
    "copy_deadline_exceeded",
    "copy_command_timed_out",
    "copy_output_limit_exceeded",
    "copy_history_limit_exceeded",
    "copy_history_depth_exceeded",
    "copy_git_unavailable",
    "copy_git_access_denied",
    "copy_git_revision_unavailable",
    "copy_git_network_failed",
    "copy_git_storage_failed",
    "copy_git_connection_untrusted",
    "copy_git_failed",
    "evidence_incomplete",
    "vault_unconfirmed",
    "cancelled",
    "interrupted",
    "baseline_failed",
    "publication_blocked",
    "preview_not_applicable",
});
// The parameter is unnamed because only its type matters: it selects this table by overload, so
// generic enumeration code can find the names from the enum type.
constexpr const auto& enum_names(ErrorCode) {
  return kErrorCodeNames;
}

// Follows the same positional rule as the error codes. `none` closes the table, so a new action
// placed before it leaves the template argument unchanged.
enum class NextAction : std::uint8_t {
  choose_source,
  review_source,
  sign_in,
  refresh_source,
  review_environment,
  check_saved_values,
  enter_values,
  review_commands,
  retry_stage,
  review_project,
  open_project,
  resolve_blocker,
  none,
};

inline constexpr auto kNextActionNames = named_enum::name_table<NextAction::none>({
    "choose_source",
    "review_source",
    "sign_in",
    "refresh_source",
    "review_environment",
    "check_saved_values",
    "enter_values",
    "review_commands",
    "retry_stage",
    "review_project",
    "open_project",
    "resolve_blocker",
    "none",
});
constexpr const auto& enum_names(NextAction) {
  return kNextActionNames;
}

// Both limits are inclusive bounds for `safe_text`, applied when `valid()` runs; building or
// reading a record does not shorten a longer text.
inline constexpr std::size_t kSafeErrorMessageMax = 500;
inline constexpr std::size_t kSafeErrorFieldMax = 100;

struct SafeError {
  // The defaults only give a new record defined values; a default `invalid_input` does not mean
  // that any input was checked.
  ErrorCode code = ErrorCode::invalid_input;
  std::string message;
  NextAction next_action = NextAction::none;
  // Absent means that no single input is concerned. A present value, even an empty one, goes
  // through the text check.
  std::optional<std::string> field;

  // Message safe text of at most 500 characters; field absent or safe text of at most 100.
  bool valid() const;

  // Compares the wording too, so two errors with equal codes but different messages are unequal.
  friend bool operator==(const SafeError&, const SafeError&) = default;
};

// Errors the native side makes itself, with their fixed wording.
namespace native_errors {

// The factories copy these texts into `message`, so each must stay within kSafeErrorMessageMax.
// Some contain a typographic apostrophe, which takes three bytes in UTF-8, so their byte length
// exceeds their character count.
inline constexpr std::string_view kOperationInProgress =
    "An import operation or restart is in progress. Try again once it finishes.";
inline constexpr std::string_view kImportSettling =
    "Check the current import before continuing. Another import operation may still be settling.";
inline constexpr std::string_view kOpenVerifiedCopyFirst =
    "Open the verified copy before enabling pull requests.";
inline constexpr std::string_view kVerifiedCopyUnavailable =
    "The verified copy is unavailable. Check the Projects location or import the source again.";
inline constexpr std::string_view kImportChanged =
    "This import changed. Refresh before continuing.";
// Forms a pair with the next text: `copy_changed(true)` picks this one and `copy_changed(false)`
// the other, with the same code and next step.
inline constexpr std::string_view kCopyChangedSinceImport =
    "This copy has changed since import. To enable pull requests, return it to the reviewed "
    "version or import the current GitHub version separately to keep your local work intact.";
inline constexpr std::string_view kCopyChangedBeforeOpen =
    "The copied files or commit changed before the project opened. Restore the reviewed copy or "
    "start a new import.";
inline constexpr std::string_view kCopyUnverifiable =
    "Forvale couldn’t verify the copied project. Check the Projects location and access to the "
    "copied folder, or import the source again.";
inline constexpr std::string_view kPreviousGitCheckUnconfirmed =
    "Forvale couldn’t confirm the previous Git check stopped. Check the import again after "
    "restarting Forvale.";
inline constexpr std::string_view kVerificationUnstartable =
    "Forvale couldn’t start verification. Check that the included Git tools are available and try "
    "again.";
// Serves as both blocker message and view summary when a running check is interrupted, so it must
// also fit kSummaryMax.
inline constexpr std::string_view kSourceCheckInterrupted =
    "The source check was interrupted. Check saved state before continuing.";
// Chosen by `environment_files_need_attention(true)`; passing false selects the review wording
// that follows.
inline constexpr std::string_view kEnvironmentFilesChooseAgain =
    "Choose environment files again to use their contents. Saved values and manual entry are "
    "available.";
inline constexpr std::string_view kEnvironmentFilesReview =
    "Review the selected environment files to use their contents. Saved values and manual entry "
    "are available.";
inline constexpr std::string_view kPrivateFolderRefused =
    "Choose an existing project outside Forvale’s private data and credential stores.";
inline constexpr std::string_view kGithubLocatorNotCanonical =
    "The repository address is not canonical. Select the GitHub repository again.";

// Copy verification is unavailable while another operation or a restart holds the import.
SafeError operation_in_progress();
// Refusals of the saved-workflow update.
SafeError import_settling();
// Carries `invalid_scope` and offers `open_project`, the step its message asks for.
SafeError open_verified_copy_first();
SafeError verified_copy_unavailable();
SafeError import_changed();
// The copy changed: `since_import` picks the pull-request wording, otherwise the opening wording.
SafeError copy_changed(bool since_import);
// `fault_code` is the fault's own: unsafe_path, access_denied or evidence_incomplete.
SafeError copy_unverifiable(ErrorCode fault_code);
// Leads to `resolve_blocker` rather than a retry, in line with a message that asks for a restart
// first.
SafeError previous_git_check_unconfirmed();
// Offers `retry_stage`, since checking the tools and trying again is what the message proposes.
SafeError verification_unstartable();
SafeError source_check_interrupted();
// Chosen environment files need attention: `choose_again` when they must be picked again.
SafeError environment_files_need_attention(bool choose_again);
// Classed as `unsafe_path` and sends the user back to `choose_source`, because the remedy is a
// different folder.
SafeError private_folder_refused();

}  // namespace native_errors

}  // namespace caldermoss::imports::types
