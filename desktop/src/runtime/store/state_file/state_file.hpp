#pragma once

// The small JSON state files of the runtime store. A write keeps the old file as "<stem>.previous"
// until the new one is in place, so a reader that finds the target missing takes the backup.

#include <expected>
#include <filesystem>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::state_file {

using error::RuntimeSetupError;

// "active.json" -> "active.previous".
std::filesystem::path backup_path(const std::filesystem::path& path);

// Writes `record` indented by two spaces (no trailing line feed) through a flushed temporary file
// in the same directory, moving the old target to its backup first. The directory is not synced:
// callers that need the rename to be durable sync it themselves.
std::expected<void, RuntimeSetupError> atomic_write_json(const std::filesystem::path& path,
                                                         const json::Value& record);

// True for a name atomic_write_json gives its temporary file.
bool temporary_name(std::string_view name);

}  // namespace caldermoss::runtime::state_file
