#pragma once

// Everything the page shows about a thread's attachments in one reply: its drafts, what was
// already shared, its images kept as library files, and the limits on attachments. The limits
// are shown, never applied here.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/chat_attachments/contracts/contracts.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::chat_attachments::contracts {

// Each limit is absent when the agent service gives none.
struct ConversationFileLimits {
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<std::uint32_t> max_drafts_per_conversation;
  std::optional<std::uint32_t> max_files_per_message;
  std::optional<std::uint32_t> max_display_name_length;
};

// The image a resource image was made from: a library file or a chat attachment.
struct OriginalResource {
  std::string project_id;
  std::string resource_id;
  std::string sha256;
  std::string name;
};
struct OriginalAttachment {
  std::string thread_id;
  std::string attachment_id;
  std::string sha256;
  std::string name;
};
using ConversationImageOriginal = std::variant<OriginalResource, OriginalAttachment>;

struct ConversationResourceImage {
  std::string project_id;
  std::string resource_id;
  std::string name;
  std::string sha256;
  std::string created_at;
  std::optional<std::string> file_id;
  std::optional<std::string> mime_type;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<ConversationImageOriginal> original;
};

struct ConversationAttachmentList {
  std::vector<ConversationResourceImage> resource_images;
  std::string thread_id;
  std::vector<ConversationAttachmentRecord> drafts;
  std::vector<ConversationAttachmentRecord> shared;
  ConversationFileLimits limits;
};

// Members they do not name are skipped at every level; one bad element refuses the whole list.
std::expected<ConversationAttachmentList, json::ReadError> read_attachment_list(
    const json::Value& value, std::string_view path = {});

// Limits always carry their four members, null where not given; an image leaves out what it does
// not have; an original writes `kind` first.
json::Value to_json(const ConversationFileLimits& limits);
json::Value to_json(const ConversationImageOriginal& original);
json::Value to_json(const ConversationResourceImage& image);
json::Value to_json(const ConversationAttachmentList& list);

}  // namespace caldermoss::chat_attachments::contracts
