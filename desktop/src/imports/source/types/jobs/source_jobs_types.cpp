/*
 * Maps the error codes for copy conditions to native faults of the same name and leaves all others
 * to the caller's fallback.
 */
#include "imports/source/types/jobs/source_jobs_types.hpp"

#include <optional>
#include <utility>

namespace caldermoss::imports::source_jobs_types {

SourceFault from_copy_git(types::ErrorCode code, SourceFault fallback) {
  using C = types::ErrorCode;
  using K = SourceFault::Kind;
  // The lambda lets each case simply return its kind, and an empty result means that the code has
  // no counterpart, which no fault kind could express.
  const std::optional<K> kind = [code]() -> std::optional<K> {
    switch (code) {
      case C::unsafe_path:
        return K::UnsafePath;
      case C::source_changed:
        return K::SourceChanged;
      case C::limit_exceeded:
        return K::LimitExceeded;
      case C::copy_deadline_exceeded:
        return K::CopyDeadlineExceeded;
      case C::copy_command_timed_out:
        return K::CopyCommandTimedOut;
      case C::copy_output_limit_exceeded:
        return K::CopyOutputLimitExceeded;
      case C::copy_history_limit_exceeded:
        return K::CopyHistoryLimitExceeded;
      case C::copy_history_depth_exceeded:
        return K::CopyHistoryDepthExceeded;
      case C::copy_git_unavailable:
        return K::CopyGitUnavailable;
      case C::copy_git_access_denied:
        return K::CopyGitAccessDenied;
      case C::copy_git_revision_unavailable:
        return K::CopyGitRevisionUnavailable;
      case C::copy_git_network_failed:
        return K::CopyGitNetworkFailed;
      case C::copy_git_storage_failed:
        return K::CopyGitStorageFailed;
      case C::copy_git_connection_untrusted:
        return K::CopyGitConnectionUntrusted;
      case C::copy_git_failed:
        return K::CopyGitFailed;
      case C::cancelled:
        return K::Cancelled;
      // A code without its own case ends up here and yields the fallback, so a new copy code needs
      // a case above before callers see its specific fault.
      default:
        return std::nullopt;
    }
  }();
  // The fallback goes back unchanged, so the caller decides what an unrelated code means at that
  // point of the copy.
  if (!kind)
    return fallback;
  return SourceFault(*kind);
}

}  // namespace caldermoss::imports::source_jobs_types
