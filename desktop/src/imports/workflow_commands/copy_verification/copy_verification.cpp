/*
 * Turns the failures around a copy check into the errors the user sees. verification_failure
 * starts from the general error that types::safe_error gives for a fault and lays wording and a
 * next action fit for this step over it. The other functions build their errors without a fault to
 * start from.
 */
#include "imports/workflow_commands/copy_verification/copy_verification.hpp"

#include "imports/types/fault_error.hpp"

namespace caldermoss::imports::workflow_commands::copy_verification {

namespace errors = types::native_errors;
using Kind = source_fault::SourceFault::Kind;

types::SafeError unavailable() {
  return errors::operation_in_progress();
}

types::SafeError refuse(types::ErrorCode code, types::NextAction next, std::string message) {
  return types::SafeError{code, std::move(message), next, std::nullopt};
}

types::SafeError unreadable() {
  return refuse(types::ErrorCode::dependency_unavailable, types::NextAction::retry_stage,
                std::string(kUnreadable));
}

types::SafeError verification_failure(const source_fault::SourceFault& fault, bool publication) {
  types::SafeError error = types::safe_error(fault);
  // Leaves error.code alone, so a case that needs a different code has to set it itself.
  const auto reword = [&](std::string_view message, types::NextAction next) {
    error.message = std::string(message);
    error.next_action = next;
  };
  switch (fault.kind()) {
    // Sets its own code and then shares the wording below: kCopyChangedSinceImport when
    // publication is true, kCopyChangedBeforeOpen when it is false.
    case Kind::GitAttributesMismatch:
      error.code = types::ErrorCode::source_changed;
      [[fallthrough]];
    case Kind::SourceChanged:
      reword(publication ? errors::kCopyChangedSinceImport : errors::kCopyChangedBeforeOpen,
             types::NextAction::resolve_blocker);
      break;
    case Kind::UnsafePath:
    case Kind::AccessDenied:
    case Kind::EvidenceIncomplete:
      reword(errors::kCopyUnverifiable, types::NextAction::resolve_blocker);
      break;
    case Kind::ShutdownUnconfirmed:
      reword(errors::kPreviousGitCheckUnconfirmed, types::NextAction::resolve_blocker);
      break;
    case Kind::DependencyUnavailable:
      reword(errors::kVerificationUnstartable, types::NextAction::retry_stage);
      break;
    // Remaining kinds keep the code, message and next action chosen by safe_error.
    default:
      break;
  }
  return error;
}

}  // namespace caldermoss::imports::workflow_commands::copy_verification
