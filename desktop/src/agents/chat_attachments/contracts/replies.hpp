#pragma once

// The agent service's answers about single attachments beyond the record itself: a preview of
// the file, the thread after a share, and the outcome of opening or revealing the stored file.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/chat_attachments/contracts/contracts.hpp"
#include "agents/planning_chat/pm_chat/records.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::chat_attachments::contracts {

// No redaction report here, unlike a library preview; readBytes takes the full 64 bits.
struct ConversationFilePreview {
  ConversationAttachmentRecord attachment;
  std::string content;
  std::string encoding;
  bool truncated = false;
  std::uint64_t byte_limit = 0;
  std::uint64_t read_bytes = 0;
};

// `replayed`: the agent service had already taken a share with this submission id.
struct ConversationFileShareResult {
  planning_chat::pm_chat::PmChatThreadDetail thread;
  std::string turn_id;
  bool replayed = false;
};

struct ConversationFileLocalAction {
  std::optional<bool> opened;
  std::optional<bool> revealed;
  std::string attachment_id;
  std::string file_name;
};

// Members they do not name are skipped.
std::expected<ConversationFilePreview, json::ReadError> read_file_preview(
    const json::Value& value, std::string_view path = {});
std::expected<ConversationFileShareResult, json::ReadError> read_share_result(
    const json::Value& value, std::string_view path = {});
std::expected<ConversationFileLocalAction, json::ReadError> read_local_action(
    const json::Value& value, std::string_view path = {});

json::Value to_json(const ConversationFilePreview& preview);
json::Value to_json(const ConversationFileShareResult& result);
// Every member; a flag the agent service left out is null.
json::Value to_json(const ConversationFileLocalAction& action);

}  // namespace caldermoss::chat_attachments::contracts
