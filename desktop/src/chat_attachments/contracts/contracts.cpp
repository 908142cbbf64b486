/*
 * Converts conversation attachment records, with their nested preparation and promotions, between
 * JSON and structs. Reading starts at read_attachment, which hands the nested parts to the two
 * file-local readers, and each reader fills a fresh struct member by member and gives up with a
 * ReadError at the first member that fails. Writing mirrors this through the to_json overloads.
 * Members the readers don't know are ignored and have no place in the structs, so reading a record
 * and writing it again drops them. A member name has to match in the reader and its to_json, or a
 * written record can't be read back.
 */
#include "chat_attachments/contracts/contracts.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::chat_attachments::contracts {

namespace wire = resources::wire;
using json::ObjectReader;
using json::ReadError;

namespace {

// Only the readable kind and the section count are required. The unit, failure code and message
// may be absent, and nothing here ties them to one another, so a caller must test each before use.
std::expected<ConversationAttachmentPreparation, ReadError> read_preparation(
    const json::Value& value, std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationAttachmentPreparation, ReadError> {
        ConversationAttachmentPreparation p;
        CALDERMOSS_TRY_ASSIGN(p.readable,
                              wire::enum_member<ConversationAttachmentReadableKind>(r, "readable"));
        // Held in 32 bits, so the largest count is 4294967295, unlike byteSize in the record,
        // which is read as a 64-bit number.
        CALDERMOSS_TRY_ASSIGN(p.section_count, r.integer<std::uint32_t>("sectionCount"));
        CALDERMOSS_TRY_ASSIGN(p.locator_unit, r.optional_string("locatorUnit"));
        CALDERMOSS_TRY_ASSIGN(p.failure_code, r.optional_string("failureCode"));
        CALDERMOSS_TRY_ASSIGN(p.message, r.optional_string("message"));
        return p;
      });
}

// The resource, file and message members are optional, so a promotion can be read before it has
// any of them; project, status and update time must be there.
std::expected<ConversationAttachmentPromotion, ReadError> read_promotion(const json::Value& value,
                                                                         std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationAttachmentPromotion, ReadError> {
        ConversationAttachmentPromotion p;
        CALDERMOSS_TRY_ASSIGN(p.project_id, r.string("projectId"));
        // Kept as plain text rather than mapped to an enum, so a status this program has no name
        // for is still read and written back unchanged.
        CALDERMOSS_TRY_ASSIGN(p.status, r.string("status"));
        CALDERMOSS_TRY_ASSIGN(p.resource_id, r.optional_string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(p.file_id, r.optional_string("fileId"));
        CALDERMOSS_TRY_ASSIGN(p.file_name, r.optional_string("fileName"));
        CALDERMOSS_TRY_ASSIGN(p.message, r.optional_string("message"));
        CALDERMOSS_TRY_ASSIGN(p.updated_at, r.string("updatedAt"));
        return p;
      });
}

}  // namespace

// Builds the record inside the lambda, so a caller gets either a complete record or an error,
// never a partly filled one. The list and reply readers reuse this function, so a member made
// required here becomes required in drafts, shared files and previews too.
std::expected<ConversationAttachmentRecord, ReadError> read_attachment(const json::Value& value,
                                                                       std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationAttachmentRecord, ReadError> {
        ConversationAttachmentRecord a;
        CALDERMOSS_TRY_ASSIGN(a.attachment_id, r.string("attachmentId"));
        CALDERMOSS_TRY_ASSIGN(a.thread_id, r.string("threadId"));
        // The enum members accept only names the enum mapping knows, while family further down
        // stays free text. A new state therefore has to be added to the enum before records that
        // carry it can be read.
        CALDERMOSS_TRY_ASSIGN(a.state, wire::enum_member<ConversationAttachmentState>(r, "state"));
        CALDERMOSS_TRY_ASSIGN(a.source_kind,
                              wire::enum_member<ConversationAttachmentSourceKind>(r, "sourceKind"));
        CALDERMOSS_TRY_ASSIGN(a.display_name, r.string("displayName"));
        CALDERMOSS_TRY_ASSIGN(a.mime_type, r.optional_string("mimeType"));
        CALDERMOSS_TRY_ASSIGN(a.byte_size, r.u64("byteSize"));
        CALDERMOSS_TRY_ASSIGN(a.sha256, r.string("sha256"));
        CALDERMOSS_TRY_ASSIGN(a.family, r.string("family"));
        CALDERMOSS_TRY_ASSIGN(a.resource_id, r.optional_string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(a.project_id, r.optional_string("projectId"));
        CALDERMOSS_TRY_ASSIGN(
            a.preparation_state,
            wire::enum_member<ConversationAttachmentPreparationState>(r, "preparationState"));
        // The preparation object is required whatever preparationState says, so code holding a
        // record can use it without a presence test.
        CALDERMOSS_TRY_ASSIGN(a.preparation, wire::member(r, "preparation", read_preparation));
        CALDERMOSS_TRY_ASSIGN(a.turn_id, r.optional_string("turnId"));
        // The promotions member is read with the plain list helper, not the defaulted one that the
        // attachment list uses for resourceImages.
        CALDERMOSS_TRY_ASSIGN(a.promotions, wire::list_member<ConversationAttachmentPromotion>(
                                                r, "promotions", read_promotion));
        // Times are carried as the text received and are not parsed here, so writing gives back
        // the same characters. The sent time is optional.
        CALDERMOSS_TRY_ASSIGN(a.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(a.updated_at, r.string("updatedAt"));
        CALDERMOSS_TRY_ASSIGN(a.sent_at, r.optional_string("sentAt"));
        return a;
      });
}

// Writes all five members each time: an empty optional goes through or_null instead of being left
// out, so the object keeps one fixed shape.
json::Value to_json(const ConversationAttachmentPreparation& preparation) {
  json::Value out = json::Value::object();
  out["readable"] = wire::name_of(preparation.readable);
  out["sectionCount"] = preparation.section_count;
  out["locatorUnit"] = wire::or_null(preparation.locator_unit);
  out["failureCode"] = wire::or_null(preparation.failure_code);
  out["message"] = wire::or_null(preparation.message);
  return out;
}

json::Value to_json(const ConversationAttachmentPromotion& promotion) {
  json::Value out = json::Value::object();
  out["projectId"] = promotion.project_id;
  out["status"] = promotion.status;
  out["resourceId"] = wire::or_null(promotion.resource_id);
  out["fileId"] = wire::or_null(promotion.file_id);
  out["fileName"] = wire::or_null(promotion.file_name);
  out["message"] = wire::or_null(promotion.message);
  out["updatedAt"] = promotion.updated_at;
  return out;
}

// Enums go out by the names that the reader's enum_member looks up, and absent optionals go
// through or_null. An attachment without a turn, for example, still has a turnId member in the
// output.
json::Value to_json(const ConversationAttachmentRecord& a) {
  json::Value out = json::Value::object();
  out["attachmentId"] = a.attachment_id;
  out["threadId"] = a.thread_id;
  out["state"] = wire::name_of(a.state);
  out["sourceKind"] = wire::name_of(a.source_kind);
  out["displayName"] = a.display_name;
  out["mimeType"] = wire::or_null(a.mime_type);
  out["byteSize"] = a.byte_size;
  out["sha256"] = a.sha256;
  out["family"] = a.family;
  out["resourceId"] = wire::or_null(a.resource_id);
  out["projectId"] = wire::or_null(a.project_id);
  out["preparationState"] = wire::name_of(a.preparation_state);
  out["preparation"] = to_json(a.preparation);
  out["turnId"] = wire::or_null(a.turn_id);
  out["promotions"] = wire::list(a.promotions);
  out["createdAt"] = a.created_at;
  out["updatedAt"] = a.updated_at;
  out["sentAt"] = wire::or_null(a.sent_at);
  return out;
}

}  // namespace caldermoss::chat_attachments::contracts
