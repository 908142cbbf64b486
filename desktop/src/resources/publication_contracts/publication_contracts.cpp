#include "resources/publication_contracts/publication_contracts.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::publication_contracts {

std::expected<ResourcePublication, json::ReadError> read_publication(const json::Value& value,
                                                                     std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](json::ObjectReader& r) -> std::expected<ResourcePublication, json::ReadError> {
        ResourcePublication p;
        CALDERMOSS_TRY_ASSIGN(p.status, wire::enum_member<ResourcePublicationStatus>(r, "status"));
        CALDERMOSS_TRY_ASSIGN(p.relative_path, r.optional_string("relativePath"));
        CALDERMOSS_TRY_ASSIGN(p.failure_reason, r.optional_string("failureReason"));
        CALDERMOSS_TRY_ASSIGN(p.published_at, r.optional_string("publishedAt"));
        CALDERMOSS_TRY_ASSIGN(p.retryable, r.boolean("retryable"));
        return p;
      });
}

std::expected<ResourcePublicationRevealResult, json::ReadError> read_reveal_result(
    const json::Value& value, std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](json::ObjectReader& r) -> std::expected<ResourcePublicationRevealResult, json::ReadError> {
        ResourcePublicationRevealResult result;
        CALDERMOSS_TRY_ASSIGN(result.revealed, r.boolean("revealed"));
        CALDERMOSS_TRY_ASSIGN(result.resource_id, r.string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(result.file_name, r.string("fileName"));
        CALDERMOSS_TRY_ASSIGN(result.relative_path, r.string("relativePath"));
        return result;
      });
}

json::Value to_json(const ResourcePublication& publication) {
  json::Value out = json::Value::object();
  out["status"] = wire::name_of(publication.status);
  out["relativePath"] = wire::or_null(publication.relative_path);
  out["failureReason"] = wire::or_null(publication.failure_reason);
  out["publishedAt"] = wire::or_null(publication.published_at);
  out["retryable"] = publication.retryable;
  return out;
}

json::Value to_json(const ResourcePublicationRevealResult& result) {
  json::Value out = json::Value::object();
  out["revealed"] = result.revealed;
  out["resourceId"] = result.resource_id;
  out["fileName"] = result.file_name;
  out["relativePath"] = result.relative_path;
  return out;
}

}  // namespace caldermoss::resources::publication_contracts
