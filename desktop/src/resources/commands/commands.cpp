/*
 * Carries out the resource file commands by sending requests to the agent service through the
 * supervisor. Most functions pair a method, a path and an optional body with the reader that turns
 * the reply into a typed result; upload is the exception and returns the reply as JSON. Nothing is
 * kept between calls, so the functions need no order among themselves. A failure comes back as
 * text in the error side of the result.
 */
#include "resources/commands/commands.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::commands {
namespace {

using wire::Method;

// The segment already holds its encoded form and is joined as it is; encoding it again here would
// change the id. For an encoded id of r1, "/open" gives /resources/files/r1/open, and leaving
// `rest` out gives the file's own path.
std::string file_path(const ResourceSegment& id, std::string_view rest = {}) {
  return "/resources/files/" + id.encoded + std::string(rest);
}

// One shared object, built on first use and never changed. It is static because callers pass its
// address on, which must not point at a temporary.
const json::Value& empty_body() {
  static const json::Value body = json::Value::object();
  return body;
}

}  // namespace

std::expected<json::Value, std::string> upload_resource_file(const SidecarSupervisor& supervisor,
                                                             std::optional<std::string> project_id,
                                                             std::string file_name,
                                                             std::optional<std::string> mime_type,
                                                             std::string contents_base64,
                                                             std::optional<json::Value> upload) {
  json::Value body = json::Value::object();
  // A missing project or MIME type is sent as an explicit null, whereas a missing `upload` below
  // leaves its member out.
  body["projectId"] = wire::or_null(project_id);
  body["fileName"] = std::move(file_name);
  body["mimeType"] = wire::or_null(mime_type);
  body["contentsBase64"] = std::move(contents_base64);
  if (upload)
    body["upload"] = wire::passed_on(*upload);
  // The same optional decides both the body member and the query, so `chunked=1` is sent exactly
  // when `upload` is in the body. Its value was used above, but the optional still counts as set.
  return wire::forward(supervisor, Method::post,
                       upload ? "/resources/files?chunked=1" : "/resources/files", &body);
}

// The file's own path with the delete method and a null body pointer, unlike the POST actions
// below, which send an empty object when they have nothing to say.
std::expected<contracts::ResourceDeleteResult, std::string> delete_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id) {
  return wire::exchange<contracts::ResourceDeleteResult>(
      supervisor, Method::delete_, file_path(resource_id), nullptr, contracts::read_delete_result);
}

std::expected<contracts::ResourceOpenResult, std::string> open_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id) {
  return wire::exchange<contracts::ResourceOpenResult>(supervisor, Method::post,
                                                       file_path(resource_id, "/open"),
                                                       &empty_body(), contracts::read_open_result);
}

std::expected<contracts::ResourceRevealResult, std::string> reveal_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id) {
  return wire::exchange<contracts::ResourceRevealResult>(
      supervisor, Method::post, file_path(resource_id, "/reveal"), &empty_body(),
      contracts::read_reveal_result);
}

// Differs from `reveal_resource_file` in its path, under /publication, and in its result type and
// reader, which come from the publication contracts. The two readers share a name, so the
// namespace matters.
std::expected<publication_contracts::ResourcePublicationRevealResult, std::string>
reveal_published_resource_file(const SidecarSupervisor& supervisor, ResourceSegment resource_id) {
  return wire::exchange<publication_contracts::ResourcePublicationRevealResult>(
      supervisor, Method::post, file_path(resource_id, "/publication/reveal"), &empty_body(),
      publication_contracts::read_reveal_result);
}

// Returns the file's whole record, as the processing commands do, so a caller can replace the one
// it holds.
std::expected<contracts::ResourceFileRecord, std::string> retry_resource_publication(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id) {
  return wire::exchange<contracts::ResourceFileRecord>(supervisor, Method::post,
                                                       file_path(resource_id, "/publication/retry"),
                                                       &empty_body(), contracts::read_file_record);
}

// Covers no single file, so it takes no id.
std::expected<contracts::ResourceProcessingStatus, std::string> get_resource_processing_status(
    const SidecarSupervisor& supervisor) {
  return wire::exchange<contracts::ResourceProcessingStatus>(
      supervisor, Method::get, "/resources/status", nullptr, contracts::read_processing_status);
}

std::expected<contracts::ResourceProcessorPreferences, std::string>
get_resource_processor_preferences(const SidecarSupervisor& supervisor) {
  return wire::exchange<contracts::ResourceProcessorPreferences>(
      supervisor, Method::get, "/resources/preferences", nullptr,
      contracts::read_processor_preferences);
}

// The reply is read as full preferences by the same reader as the GET, so the caller gets what the
// service answered and not an echo of the argument.
std::expected<contracts::ResourceProcessorPreferences, std::string>
save_resource_processor_preferences(
    const SidecarSupervisor& supervisor,
    contracts::ResourceProcessorProviderPreference default_provider) {
  // A named local, because the call takes the body by address.
  const json::Value body = contracts::save_preferences_body(default_provider);
  return wire::exchange<contracts::ResourceProcessorPreferences>(
      supervisor, Method::put, "/resources/preferences", &body,
      contracts::read_processor_preferences);
}

// `process_body` gets the optional provider as it is, so the case of no provider is settled there.
// `retry_resource_processing` builds the same body and differs in the path alone.
std::expected<contracts::ResourceFileRecord, std::string> process_resource_file(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<contracts::ExternalAgentProviderId> provider) {
  const json::Value body = contracts::process_body(provider);
  return wire::exchange<contracts::ResourceFileRecord>(supervisor, Method::post,
                                                       file_path(resource_id, "/process"), &body,
                                                       contracts::read_file_record);
}

std::expected<contracts::ResourceFileRecord, std::string> retry_resource_processing(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<contracts::ExternalAgentProviderId> provider) {
  const json::Value body = contracts::process_body(provider);
  return wire::exchange<contracts::ResourceFileRecord>(supervisor, Method::post,
                                                       file_path(resource_id, "/retry"), &body,
                                                       contracts::read_file_record);
}

// Both options travel in the query, since a GET here has no body. The joined string is a
// temporary, which is fine because `file_path` copies the text before the expression ends. This is
// the one call here that passes its own reply cap.
std::expected<preview_contract::ResourceFilePreview, std::string> get_resource_file_preview(
    const SidecarSupervisor& supervisor, ResourceSegment resource_id,
    std::optional<std::uint64_t> byte_limit, std::optional<std::string> encoding) {
  return wire::exchange<preview_contract::ResourceFilePreview>(
      supervisor, Method::get,
      file_path(resource_id, "/preview" + preview_contract::preview_query(byte_limit, encoding)),
      nullptr, preview_contract::read_file_preview, wire::kPreviewReplyCap);
}

}  // namespace caldermoss::resources::commands
