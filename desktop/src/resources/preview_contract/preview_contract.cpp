#include "resources/preview_contract/preview_contract.hpp"

#include <fmt/format.h>

#include "resources/wire/wire.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::resources::preview_contract {

using json::ObjectReader;
using json::ReadError;

std::expected<ContentRedaction, ReadError> read_redaction(const json::Value& value,
                                                          std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ContentRedaction, ReadError> {
        ContentRedaction c;
        CALDERMOSS_TRY_ASSIGN(c.applied, r.boolean("applied"));
        CALDERMOSS_TRY_ASSIGN(c.secrets, r.integer<std::uint32_t>("secrets"));
        CALDERMOSS_TRY_ASSIGN(c.local_paths, r.integer<std::uint32_t>("localPaths"));
        CALDERMOSS_TRY_ASSIGN(c.forvale_settings, r.integer<std::uint32_t>("forvaleSettings"));
        CALDERMOSS_TRY_ASSIGN(c.dropped_partial_tail, r.boolean("droppedPartialTail"));
        return c;
      });
}

std::expected<ResourceFilePreview, ReadError> read_file_preview(const json::Value& value,
                                                                std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceFilePreview, ReadError> {
        ResourceFilePreview p;
        CALDERMOSS_TRY_ASSIGN(p.resource, wire::member(r, "resource", contracts::read_file_record));
        CALDERMOSS_TRY_ASSIGN(p.content, r.string("content"));
        CALDERMOSS_TRY_ASSIGN(p.encoding, r.string("encoding"));
        CALDERMOSS_TRY_ASSIGN(p.truncated, r.boolean("truncated"));
        CALDERMOSS_TRY_ASSIGN(p.byte_limit, r.u64("byteLimit"));
        CALDERMOSS_TRY_ASSIGN(p.read_bytes, r.integer<std::uint32_t>("readBytes"));
        CALDERMOSS_TRY_ASSIGN(p.redaction, wire::member(r, "redaction", read_redaction));
        return p;
      });
}

json::Value to_json(const ContentRedaction& redaction) {
  json::Value out = json::Value::object();
  out["applied"] = redaction.applied;
  out["secrets"] = redaction.secrets;
  out["localPaths"] = redaction.local_paths;
  out["forvaleSettings"] = redaction.forvale_settings;
  out["droppedPartialTail"] = redaction.dropped_partial_tail;
  return out;
}

json::Value to_json(const ResourceFilePreview& preview) {
  json::Value out = json::Value::object();
  out["resource"] = to_json(preview.resource);
  out["content"] = preview.content;
  out["encoding"] = preview.encoding;
  out["truncated"] = preview.truncated;
  out["byteLimit"] = preview.byte_limit;
  out["readBytes"] = preview.read_bytes;
  out["redaction"] = to_json(preview.redaction);
  return out;
}

std::string preview_query(std::optional<std::uint64_t> byte_limit,
                          const std::optional<std::string>& encoding,
                          const std::vector<std::string>& extra) {
  std::vector<std::string> parts;
  if (byte_limit)
    parts.push_back(fmt::format("byteLimit={}", *byte_limit));
  if (encoding)
    parts.push_back("encoding=" + sidecar::loopback_client::encode_component(*encoding));
  parts.insert(parts.end(), extra.begin(), extra.end());
  if (parts.empty())
    return {};
  return fmt::format("?{}", fmt::join(parts, "&"));
}

}  // namespace caldermoss::resources::preview_contract
