/*
 * Checks that from_copy_git gives seven error codes a SourceFault of their own and hands back the
 * caller's fallback for the five other codes in the table.
 */
#include "imports/source/types/jobs/source_jobs_types.hpp"

#include <gtest/gtest.h>

namespace caldermoss::imports::source_jobs_types {
namespace {

using types::ErrorCode;
using Kind = SourceFault::Kind;

TEST(FromCopyGitTest, CopyConditionsReplaceTheFallbackAndOtherCodesKeepIt) {
  // Rows that expect the fallback compare with this very value, details included, and not with a
  // bare kind.
  const SourceFault fallback =
      SourceFault::bound_exceeded(source_fault::SourceLimit::Entries, 1, 2);
  const struct {
    ErrorCode code;
    SourceFault expected;
  } cases[] = {
      {ErrorCode::cancelled, Kind::Cancelled},
      {ErrorCode::source_changed, Kind::SourceChanged},
      {ErrorCode::unsafe_path, Kind::UnsafePath},
      {ErrorCode::limit_exceeded, Kind::LimitExceeded},
      {ErrorCode::copy_deadline_exceeded, Kind::CopyDeadlineExceeded},
      {ErrorCode::copy_git_connection_untrusted, Kind::CopyGitConnectionUntrusted},
      {ErrorCode::copy_git_failed, Kind::CopyGitFailed},
      {ErrorCode::invalid_input, fallback},
      {ErrorCode::request_conflict, fallback},
      {ErrorCode::not_found, fallback},
      {ErrorCode::evidence_incomplete, fallback},
      {ErrorCode::access_denied, fallback},
  };
  // The cast prints the enum's number, which tells the failing row from the others.
  for (const auto& c : cases)
    EXPECT_EQ(from_copy_git(c.code, fallback), c.expected) << static_cast<int>(c.code);
}

}  // namespace
}  // namespace caldermoss::imports::source_jobs_types
