#pragma once

// The attachments of a planning-chat thread on the page: listing them with the thread's limits,
// uploading one (whole or in chunks), taking one from the project's library, removing it,
// preparing it again, sharing it into the conversation, opening, revealing and previewing it.
// The agent service owns the attachments and decides every limit; each command forwards one
// request and hands back the reply, checked against its record.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/chat_attachments/attachment_path/attachment_path.hpp"
#include "agents/chat_attachments/contracts/list.hpp"
#include "agents/chat_attachments/contracts/replies.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::chat_attachments::commands {

inline constexpr std::string_view kUnsupportedEncodingText = "Unsupported file preview encoding.";
inline constexpr std::string_view kUnsupportedVariantText = "Unsupported file preview variant.";

using sidecar::SidecarSupervisor;

std::expected<contracts::ConversationAttachmentList, std::string> list_pm_chat_attachments(
    const SidecarSupervisor& supervisor, IdSegment thread_id);

// The reply of the single form or of one chunked step (`upload` given), passed on as parsed.
std::expected<json::Value, std::string> upload_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, std::string file_name,
    std::optional<std::string> mime_type, std::string contents_base64,
    std::optional<json::Value> upload);
std::expected<contracts::ConversationAttachmentRecord, std::string> remove_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id);
std::expected<contracts::ConversationAttachmentRecord, std::string>
retry_pm_chat_attachment_preparation(const SidecarSupervisor& supervisor, IdSegment thread_id,
                                     IdSegment attachment_id);
std::expected<contracts::ConversationAttachmentRecord, std::string> attach_pm_chat_project_resource(
    const SidecarSupervisor& supervisor, IdSegment thread_id, std::string resource_id);
// The ids go in the caller's order, repeats kept; `submissionId` lets the agent service answer
// a repeated attempt as the first.
std::expected<contracts::ConversationFileShareResult, std::string> share_pm_chat_attachments(
    const SidecarSupervisor& supervisor, IdSegment thread_id,
    std::vector<std::string> attachment_ids, std::optional<std::string> submission_id,
    std::optional<std::string> voice_session_id);

std::expected<contracts::ConversationFileLocalAction, std::string> open_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id);
std::expected<contracts::ConversationFileLocalAction, std::string> reveal_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id);

// `encoding` "utf8" or "base64" and `variant` "thumbnail" only, checked before anything is sent.
std::expected<contracts::ConversationFilePreview, std::string> get_pm_chat_attachment_preview(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id,
    std::optional<std::uint64_t> byte_limit, std::optional<std::string> encoding,
    std::optional<std::string> variant);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::chat_attachments::commands
