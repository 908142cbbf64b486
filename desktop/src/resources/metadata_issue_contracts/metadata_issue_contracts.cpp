#include "resources/metadata_issue_contracts/metadata_issue_contracts.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::metadata_issue_contracts {

std::expected<ResourceMetadataIssue, json::ReadError> read_metadata_issue(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](json::ObjectReader& r) -> std::expected<ResourceMetadataIssue, json::ReadError> {
        ResourceMetadataIssue issue;
        CALDERMOSS_TRY_ASSIGN(issue.code, wire::enum_member<ResourceMetadataIssueCode>(r, "code"));
        CALDERMOSS_TRY_ASSIGN(issue.field,
                              wire::enum_member<ResourceMetadataIssueField>(r, "field"));
        CALDERMOSS_TRY_ASSIGN(issue.message, r.string("message"));
        return issue;
      });
}

json::Value to_json(const ResourceMetadataIssue& issue) {
  json::Value out = json::Value::object();
  out["code"] = wire::name_of(issue.code);
  out["field"] = wire::name_of(issue.field);
  out["message"] = issue.message;
  return out;
}

}  // namespace caldermoss::resources::metadata_issue_contracts
