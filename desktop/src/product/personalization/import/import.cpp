/*
 * Carries the import commands to the agent service over its loopback HTTP interface and checks the
 * records that come back. Discovery and file selection decode sources and write them out again, so
 * the page gets the checked record and not the raw reply. A preview is decoded, then validated;
 * closing one returns the service's reply as it is.
 */
#include "product/personalization/import/import.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::personalization::import {
namespace {

namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

std::string unreadable() {
  return loopback::invalid_response_error();
}

// The picked item as a local path: an absolute path, or a file: URL of this machine.
std::optional<std::string> local_path(const std::string& item) {
  // A plain path is taken literally, so the percent sign in /tmp/a%20b.md stays part of the name.
  // Other items must be accepted by url::file_path.
  if (item.starts_with('/'))
    return item;
  auto path = url::file_path(item);
  if (!path)
    return std::nullopt;
  return std::move(*path);
}

}  // namespace

std::expected<json::Value, std::string> discover_preference_sources(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> project_id) {
  std::string path = "/personalization/import/sources";
  if (project_id) {
    // The identifier goes into the query unencoded, so this check has to come before the path is
    // joined.
    if (!contracts::valid_id(*project_id))
      return std::unexpected(std::string(kInvalidProjectText));
    // The identifier's characters need no encoding.
    path += "?projectId=" + *project_id;
  }
  CALDERMOSS_TRY(reply, http::get_sidecar_json(supervisor, path));
  if (!reply.is_array())
    return std::unexpected(unreadable());
  // Starts as an array so that no sources gives [] and not null.
  json::Value out = json::Value::array();
  for (const auto& element : reply) {
    auto source = contracts::read_source(element);
    // One bad element fails the whole discovery; no partial list is returned.
    if (!source)
      return std::unexpected(unreadable());
    out.push_back(to_json(*source));
  }
  return out;
}

std::expected<contracts::PreferencePreview, std::string> preview_preference_source(
    const sidecar::SidecarSupervisor& supervisor, std::string source_id) {
  json::Value body = json::Value::object();
  body["sourceId"] = std::move(source_id);
  http::Limit limit;
  // 100 candidates of 65,536 bytes are 6,553,600 bytes. If each byte became a six-character escape
  // that would be 39,321,600, still below the cap of 67,108,864.
  limit.max_reply_bytes = kPreviewReplyCap;
  auto preview = http::request_json<contracts::PreferencePreview>(
      supervisor, http::Method::post, "/personalization/import/preview", &body,
      contracts::read_preview, limit);
  if (!preview) {
    // Without a deadline an exchange cannot elapse.
    if (auto* text = std::get_if<std::string>(&preview.error()))
      return std::unexpected(std::move(*text));
    return std::unexpected(std::string(loopback::kReconnectingText));
  }
  return contracts::PreferencePreview::validate(std::move(*preview));
}

std::expected<json::Value, std::string> select_preference_file(
    const sidecar::SidecarSupervisor& supervisor, platform::Dialogs& dialogs,
    contracts::PreferenceProvider provider) {
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_file;
  request.filters = {{"Markdown preferences", {"md"}}};
  const platform::DialogAnswer answer = dialogs.show(std::move(request));
  // A cancelled panel is a successful null, not an error. Otherwise only the first path is used.
  if (answer.cancelled || answer.paths.empty())
    return json::Value(nullptr);
  auto path = local_path(answer.paths.front().native());
  if (!path)
    return std::unexpected(std::string(kNotLocalText));
  // A file name may hold arbitrary bytes, but JSON text must be UTF-8, so the path is checked
  // before it enters the body.
  if (!text::is_valid_utf8(*path))
    return std::unexpected(std::string(kUnopenableText));
  json::Value body = json::Value::object();
  body["provider"] = named_enum::to_string(provider);
  body["filePath"] = std::move(*path);
  CALDERMOSS_TRY(
      reply, http::post_sidecar_json(supervisor, "/personalization/import/selected-file", body));
  auto source = contracts::read_source(reply);
  if (!source)
    return std::unexpected(unreadable());
  return to_json(*source);
}

std::expected<json::Value, std::string> close_preference_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string preview_id) {
  json::Value body = json::Value::object();
  body["previewId"] = std::move(preview_id);
  return http::post_sidecar_json(supervisor, "/personalization/import/close", body);
}

}  // namespace caldermoss::personalization::import
