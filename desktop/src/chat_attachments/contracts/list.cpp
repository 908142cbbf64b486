/*
 * Reads and writes the list of a conversation's files: drafts, shared attachments, images held as
 * resources, and the limits that apply. read_attachment_list is the entry point and passes each
 * nested part to its own reader, borrowing read_attachment for the draft and shared records. An
 * image may name its original, a variant whose alternative is chosen by the kind member. Absent
 * values are written in two ways: limits go through or_null, whereas resource images leave the
 * member out.
 */
#include "chat_attachments/contracts/list.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::chat_attachments::contracts {

namespace wire = resources::wire;
using json::ObjectReader;
using json::ReadError;

namespace {

// Each limit is optional. An absent one stays empty rather than becoming zero, so callers can tell
// "no limit given" from a limit of 0.
std::expected<ConversationFileLimits, ReadError> read_limits(const json::Value& value,
                                                             std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationFileLimits, ReadError> {
        ConversationFileLimits l;
        // The byte limit is 64 bits wide, so it can exceed 4 GiB; the three limits after it are
        // 32-bit counts.
        CALDERMOSS_TRY_ASSIGN(l.max_file_bytes, r.optional_u64("maxFileBytes"));
        CALDERMOSS_TRY_ASSIGN(l.max_drafts_per_conversation,
                              r.optional_integer<std::uint32_t>("maxDraftsPerConversation"));
        CALDERMOSS_TRY_ASSIGN(l.max_files_per_message,
                              r.optional_integer<std::uint32_t>("maxFilesPerMessage"));
        CALDERMOSS_TRY_ASSIGN(l.max_display_name_length,
                              r.optional_integer<std::uint32_t>("maxDisplayNameLength"));
        return l;
      });
}

// Reads kind first because it decides which members are required: a resource needs projectId and
// resourceId, an attachment needs threadId and attachmentId, and both need sha256 and name. With
// kind "attachment", a stray projectId is merely ignored.
std::expected<ConversationImageOriginal, ReadError> read_original(const json::Value& value,
                                                                  std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationImageOriginal, ReadError> {
        CALDERMOSS_TRY(kind, r.string("kind"));
        if (kind == "resource") {
          OriginalResource o;
          CALDERMOSS_TRY_ASSIGN(o.project_id, r.string("projectId"));
          CALDERMOSS_TRY_ASSIGN(o.resource_id, r.string("resourceId"));
          CALDERMOSS_TRY_ASSIGN(o.sha256, r.string("sha256"));
          CALDERMOSS_TRY_ASSIGN(o.name, r.string("name"));
          return o;
        }
        if (kind == "attachment") {
          OriginalAttachment o;
          CALDERMOSS_TRY_ASSIGN(o.thread_id, r.string("threadId"));
          CALDERMOSS_TRY_ASSIGN(o.attachment_id, r.string("attachmentId"));
          CALDERMOSS_TRY_ASSIGN(o.sha256, r.string("sha256"));
          CALDERMOSS_TRY_ASSIGN(o.name, r.string("name"));
          return o;
        }
        // Reached for any other text, including a different case such as "Resource". The error
        // carries the path of the kind member, so the report points at the value that was refused.
        return std::unexpected(
            ReadError::invalid(r.member_path("kind"), "expected \"resource\" or \"attachment\""));
      });
}

// The first five members are required. The rest describe the image further and may each be
// missing, so a width can arrive without a height.
std::expected<ConversationResourceImage, ReadError> read_resource_image(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationResourceImage, ReadError> {
        ConversationResourceImage i;
        CALDERMOSS_TRY_ASSIGN(i.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(i.resource_id, r.string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(i.name, r.string("name"));
        CALDERMOSS_TRY_ASSIGN(i.sha256, r.string("sha256"));
        CALDERMOSS_TRY_ASSIGN(i.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(i.file_id, r.optional_string("fileId"));
        CALDERMOSS_TRY_ASSIGN(i.mime_type, r.optional_string("mimeType"));
        CALDERMOSS_TRY_ASSIGN(i.model, r.optional_string("model"));
        CALDERMOSS_TRY_ASSIGN(i.provider, r.optional_string("provider"));
        CALDERMOSS_TRY_ASSIGN(i.width, r.optional_integer<std::uint32_t>("width"));
        CALDERMOSS_TRY_ASSIGN(i.height, r.optional_integer<std::uint32_t>("height"));
        // Absent is accepted, but an original that is present must pass read_original, so an
        // unknown kind in it is an error and not treated as "no original".
        CALDERMOSS_TRY_ASSIGN(i.original, wire::optional_member(r, "original", read_original));
        return i;
      });
}

}  // namespace

// The thread id, drafts, shared and limits are required, though the limits object itself may be
// empty because its members are all optional.
std::expected<ConversationAttachmentList, ReadError> read_attachment_list(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationAttachmentList, ReadError> {
        ConversationAttachmentList l;
        // Uses the defaulted helper, so a reply without resourceImages still reads, unlike one
        // without drafts or shared.
        CALDERMOSS_TRY_ASSIGN(l.resource_images,
                              wire::defaulted_list_member<ConversationResourceImage>(
                                  r, "resourceImages", read_resource_image));
        CALDERMOSS_TRY_ASSIGN(l.thread_id, r.string("threadId"));
        // Both lists hold the same record type and use the same reader; which list a record is in
        // is the only thing that separates them here.
        CALDERMOSS_TRY_ASSIGN(l.drafts, wire::list_member<ConversationAttachmentRecord>(
                                            r, "drafts", read_attachment));
        CALDERMOSS_TRY_ASSIGN(l.shared, wire::list_member<ConversationAttachmentRecord>(
                                            r, "shared", read_attachment));
        CALDERMOSS_TRY_ASSIGN(l.limits, wire::member(r, "limits", read_limits));
        return l;
      });
}

json::Value to_json(const ConversationFileLimits& limits) {
  json::Value out = json::Value::object();
  out["maxFileBytes"] = wire::or_null(limits.max_file_bytes);
  out["maxDraftsPerConversation"] = wire::or_null(limits.max_drafts_per_conversation);
  out["maxFilesPerMessage"] = wire::or_null(limits.max_files_per_message);
  out["maxDisplayNameLength"] = wire::or_null(limits.max_display_name_length);
  return out;
}

// Writes the kind that matches the alternative held, the same two words read_original compares
// against. A change to either word has to be made in both functions.
json::Value to_json(const ConversationImageOriginal& original) {
  json::Value out = json::Value::object();
  if (const auto* resource = std::get_if<OriginalResource>(&original)) {
    out["kind"] = "resource";
    out["projectId"] = resource->project_id;
    out["resourceId"] = resource->resource_id;
    out["sha256"] = resource->sha256;
    out["name"] = resource->name;
  } else {
    // The else branch relies on the variant having just two alternatives. If a third were added,
    // std::get would throw std::bad_variant_access here, so it needs its own branch and its own
    // kind.
    const auto& attachment = std::get<OriginalAttachment>(original);
    out["kind"] = "attachment";
    out["threadId"] = attachment.thread_id;
    out["attachmentId"] = attachment.attachment_id;
    out["sha256"] = attachment.sha256;
    out["name"] = attachment.name;
  }
  return out;
}

json::Value to_json(const ConversationResourceImage& image) {
  json::Value out = json::Value::object();
  out["projectId"] = image.project_id;
  out["resourceId"] = image.resource_id;
  out["name"] = image.name;
  out["sha256"] = image.sha256;
  out["createdAt"] = image.created_at;
  // Writes a member only if the optional holds a value. The test is for presence, not for the
  // value itself: a width of 0 is written as 0, while an empty width leaves no member at all.
  // Being generic, it serves both the text and the number members.
  const auto put = [&](const char* name, const auto& value) {
    if (value)
      out[name] = *value;
  };
  put("fileId", image.file_id);
  put("mimeType", image.mime_type);
  put("model", image.model);
  put("provider", image.provider);
  put("width", image.width);
  put("height", image.height);
  if (image.original)
    out["original"] = to_json(*image.original);
  return out;
}

// The limits are always written as an object, and the image list is written even when empty, so
// the output has all five members although the reader would accept a missing resourceImages.
json::Value to_json(const ConversationAttachmentList& list) {
  json::Value out = json::Value::object();
  out["resourceImages"] = wire::list(list.resource_images);
  out["threadId"] = list.thread_id;
  out["drafts"] = wire::list(list.drafts);
  out["shared"] = wire::list(list.shared);
  out["limits"] = to_json(list.limits);
  return out;
}

}  // namespace caldermoss::chat_attachments::contracts
