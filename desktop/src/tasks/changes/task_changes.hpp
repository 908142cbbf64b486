#pragma once

// Reviewing what a task's agent changed: the changed files of one run, a page at a time or as a
// count, and one changed file at a revision. The agent service decides what is listed, read,
// cut short or withheld; the application checks what the page asks for and passes replies on.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "tasks/worktrees/forwarding/forwarding.hpp"

namespace caldermoss::task_changes {

inline constexpr std::string_view kInvalidChangeText = "Choose a valid change in this task.";

inline constexpr std::uint32_t kDefaultPageSize = 500;
inline constexpr std::uint32_t kMaxPageSize = 1000;

// 1 to 200 bytes of ASCII letters, digits, '-' and '_'.
bool valid_id(std::string_view id);
// 1 to 1024 bytes, no C0 or C1 control character and no DEL.
bool valid_file_path(std::string_view path);
// 1 to 64 ASCII letters, digits and '-'.
bool valid_revision(std::string_view revision);

// The page size asked for: 500 when not given, then within 1 to 1000.
std::uint32_t page_size(std::optional<std::uint32_t> limit);

std::expected<json::Value, std::string> get_task_changes(
    std::string worktree_id, std::string run_id, std::optional<std::uint32_t> offset,
    std::optional<std::uint32_t> limit, std::optional<bool> count_only,
    const sidecar::SidecarSupervisor& supervisor);

std::expected<json::Value, std::string> read_task_change_file(
    std::string worktree_id, std::string run_id, std::string path, std::string revision,
    const sidecar::SidecarSupervisor& supervisor);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::task_changes
