/*
 * Turns a source fault into the error record shown outside the application. A constant table,
 * indexed by the fault's kind, gives the code and the usual next action; the fault supplies its
 * own text. Two kinds then get special handling: one may change the next action, the other names
 * the input field at fault.
 */
#include "imports/types/fault_error.hpp"

#include <array>
#include <utility>

namespace caldermoss::imports::types {
namespace {

using source_fault::SourceFault;
using source_fault::SourceLimit;
using Code = std::pair<ErrorCode, NextAction>;

// In the faults' declaration order.
constexpr std::array<Code, SourceFault::kKindCount> kCodes = {{
    {ErrorCode::auth_required, NextAction::sign_in},               // auth_required
    {ErrorCode::access_denied, NextAction::sign_in},               // github_access_denied
    {ErrorCode::dependency_unavailable, NextAction::retry_stage},  // github_unavailable
    {ErrorCode::dependency_unavailable, NextAction::retry_stage},  // github_timeout
    {ErrorCode::dependency_unavailable, NextAction::retry_stage},  // github_rate_limited
    {ErrorCode::policy_unavailable, NextAction::resolve_blocker},  // git_attributes_mismatch
    {ErrorCode::policy_unavailable, NextAction::review_source},    // git_head_unborn
    {ErrorCode::unsafe_path, NextAction::choose_source},           // unsafe_path
    {ErrorCode::unsafe_path, NextAction::review_source},           // destination_overlaps_source
    {ErrorCode::request_conflict, NextAction::review_source},      // copy_destination_conflict
    {ErrorCode::access_denied, NextAction::review_source},         // copy_destination_unavailable
    {ErrorCode::dependency_unavailable, NextAction::resolve_blocker},  // lfs_unavailable
    {ErrorCode::dependency_unavailable, NextAction::review_source},    // files_only_incomplete
    {ErrorCode::limit_exceeded, NextAction::review_source},            // source_file_too_large
    {ErrorCode::limit_exceeded, NextAction::review_source},            // selected_changes_too_large
    {ErrorCode::policy_unavailable, NextAction::resolve_blocker},      // lfs_support_unavailable
    {ErrorCode::dependency_unavailable, NextAction::resolve_blocker},  // submodule_unavailable
    {ErrorCode::source_changed, NextAction::refresh_source},           // source_changed
    {ErrorCode::limit_exceeded, NextAction::resolve_blocker},          // limit_exceeded
    {ErrorCode::limit_exceeded, NextAction::resolve_blocker},          // bound_exceeded
    {ErrorCode::copy_deadline_exceeded, NextAction::resolve_blocker},
    {ErrorCode::copy_command_timed_out, NextAction::resolve_blocker},
    {ErrorCode::copy_output_limit_exceeded, NextAction::resolve_blocker},
    {ErrorCode::copy_history_limit_exceeded, NextAction::resolve_blocker},
    {ErrorCode::copy_history_depth_exceeded, NextAction::resolve_blocker},
    {ErrorCode::copy_git_unavailable, NextAction::resolve_blocker},
    {ErrorCode::copy_git_access_denied, NextAction::sign_in},
    {ErrorCode::copy_git_revision_unavailable, NextAction::refresh_source},
    {ErrorCode::copy_git_network_failed, NextAction::retry_stage},
    {ErrorCode::copy_git_storage_failed, NextAction::resolve_blocker},
    {ErrorCode::copy_git_connection_untrusted, NextAction::resolve_blocker},
    {ErrorCode::copy_git_failed, NextAction::resolve_blocker},
    {ErrorCode::cancelled, NextAction::none},                          // cancelled
    {ErrorCode::access_denied, NextAction::choose_source},             // access_denied
    {ErrorCode::dependency_unavailable, NextAction::resolve_blocker},  // dependency_unavailable
    {ErrorCode::policy_unavailable, NextAction::resolve_blocker},      // policy_unavailable
    {ErrorCode::evidence_incomplete, NextAction::resolve_blocker},     // evidence_incomplete
    {ErrorCode::evidence_incomplete, NextAction::resolve_blocker},     // shutdown_unconfirmed
    {ErrorCode::policy_unavailable, NextAction::review_source},        // unsupported_git_metadata
    {ErrorCode::policy_unavailable, NextAction::choose_source},        // external_git_metadata
    {ErrorCode::unsafe_path, NextAction::review_source},               // sensitive_tracked_file
}};

}  // namespace

// Table position is the sole link between a kind and its row, so a kind added, removed or moved in
// `SourceFault` needs the same change in `kCodes`. A surplus row fails to compile, but a missing
// one does not: the later rows shift up and the last slot is filled with zero-valued enumerators.
// The trailing comments on the rows are not checked by anything.
SafeError safe_error(const SourceFault& fault) {
  using Kind = SourceFault::Kind;
  // The pair is copied, so changing `next` below leaves the shared table alone. The cast relies on
  // kinds numbered from 0 without gaps and below `kKindCount`, as the index is not range-checked.
  // For example, `BoundExceeded` starts out as `limit_exceeded` with `resolve_blocker`; if its
  // bound is `FolderScanBytes`, the action becomes `choose_source` while the code stays the same.
  auto [code, next] = kCodes[static_cast<std::size_t>(fault.kind())];
  // Too much to scan in the chosen folder: a smaller folder is the way out.
  if (fault.kind() == Kind::BoundExceeded && fault.bound() == SourceLimit::FolderScanBytes)
    next = NextAction::choose_source;
  // Built after the adjustment above, because the record takes `next` by value and a later change
  // to the local would not reach it. The field starts empty, which is how it stays for nearly
  // every kind.
  SafeError error{code, fault.user_text(), next, std::nullopt};
  // An overlap concerns the chosen destination, so the error points at that input. It leaves with
  // `unsafe_path`, `review_source` and this field, while the plain `unsafe_path` fault shares the
  // code but carries `choose_source` and no field.
  if (fault.kind() == Kind::DestinationOverlapsSource)
    error.field = "workspaceRootId";
  return error;
}

}  // namespace caldermoss::imports::types
