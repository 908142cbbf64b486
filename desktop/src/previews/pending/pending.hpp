/*
 * Declares a project's preview stack as typed data: saved preview records, proposed changes and a
 * summary, with functions that carry them to and from JSON. The two small enums supply their wire
 * names through enum_names overloads, which lets generic code find the names from the type. Each
 * read function returns either a whole value or a ReadError, so a caller checks the result before
 * using it.
 */
#pragma once

// A project's previews as one stack: every preview's record, the changes that tasks propose and
// the agent service's counts. Read and written by the same rules as the preview records.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "previews/types/types.hpp"

namespace caldermoss::previews::pending {

enum class ProjectPreviewChangeType : std::uint8_t { create, update };
// The names stand in enumerator order and the template argument is the last enumerator, so a value
// added at the end touches the enum, the list and that argument.
inline constexpr auto kChangeTypeNames =
    named_enum::name_table<ProjectPreviewChangeType::update>({"create", "update"});
constexpr const auto& enum_names(ProjectPreviewChangeType) {
  return kChangeTypeNames;
}

enum class ProjectPreviewPendingState : std::uint8_t {
  preparing,
  awaiting_review,
  adding_to_project,
  needs_attention
};
inline constexpr auto kPendingStateNames =
    named_enum::name_table<ProjectPreviewPendingState::needs_attention>(
        {"preparing", "awaiting_review", "adding_to_project", "needs_attention"});
constexpr const auto& enum_names(ProjectPreviewPendingState) {
  return kPendingStateNames;
}

struct ProjectPreviewPendingChange {
  std::string proposal_id;
  std::string task_id;
  std::string task_title;
  // Empty when the change names no existing preview; the other ids here are plain strings.
  std::optional<std::string> target_preview_id;
  std::string slug;
  std::string display_name;
  types::ProjectPreviewKind kind = types::ProjectPreviewKind::web;
  // Held apart from kind, so the struct itself does not tie a phone spec to one kind.
  std::optional<types::ProjectPhonePreviewSpec> phone;
  ProjectPreviewChangeType change_type = ProjectPreviewChangeType::create;
  ProjectPreviewPendingState pending_state = ProjectPreviewPendingState::preparing;
  std::string created_at;
  std::string updated_at;
};

struct ProjectPreviewStackRecord {
  std::string project_id;
  std::vector<types::ProjectPreviewRecord> previews;
  std::vector<ProjectPreviewPendingChange> pending_changes;
  types::ProjectPreviewStackSummary summary;
};

std::expected<ProjectPreviewPendingChange, json::ReadError> read_pending_change(
    const json::Value& v, std::string_view path = {});
std::expected<ProjectPreviewStackRecord, json::ReadError> read_stack_record(
    const json::Value& v, std::string_view path = {});

json::Value to_json(const ProjectPreviewPendingChange& change);
json::Value to_json(const ProjectPreviewStackRecord& stack);

}  // namespace caldermoss::previews::pending
