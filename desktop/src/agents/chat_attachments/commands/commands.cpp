/*
 * Turns the page's attachment commands into requests to the agent service. Arguments travel in the
 * path as encoded segments, in the query, or in a JSON body, and the outcome comes back as a value
 * or an error text. Replies go through a reader from `contracts`, except the upload's, which is
 * forwarded as parsed. Opening and revealing are handed to `local_file_action`, and the preview
 * turns down unsupported words before it makes a request.
 */
#include "agents/chat_attachments/commands/commands.hpp"

#include "agents/chat_attachments/local_file_action/local_file_action.hpp"
#include "resources/preview_contract/preview_contract.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::chat_attachments::commands {
namespace {

namespace wire = resources::wire;
using wire::Method;

// Supplies the default reply cap, so that only a command with a different limit, the preview, has
// to name one.
template <class T, class F>
std::expected<T, std::string> exchange(
    const SidecarSupervisor& supervisor, Method method, const std::string& path,
    const json::Value* body, F&& read,
    std::size_t cap = sidecar::loopback_client::kDefaultReplyCap) {
  return wire::exchange<T>(supervisor, method, path, body, std::forward<F>(read), cap);
}

}  // namespace

std::expected<contracts::ConversationAttachmentList, std::string> list_pm_chat_attachments(
    const SidecarSupervisor& supervisor, IdSegment thread_id) {
  return exchange<contracts::ConversationAttachmentList>(supervisor, Method::get,
                                                         thread_attachments_path(thread_id),
                                                         nullptr, contracts::read_attachment_list);
}

std::expected<json::Value, std::string> upload_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, std::string file_name,
    std::optional<std::string> mime_type, std::string contents_base64,
    std::optional<json::Value> upload) {
  json::Value body = json::Value::object();
  body["fileName"] = std::move(file_name);
  // `mimeType` is a member of the body whether or not a type was given, unlike `upload` below,
  // which is left out when absent.
  body["mimeType"] = wire::or_null(mime_type);
  body["contentsBase64"] = std::move(contents_base64);
  if (upload)
    body["upload"] = wire::passed_on(*upload);
  std::string path = thread_attachments_path(thread_id);
  // The body member and this query mark go together, both decided by whether the optional holds a
  // value, not by what the value is. A chunked step for thread `t1` posts to
  // `/pm-chat/threads/t1/attachments?chunked=1`, a whole file to the same path without the query.
  if (upload)
    path += "?chunked=1";
  return wire::forward(supervisor, Method::post, path, &body);
}

std::expected<contracts::ConversationAttachmentRecord, std::string> remove_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id) {
  return exchange<contracts::ConversationAttachmentRecord>(
      supervisor, Method::delete_, attachment_path(thread_id, attachment_id), nullptr,
      contracts::read_attachment);
}

std::expected<contracts::ConversationAttachmentRecord, std::string>
retry_pm_chat_attachment_preparation(const SidecarSupervisor& supervisor, IdSegment thread_id,
                                     IdSegment attachment_id) {
  // The request carries an empty JSON object; a null pointer, as in the removal above, would mean
  // no body at all.
  const json::Value body = json::Value::object();
  return exchange<contracts::ConversationAttachmentRecord>(
      supervisor, Method::post, attachment_path(thread_id, attachment_id) + "/retry", &body,
      contracts::read_attachment);
}

std::expected<contracts::ConversationAttachmentRecord, std::string> attach_pm_chat_project_resource(
    const SidecarSupervisor& supervisor, IdSegment thread_id, std::string resource_id) {
  json::Value body = json::Value::object();
  // The resource id travels in the body, so it is a plain string and not a path segment: it is
  // neither encoded nor refused here when empty.
  body["resourceId"] = std::move(resource_id);
  return exchange<contracts::ConversationAttachmentRecord>(
      supervisor, Method::post, thread_attachments_path(thread_id) + "/project-resource", &body,
      contracts::read_attachment);
}

std::expected<contracts::ConversationFileShareResult, std::string> share_pm_chat_attachments(
    const SidecarSupervisor& supervisor, IdSegment thread_id,
    std::vector<std::string> attachment_ids, std::optional<std::string> submission_id,
    std::optional<std::string> voice_session_id) {
  json::Value body = json::Value::object();
  // An empty list is sent like any other; nothing here stops it.
  body["attachmentIds"] = wire::strings(attachment_ids);
  body["submissionId"] = wire::or_null(submission_id);
  body["voiceSessionId"] = wire::or_null(voice_session_id);
  return exchange<contracts::ConversationFileShareResult>(
      supervisor, Method::post, thread_attachments_path(thread_id) + "/share", &body,
      contracts::read_share_result);
}

std::expected<contracts::ConversationFileLocalAction, std::string> open_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id) {
  // Opening and revealing differ only in this last word.
  return local_file_action(supervisor, thread_id, attachment_id, "open");
}

std::expected<contracts::ConversationFileLocalAction, std::string> reveal_pm_chat_attachment(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id) {
  return local_file_action(supervisor, thread_id, attachment_id, "reveal");
}

std::expected<contracts::ConversationFilePreview, std::string> get_pm_chat_attachment_preview(
    const SidecarSupervisor& supervisor, IdSegment thread_id, IdSegment attachment_id,
    std::optional<std::uint64_t> byte_limit, std::optional<std::string> encoding,
    std::optional<std::string> variant) {
  // An absent encoding passes; a given one must match exactly, so "UTF8" is refused. When both
  // words are wrong, the caller gets the encoding's text, because it is checked first.
  if (encoding && *encoding != "utf8" && *encoding != "base64")
    return std::unexpected(std::string(kUnsupportedEncodingText));
  if (variant && *variant != "thumbnail")
    return std::unexpected(std::string(kUnsupportedVariantText));
  std::vector<std::string> extra;
  // The check above leaves "thumbnail" as the only possible value, so the query part can be a
  // fixed text that needs no encoding.
  if (variant)
    extra.emplace_back("variant=thumbnail");
  // The query is joined directly to `/preview` with nothing put between them, so `preview_query`
  // has to bring its own separator. This reply is held to the preview's cap instead of the default
  // one.
  return exchange<contracts::ConversationFilePreview>(
      supervisor, Method::get,
      attachment_path(thread_id, attachment_id) + "/preview" +
          resources::preview_contract::preview_query(byte_limit, encoding, extra),
      nullptr, contracts::read_file_preview, wire::kPreviewReplyCap);
}

}  // namespace caldermoss::chat_attachments::commands
