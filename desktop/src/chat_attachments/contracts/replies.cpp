/*
 * Reads and writes the replies to three file operations: previewing a file, sharing files into a
 * thread, and opening or revealing one locally. Nested data is left to the code that owns its
 * type: attachments to read_attachment and its to_json, threads to the planning_chat pair. Each
 * reader returns a full struct or the first ReadError.
 */
#include "chat_attachments/contracts/replies.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::chat_attachments::contracts {

namespace wire = resources::wire;
using json::ObjectReader;
using json::ReadError;

std::expected<ConversationFilePreview, ReadError> read_file_preview(const json::Value& value,
                                                                    std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationFilePreview, ReadError> {
        ConversationFilePreview p;
        CALDERMOSS_TRY_ASSIGN(p.attachment, wire::member(r, "attachment", read_attachment));
        // Content stays exactly as sent, with encoding beside it as text. Nothing is decoded here,
        // so a caller has to look at encoding before using content.
        CALDERMOSS_TRY_ASSIGN(p.content, r.string("content"));
        CALDERMOSS_TRY_ASSIGN(p.encoding, r.string("encoding"));
        CALDERMOSS_TRY_ASSIGN(p.truncated, r.boolean("truncated"));
        // Both byte figures and the truncated flag are taken from the reply; none is worked out
        // from the length of content.
        CALDERMOSS_TRY_ASSIGN(p.byte_limit, r.u64("byteLimit"));
        CALDERMOSS_TRY_ASSIGN(p.read_bytes, r.u64("readBytes"));
        return p;
      });
}

std::expected<ConversationFileShareResult, ReadError> read_share_result(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationFileShareResult, ReadError> {
        ConversationFileShareResult s;
        // The raw value is fetched first because the thread reader takes only a JSON value, not
        // the reader-and-name form used for other nested members. The dereference comes after the
        // fetch has succeeded.
        CALDERMOSS_TRY(thread, r.value("thread"));
        CALDERMOSS_TRY_ASSIGN(s.thread, planning_chat::pm_chat::read_thread_detail(*thread));
        CALDERMOSS_TRY_ASSIGN(s.turn_id, r.string("turnId"));
        CALDERMOSS_TRY_ASSIGN(s.replayed, r.boolean("replayed"));
        return s;
      });
}

// The two flags are optional, so there are three cases for each: true, false and not reported. The
// attachment id and file name are required either way.
std::expected<ConversationFileLocalAction, ReadError> read_local_action(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ConversationFileLocalAction, ReadError> {
        ConversationFileLocalAction a;
        CALDERMOSS_TRY_ASSIGN(a.opened, r.optional_boolean("opened"));
        CALDERMOSS_TRY_ASSIGN(a.revealed, r.optional_boolean("revealed"));
        CALDERMOSS_TRY_ASSIGN(a.attachment_id, r.string("attachmentId"));
        CALDERMOSS_TRY_ASSIGN(a.file_name, r.string("fileName"));
        return a;
      });
}

json::Value to_json(const ConversationFilePreview& preview) {
  json::Value out = json::Value::object();
  out["attachment"] = to_json(preview.attachment);
  out["content"] = preview.content;
  out["encoding"] = preview.encoding;
  out["truncated"] = preview.truncated;
  out["byteLimit"] = preview.byte_limit;
  out["readBytes"] = preview.read_bytes;
  return out;
}

json::Value to_json(const ConversationFileShareResult& result) {
  json::Value out = json::Value::object();
  out["thread"] = planning_chat::pm_chat::to_json(result.thread);
  out["turnId"] = result.turn_id;
  out["replayed"] = result.replayed;
  return out;
}

// A flag that was not reported goes through or_null and so stays distinct from false.
json::Value to_json(const ConversationFileLocalAction& action) {
  json::Value out = json::Value::object();
  out["opened"] = wire::or_null(action.opened);
  out["revealed"] = wire::or_null(action.revealed);
  out["attachmentId"] = action.attachment_id;
  out["fileName"] = action.file_name;
  return out;
}

}  // namespace caldermoss::chat_attachments::contracts
