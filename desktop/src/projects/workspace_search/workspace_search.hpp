/*
 * Declares the search command together with its records and the steps it is built from, each
 * callable by itself. The enum_names overloads tie the two enums to the texts used in the request
 * path and in the reply. Optional fields keep an absent value apart from an empty or zero one, and
 * that difference survives from reading to writing.
 */
#pragma once

// The workspace-wide search over projects, tasks, resources and notes. The reply is read into its
// records, so members the agent service adds never reach the page.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "projects/arguments/arguments.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::workspace_search {

// Travels both ways: as the "scope" parameter of the request and as a member of the reply.
enum class WorkspaceSearchScope : std::uint8_t {
  all_projects,
  this_project,
  conversation_references
};
// Names match enumerators by position, so the two lists must keep the same order. A scope added at
// the end also has to replace the template argument, which names the last enumerator.
inline constexpr auto kScopeNames =
    named_enum::name_table<WorkspaceSearchScope::conversation_references>(
        {"all_projects", "this_project", "conversation_references"});
constexpr const auto& enum_names(WorkspaceSearchScope) {
  return kScopeNames;
}

// Has its own name table below, under the same rule of order; a reply with an entity type outside
// these four is refused.
enum class WorkspaceSearchEntityType : std::uint8_t { project, task, resource, note };
inline constexpr auto kEntityTypeNames = named_enum::name_table<WorkspaceSearchEntityType::note>(
    {"project", "task", "resource", "note"});
constexpr const auto& enum_names(WorkspaceSearchEntityType) {
  return kEntityTypeNames;
}

struct WorkspaceSearchResultItem {
  WorkspaceSearchEntityType entity_type = WorkspaceSearchEntityType::project;
  std::string entity_id;
  // Empty is written out as null, so the member stays present, unlike subtitle.
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string title;
  std::optional<std::string> subtitle;  // left out when absent
  std::string snippet;
  // Kept as the text received; it is neither parsed nor checked as a time here.
  std::string modified_at;
  std::string route_target;
};

struct WorkspaceSearchResult {
  std::optional<std::string> project_id;
  std::string query;
  WorkspaceSearchScope scope = WorkspaceSearchScope::all_projects;
  std::vector<WorkspaceSearchResultItem> results;
  // Taken from the reply as it is and not compared with results.size(), so code must not use it as
  // an index bound for results.
  std::uint32_t total = 0;
  // Three states: true, false and not stated. Testing only whether it is set would take false for
  // true.
  std::optional<bool> incomplete_import_evidence;  // left out when absent
};

std::expected<WorkspaceSearchResult, json::ReadError> read_search_result(const json::Value& v);
json::Value to_json(const WorkspaceSearchResultItem& item);
json::Value to_json(const WorkspaceSearchResult& result);

// An empty scope is sent as all_projects; an empty project id or limit leaves its parameter out.
std::string workspace_search_path(std::string_view query, std::optional<WorkspaceSearchScope> scope,
                                  const std::optional<std::string>& project_id,
                                  std::optional<std::uint32_t> limit);

std::expected<json::Value, std::string> search_workspace(const sidecar::SidecarSupervisor& s,
                                                         std::string query,
                                                         std::optional<WorkspaceSearchScope> scope,
                                                         std::optional<std::string> project_id,
                                                         std::optional<std::uint32_t> limit);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::workspace_search
