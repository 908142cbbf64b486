#pragma once

// A file attached to a planning-chat thread, as the agent service reports it. The agent service
// decides every value; here the record is read strictly for its shape and written back whole,
// so the page always gets every member.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::chat_attachments::contracts {

enum class ConversationAttachmentState : std::uint8_t { draft, sent, removed };
inline constexpr auto kConversationAttachmentStateNames =
    named_enum::name_table<ConversationAttachmentState::removed>({"draft", "sent", "removed"});
constexpr const auto& enum_names(ConversationAttachmentState) {
  return kConversationAttachmentStateNames;
}

enum class ConversationAttachmentSourceKind : std::uint8_t { upload, project_resource };
inline constexpr auto kConversationAttachmentSourceKindNames =
    named_enum::name_table<ConversationAttachmentSourceKind::project_resource>(
        {"upload", "project_resource"});
constexpr const auto& enum_names(ConversationAttachmentSourceKind) {
  return kConversationAttachmentSourceKindNames;
}

enum class ConversationAttachmentPreparationState : std::uint8_t {
  saved,
  preparing,
  ready,
  needs_attention,
};
inline constexpr auto kConversationAttachmentPreparationStateNames =
    named_enum::name_table<ConversationAttachmentPreparationState::needs_attention>(
        {"saved", "preparing", "ready", "needs_attention"});
constexpr const auto& enum_names(ConversationAttachmentPreparationState) {
  return kConversationAttachmentPreparationStateNames;
}

enum class ConversationAttachmentReadableKind : std::uint8_t { text, image, media, none };
inline constexpr auto kConversationAttachmentReadableKindNames =
    named_enum::name_table<ConversationAttachmentReadableKind::none>(
        {"text", "image", "media", "none"});
constexpr const auto& enum_names(ConversationAttachmentReadableKind) {
  return kConversationAttachmentReadableKindNames;
}

// How far the file was made readable for the assistant.
struct ConversationAttachmentPreparation {
  ConversationAttachmentReadableKind readable = ConversationAttachmentReadableKind::none;
  std::uint32_t section_count = 0;
  std::optional<std::string> locator_unit;
  std::optional<std::string> failure_code;
  std::optional<std::string> message;
};

// A copy of the attachment into one project's library; `status` is the agent service's word.
struct ConversationAttachmentPromotion {
  std::string project_id;
  std::string status;
  std::optional<std::string> resource_id;
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> message;
  std::string updated_at;
};

struct ConversationAttachmentRecord {
  std::string attachment_id;
  std::string thread_id;
  ConversationAttachmentState state = ConversationAttachmentState::draft;
  ConversationAttachmentSourceKind source_kind = ConversationAttachmentSourceKind::upload;
  std::string display_name;
  std::optional<std::string> mime_type;
  std::uint64_t byte_size = 0;
  std::string sha256;
  std::string family;
  std::optional<std::string> resource_id;
  std::optional<std::string> project_id;
  ConversationAttachmentPreparationState preparation_state =
      ConversationAttachmentPreparationState::saved;
  ConversationAttachmentPreparation preparation;
  std::optional<std::string> turn_id;
  std::vector<ConversationAttachmentPromotion> promotions;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> sent_at;
};

// Members they do not name are skipped.
std::expected<ConversationAttachmentRecord, json::ReadError> read_attachment(
    const json::Value& value, std::string_view path = {});

// Every member every time, null where there is no value.
json::Value to_json(const ConversationAttachmentPreparation& preparation);
json::Value to_json(const ConversationAttachmentPromotion& promotion);
json::Value to_json(const ConversationAttachmentRecord& record);

}  // namespace caldermoss::chat_attachments::contracts
