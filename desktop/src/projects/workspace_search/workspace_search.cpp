#include "projects/workspace_search/workspace_search.hpp"

#include <array>

#include "command_binding/bind.hpp"
#include "projects/records/codec.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"

namespace caldermoss::projects::workspace_search {
namespace {

using json::ObjectReader;
using json::ReadError;
using sidecar::loopback_client::encode_component;

constexpr auto kSkip = json::UnknownMembers::ignore;
constexpr std::array<std::string_view, 9> kItemNames{"entityType",  "entityId",   "projectId",
                                                     "projectName", "title",      "subtitle",
                                                     "snippet",     "modifiedAt", "routeTarget"};
constexpr std::array<std::string_view, 6> kResultNames{
    "projectId", "query", "scope", "results", "total", "incompleteImportEvidence"};

std::expected<WorkspaceSearchResultItem, ReadError> read_item(const json::Value& v,
                                                              std::string_view path) {
  return codec::read_record(
      v, kItemNames, path, kSkip,
      [](ObjectReader& r) -> std::expected<WorkspaceSearchResultItem, ReadError> {
        WorkspaceSearchResultItem i;
        CALDERMOSS_TRY_ASSIGN(i.entity_type,
                              codec::enum_member<WorkspaceSearchEntityType>(r, "entityType"));
        CALDERMOSS_TRY_ASSIGN(i.entity_id, r.string("entityId"));
        CALDERMOSS_TRY_ASSIGN(i.project_id, r.optional_string("projectId"));
        CALDERMOSS_TRY_ASSIGN(i.project_name, r.optional_string("projectName"));
        CALDERMOSS_TRY_ASSIGN(i.title, r.string("title"));
        CALDERMOSS_TRY_ASSIGN(i.subtitle, r.optional_string("subtitle"));
        CALDERMOSS_TRY_ASSIGN(i.snippet, r.string("snippet"));
        CALDERMOSS_TRY_ASSIGN(i.modified_at, r.string("modifiedAt"));
        CALDERMOSS_TRY_ASSIGN(i.route_target, r.string("routeTarget"));
        return i;
      });
}

using command_binding::bind;

constexpr std::array kBindings{
    bind<&search_workspace>("search_workspace", {"query", "scope", "projectId", "limit"}),
};

}  // namespace

std::expected<WorkspaceSearchResult, ReadError> read_search_result(const json::Value& v) {
  return codec::read_record(
      v, kResultNames, {}, kSkip,
      [](ObjectReader& r) -> std::expected<WorkspaceSearchResult, ReadError> {
        WorkspaceSearchResult out;
        CALDERMOSS_TRY_ASSIGN(out.project_id, r.optional_string("projectId"));
        CALDERMOSS_TRY_ASSIGN(out.query, r.string("query"));
        CALDERMOSS_TRY_ASSIGN(out.scope, codec::enum_member<WorkspaceSearchScope>(r, "scope"));
        CALDERMOSS_TRY_ASSIGN(
            out.results, codec::list_member<WorkspaceSearchResultItem>(r, "results", read_item));
        CALDERMOSS_TRY_ASSIGN(out.total, r.integer<std::uint32_t>("total"));
        CALDERMOSS_TRY_ASSIGN(out.incomplete_import_evidence,
                              r.optional_boolean("incompleteImportEvidence"));
        return out;
      });
}

json::Value to_json(const WorkspaceSearchResultItem& i) {
  json::Value out = json::Value::object();
  out["entityType"] = codec::name_of(i.entity_type);
  out["entityId"] = i.entity_id;
  out["projectId"] = codec::or_null(i.project_id);
  out["projectName"] = codec::or_null(i.project_name);
  out["title"] = i.title;
  if (i.subtitle)
    out["subtitle"] = *i.subtitle;
  out["snippet"] = i.snippet;
  out["modifiedAt"] = i.modified_at;
  out["routeTarget"] = i.route_target;
  return out;
}

json::Value to_json(const WorkspaceSearchResult& result) {
  json::Value out = json::Value::object();
  out["projectId"] = codec::or_null(result.project_id);
  out["query"] = result.query;
  out["scope"] = codec::name_of(result.scope);
  json::Value items = json::Value::array();
  for (const auto& item : result.results)
    items.push_back(to_json(item));
  out["results"] = std::move(items);
  out["total"] = result.total;
  if (result.incomplete_import_evidence)
    out["incompleteImportEvidence"] = *result.incomplete_import_evidence;
  return out;
}

std::string workspace_search_path(std::string_view query, std::optional<WorkspaceSearchScope> scope,
                                  const std::optional<std::string>& project_id,
                                  std::optional<std::uint32_t> limit) {
  std::string path = "/workspace/search?query=" + encode_component(query);
  path += "&scope=";
  path += named_enum::to_string(scope.value_or(WorkspaceSearchScope::all_projects));
  if (project_id)
    path += "&projectId=" + encode_component(*project_id);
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
        CALDERMOSS_TRY(result, read_search_result(v));
        return to_json(result);
      });
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::workspace_search
