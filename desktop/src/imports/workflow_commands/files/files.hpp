#pragma once

// The import wizard's pages of reviewed files. The page comes from the review this application
// holds for the import, but only after the agent service confirmed that the user still looks at
// the same source revision of an import that goes on.

#include <expected>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::workflow_commands::files {

inline constexpr std::string_view kInventoryStale = "The file inventory is no longer current.";
inline constexpr std::string_view kInspectAgain = "Inspect the source again.";
inline constexpr std::string_view kPageUnconfirmed = "The file inventory could not be confirmed.";

// {"importRef","sourceRevision","inspectionRef","cursor"}, a null cursor for the first page, to
// {"ok":true,"result":page}; every failure is one text.
std::expected<json::Value, std::string> get_project_import_workflow_files(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_copy_manager::NativeCopyImports& copies);

}  // namespace caldermoss::imports::workflow_commands::files
