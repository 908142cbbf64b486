/*
 * Builds attachment routes by joining segments as they are: thread `t1` with attachment `a1` gives
 * `/pm-chat/threads/t1/attachments/a1`.
 */
#include "agents/chat_attachments/attachment_path/attachment_path.hpp"

namespace caldermoss::chat_attachments {

std::string thread_attachments_path(const IdSegment& thread_id) {
  return "/pm-chat/threads/" + thread_id.encoded + "/attachments";
}

std::string attachment_path(const IdSegment& thread_id, const IdSegment& attachment_id) {
  return thread_attachments_path(thread_id) + "/" + attachment_id.encoded;
}

}  // namespace caldermoss::chat_attachments
