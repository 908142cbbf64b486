/*
 * Checks safe_error, which turns a SourceFault into the SafeError shown to the user: a code, a
 * next action, the fault's own user text as the message, and sometimes a field name.
 */
#include "imports/types/fault_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace source_fault = caldermoss::source_fault;
namespace types = caldermoss::imports::types;
using source_fault::SourceFault;
using Kind = SourceFault::Kind;
using types::ErrorCode;
using types::NextAction;

namespace {

TEST(SourceFaultSafeError, CodesAndHints) {
  struct Case {
    SourceFault fault;
    ErrorCode code;
    NextAction next;
  };
  // The hint depends on more than the code. UnsafePath and SensitiveTrackedFile share the code
  // unsafe_path but lead to choose_source and review_source. Exceeded limits differ by which limit
  // was hit: Entries gives resolve_blocker, FolderScanBytes gives choose_source, and a file that
  // is too large gives review_source.
  const std::vector<Case> cases = {
      {Kind::AuthRequired, ErrorCode::auth_required, NextAction::sign_in},
      {Kind::UnsafePath, ErrorCode::unsafe_path, NextAction::choose_source},
      {Kind::SourceChanged, ErrorCode::source_changed, NextAction::refresh_source},
      {Kind::ShutdownUnconfirmed, ErrorCode::evidence_incomplete, NextAction::resolve_blocker},
      {Kind::ExternalGitMetadata, ErrorCode::policy_unavailable, NextAction::choose_source},
      {Kind::SensitiveTrackedFile, ErrorCode::unsafe_path, NextAction::review_source},
      {Kind::Cancelled, ErrorCode::cancelled, NextAction::none},
      {Kind::CopyGitFailed, ErrorCode::copy_git_failed, NextAction::resolve_blocker},
      {SourceFault::file_too_large("a.bin", 8, 9), ErrorCode::limit_exceeded,
       NextAction::review_source},
      {SourceFault::bound_exceeded(source_fault::SourceLimit::Entries, 1, 2),
       ErrorCode::limit_exceeded, NextAction::resolve_blocker},
      {SourceFault::bound_exceeded(source_fault::SourceLimit::FolderScanBytes, 1, 2),
       ErrorCode::limit_exceeded, NextAction::choose_source},
  };
  for (const auto& c : cases) {
    const types::SafeError e = types::safe_error(c.fault);
    // The fault's name is printed because several rows share a code or a hint.
    EXPECT_EQ(e.code, c.code) << caldermoss::source_fault::json_name(c.fault.kind());
    EXPECT_EQ(e.next_action, c.next) << caldermoss::source_fault::json_name(c.fault.kind());
    EXPECT_EQ(e.message, c.fault.user_text());
    EXPECT_EQ(e.field, std::nullopt);
  }
  // Unlike the faults in the table, this one points at an input field.
  EXPECT_EQ(types::safe_error(Kind::DestinationOverlapsSource).field, "workspaceRootId");
}

}  // namespace
