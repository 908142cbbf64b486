/*
 * Maps a metadata issue between JSON and its struct through a single field table used in both
 * directions.
 */
#include "resources/metadata_issue_contracts/metadata_issue_contracts.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::resources::metadata_issue_contracts {
namespace {

namespace record = json::record;
using I = ResourceMetadataIssue;
// The wire names of code and field come from the header's name tables, which follow enumerator
// order, so a new enumerator needs its name at the same position there.
constexpr auto kMetadataIssue = record::fields<I>(
    wire::kForm, record::required<record::Enum<ResourceMetadataIssueCode>>("code", &I::code),
    record::required<record::Enum<ResourceMetadataIssueField>>("field", &I::field),
    record::required<record::Text>("message", &I::message));

}  // namespace

std::expected<ResourceMetadataIssue, json::ReadError> read_metadata_issue(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read<kMetadataIssue>(value, path);
}

json::Value to_json(const ResourceMetadataIssue& issue) {
  return record::write(kMetadataIssue, issue);
}

}  // namespace caldermoss::resources::metadata_issue_contracts
