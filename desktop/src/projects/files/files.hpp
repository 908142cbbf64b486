#pragma once

// The project's file browser: one folder level, a file's content, a file-name search, opening or
// revealing a file, and office-document previews. The agent service does the file work; here
// each argument is held to fixed rules and the replies pass through.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "projects/arguments/arguments.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::files {

inline constexpr std::string_view kInvalidFileText = "Choose a valid file inside this project.";
inline constexpr std::string_view kInvalidSizeText = "Choose a valid preview size.";
inline constexpr std::string_view kEmptySearchText = "Enter a file name to search for.";

// Nothing, or the refusal: a project id of letters, digits and "-" (1 to 64 bytes) and a relative
// path of at most 1024 bytes with no control character.
std::optional<std::string> checked(std::string_view project_id, std::string_view path);

using Result = std::expected<json::Value, std::string>;
using sidecar::SidecarSupervisor;

Result list_project_files(const SidecarSupervisor& s, std::string project_id,
                          std::optional<std::string> path, std::optional<bool> show_ignored);
Result read_project_file(const SidecarSupervisor& s, std::string project_id, std::string path,
                         std::optional<std::string> expected_revision,
                         std::optional<std::uint64_t> byte_limit);
Result search_project_files(const SidecarSupervisor& s, std::string project_id, std::string query,
                            std::optional<bool> show_ignored);
Result open_project_file(const SidecarSupervisor& s, std::string project_id, std::string path,
                         std::string action);
Result convert_project_office_preview(const SidecarSupervisor& s, std::string project_id,
                                      std::string path, std::string request_id);
Result cancel_project_office_preview(const SidecarSupervisor& s, std::string request_id);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::projects::files
