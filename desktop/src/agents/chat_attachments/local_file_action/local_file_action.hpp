#pragma once

// Opening or revealing an attachment's stored file. The agent service keeps the file and does the
// action on the user's machine; the application never learns where the file lives.

#include <expected>
#include <string>
#include <string_view>

#include "agents/chat_attachments/attachment_path/attachment_path.hpp"
#include "agents/chat_attachments/contracts/replies.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::chat_attachments {

// `action` is "open" or "reveal", the last segment of the route. The answer is passed on as it
// came: `opened` false or another attachment id is not a failure here.
std::expected<contracts::ConversationFileLocalAction, std::string> local_file_action(
    const sidecar::SidecarSupervisor& supervisor, const IdSegment& thread_id,
    const IdSegment& attachment_id, std::string_view action);

}  // namespace caldermoss::chat_attachments
