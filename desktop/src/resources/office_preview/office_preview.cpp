/*
 * Checks identifiers from the page and then posts conversion and cancel requests to the agent
 * service. Both calls validate before building a path, since the ids go into it or the body as
 * given, and a failed check returns one fixed text without sending anything. The request id links
 * the two calls: conversion sends it in the body, cancel names it in the path.
 */
#include "resources/office_preview/office_preview.hpp"

#include <algorithm>

#include "digest/digest.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::resources::office_preview {
namespace {

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kInvalidResourceText));
}

}  // namespace

bool valid_resource_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxResourceIdBytes)
    return false;
  // Explicit ASCII ranges keep the result independent of locale. Since "/", "." and "%" are
  // refused, the id stays a single path segment.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool valid_sha256(std::string_view text) {
  return text.size() == 2 * digest::kSha256Size && digest::is_lower_hex(text);
}

bool valid_request_id(std::string_view text) {
  return text.size() == 36 &&
         std::ranges::all_of(text, [](char c) { return digest::is_hex_digit(c) || c == '-'; });
}

std::expected<json::Value, std::string> convert_resource_office_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string resource_id, std::string request_id,
    std::optional<std::string> expected_sha256) {
  if (!valid_resource_id(resource_id) || !valid_request_id(request_id) ||
      (expected_sha256 && !valid_sha256(*expected_sha256)))
    return invalid();
  // expectedSha256 is set in the body even when the caller gave no digest; the check above applies
  // only to a digest that is present.
  json::Value body = json::Value::object();
  body["expectedSha256"] = wire::or_null(expected_sha256);
  body["requestId"] = std::move(request_id);
  // The checked id needs no escaping.
  return wire::forward(supervisor, wire::Method::post,
                       "/resources/" + resource_id + "/office-preview", &body,
                       wire::kPreviewReplyCap);
}

std::expected<json::Value, std::string> cancel_resource_office_preview(
    const sidecar::SidecarSupervisor& supervisor, std::string request_id) {
  // This check is what lets the id stand unescaped in the path: only hexadecimal digits and
  // hyphens get through.
  if (!valid_request_id(request_id))
    return invalid();
  const json::Value body = json::Value::object();
  return wire::forward(supervisor, wire::Method::post,
                       "/resources/office-previews/" + request_id + "/cancel", &body);
}

}  // namespace caldermoss::resources::office_preview
