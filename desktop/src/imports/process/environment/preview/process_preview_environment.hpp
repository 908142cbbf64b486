#pragma once

// Where a preview's own tool chain (npm, pip, poetry, uv, Go, Cargo, rustup, corepack, bun) keeps
// its homes and caches: a private ".caldermoss-preview" directory inside the command's working
// directory, with the project-local tool directories at the head of the search path.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "imports/process/environment/process_environment.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_preview_environment {

using file_access::SourceDirectory;
using process_environment::Environment;
using source_fault::SourceFault;

inline constexpr std::string_view kToolDirectory = ".caldermoss-preview";

// Points every tool location of `environment` below `cwd`/.caldermoss-preview (made as needed,
// owner-only, reused when present), prefixes PATH and sets PREVIEW_TOOLS. `names` are the
// project's variables that accompany the command: none may redirect a tool location.
std::expected<void, SourceFault> configure(const SourceDirectory& root, std::string_view cwd,
                                           Environment& environment,
                                           std::span<const std::string> names);

// The path as text; UnsafePath when it is not UTF-8.
std::expected<std::string, SourceFault> text(const std::filesystem::path& path);

}  // namespace caldermoss::imports::process_preview_environment
