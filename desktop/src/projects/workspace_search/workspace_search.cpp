/*
 * Builds the search request, reads the reply into typed records and writes those records back as
 * JSON for the page. search_workspace is the command that chains these steps, and the kItem and
 * kResult tables define both the reading and the writing. A reply that does not fit them becomes
 * an error instead of a partial result.
 */
#include "projects/workspace_search/workspace_search.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "projects/records/form.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::projects::workspace_search {
namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;
using records::kRecordForm;
using sidecar::loopback_client::encode_component;

using Item = WorkspaceSearchResultItem;
// The member names are the wire format and the pointers say where each one lands. The two project
// members are nullable, while "subtitle" may be missing altogether and is then left out again on
// writing.
constexpr auto kItem = record::fields<Item>(
    kRecordForm,
    record::required<record::Enum<WorkspaceSearchEntityType>>("entityType", &Item::entity_type),
    record::required<Text>("entityId", &Item::entity_id),
    record::or_null<Text>("projectId", &Item::project_id),
    record::or_null<Text>("projectName", &Item::project_name),
    record::required<Text>("title", &Item::title),
    record::optional<Text>("subtitle", &Item::subtitle),
    record::required<Text>("snippet", &Item::snippet),
    record::required<Text>("modifiedAt", &Item::modified_at),
    record::required<Text>("routeTarget", &Item::route_target));

using Result = WorkspaceSearchResult;
// Builds on kItem, so that table has to come first. One bad entry in "results" refuses the whole
// reply.
constexpr auto kResult = record::fields<Result>(
    kRecordForm, record::or_null<Text>("projectId", &Result::project_id),
    record::required<Text>("query", &Result::query),
    record::required<record::Enum<WorkspaceSearchScope>>("scope", &Result::scope),
    record::required<record::List<record::Of<kItem>>>("results", &Result::results),
    record::required<record::Int<std::uint32_t>>("total", &Result::total),
    record::optional<record::Bool>("incompleteImportEvidence",
                                   &Result::incomplete_import_evidence));

using command_binding::bind;

// The argument names stand in the order of the command's parameters after the supervisor; a
// reordered parameter needs the same change here.
constexpr std::array kBindings{
    bind<&search_workspace>("search_workspace", {"query", "scope", "projectId", "limit"}),
};

}  // namespace

std::expected<WorkspaceSearchResult, ReadError> read_search_result(const json::Value& v) {
  return record::read(kResult, v);
}

json::Value to_json(const WorkspaceSearchResultItem& item) {
  return record::write(kItem, item);
}

json::Value to_json(const WorkspaceSearchResult& result) {
  return record::write(kResult, result);
}

// Query "a" with no scope, no project and limit 5 gives
// "/workspace/search?query=a&scope=all_projects&limit=5".
std::string workspace_search_path(std::string_view query, std::optional<WorkspaceSearchScope> scope,
                                  const std::optional<std::string>& project_id,
                                  std::optional<std::uint32_t> limit) {
  // The query and project id are free text and must be encoded, or an "&" in them would begin
  // another parameter. The scope comes from a fixed name table and the limit is digits, so both go
  // in directly.
  std::string path = "/workspace/search?query=" + encode_component(query);
  path += "&scope=";
  path += named_enum::to_string(scope.value_or(WorkspaceSearchScope::all_projects));
  if (project_id)
    path += "&projectId=" + encode_component(*project_id);
  // Tests for presence, not for a nonzero value: a limit of 0 is sent as "&limit=0".
  if (limit)
    path += "&limit=" + std::to_string(*limit);
  return path;
}

std::expected<json::Value, std::string> search_workspace(const sidecar::SidecarSupervisor& s,
                                                         std::string query,
                                                         std::optional<WorkspaceSearchScope> scope,
                                                         std::optional<std::string> project_id,
                                                         std::optional<std::uint32_t> limit) {
  return requests::exchange<json::Value>(
      s, requests::Method::get, workspace_search_path(query, scope, project_id, limit), nullptr,
      [](const json::Value& v) -> std::expected<json::Value, ReadError> {
        // Going through the typed record, rather than returning v, is what drops members the
        // tables do not name.
        CALDERMOSS_TRY(result, read_search_result(v));
        return to_json(result);
      });
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::workspace_search
