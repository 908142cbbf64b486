#include "resources/contracts/library.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::contracts {

using json::ObjectReader;
using json::ReadError;

std::expected<ResourceDeleteResult, ReadError> read_delete_result(const json::Value& value,
                                                                  std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ResourceDeleteResult, ReadError> {
                             ResourceDeleteResult d;
                             CALDERMOSS_TRY_ASSIGN(d.resource_id, r.string("resourceId"));
                             CALDERMOSS_TRY_ASSIGN(d.deleted, r.boolean("deleted"));
                             CALDERMOSS_TRY_ASSIGN(d.file_deleted, r.boolean("fileDeleted"));
                             CALDERMOSS_TRY_ASSIGN(d.tombstoned, r.boolean("tombstoned"));
                             CALDERMOSS_TRY_ASSIGN(d.message, r.string("message"));
                             return d;
                           });
}

std::expected<ResourceOpenResult, ReadError> read_open_result(const json::Value& value,
                                                              std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ResourceOpenResult, ReadError> {
                             ResourceOpenResult o;
                             CALDERMOSS_TRY_ASSIGN(o.opened, r.boolean("opened"));
                             CALDERMOSS_TRY_ASSIGN(o.resource_id, r.string("resourceId"));
                             CALDERMOSS_TRY_ASSIGN(o.file_name, r.string("fileName"));
                             return o;
                           });
}

std::expected<ResourceRevealResult, ReadError> read_reveal_result(const json::Value& value,
                                                                  std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ResourceRevealResult, ReadError> {
                             ResourceRevealResult o;
                             CALDERMOSS_TRY_ASSIGN(o.revealed, r.boolean("revealed"));
                             CALDERMOSS_TRY_ASSIGN(o.resource_id, r.string("resourceId"));
                             CALDERMOSS_TRY_ASSIGN(o.file_name, r.string("fileName"));
                             return o;
                           });
}

json::Value to_json(const ResourceDeleteResult& result) {
  json::Value out = json::Value::object();
  out["resourceId"] = result.resource_id;
  out["deleted"] = result.deleted;
  out["fileDeleted"] = result.file_deleted;
  out["tombstoned"] = result.tombstoned;
  out["message"] = result.message;
  return out;
}

json::Value to_json(const ResourceOpenResult& result) {
  json::Value out = json::Value::object();
  out["opened"] = result.opened;
  out["resourceId"] = result.resource_id;
  out["fileName"] = result.file_name;
  return out;
}

json::Value to_json(const ResourceRevealResult& result) {
  json::Value out = json::Value::object();
  out["revealed"] = result.revealed;
  out["resourceId"] = result.resource_id;
  out["fileName"] = result.file_name;
  return out;
}

}  // namespace caldermoss::resources::contracts
