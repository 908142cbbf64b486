#pragma once

// The agent-service routes of a thread's attachments. Identifiers arrive already encoded as one
// path segment each, so a slash or a question mark in them can never reach another route.

#include <string>
#include <string_view>

#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::chat_attachments {

// An identifier checked and encoded when the call is taken; empty, "." and ".." are refused then.
using IdSegment = task_worktrees::forwarding::Segment;

// "/pm-chat/threads/{thread}/attachments"
std::string thread_attachments_path(const IdSegment& thread_id);
// "/pm-chat/threads/{thread}/attachments/{attachment}"
std::string attachment_path(const IdSegment& thread_id, const IdSegment& attachment_id);

}  // namespace caldermoss::chat_attachments
