#pragma once

// The copy service's side of the environment step: the original environment files a copy noted,
// handed out once to the inspection that reads them, and what the import's view may promise of
// them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/source/copy/environment/source_copy_environment.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"

namespace caldermoss::imports::source_copy_originals {

using environment_sources::EnvironmentFileError;
using source_copy_environment::EnvironmentSourceFiles;
using source_copy_manager::NativeCopyImports;

// The originals reopened for this authority's import, source revision and generation. A
// capture is used once, whether its files could be reopened or not; one the authority does not
// match is left for the step it belongs to.
std::expected<EnvironmentSourceFiles, EnvironmentFileError> environment_sources(
    const NativeCopyImports& copies, const environment_private::EnvironmentAuthority& authority);

// What a view may say of the originals of this import's source revision under this generation:
// "present" for 1 to 16 captured files, "limited" for more, "unavailable" otherwise.
environment_view::EnvironmentFileCandidates original_candidates(
    const NativeCopyImports& copies, std::string_view import_ref, std::uint64_t source_revision,
    const std::optional<std::string>& native_generation);

// A view that says originals are present says so only while a capture of this source revision
// and generation is held: "present" for 1 to 16 files, "limited" for more, "unavailable"
// otherwise. Nothing is reopened or used up.
std::expected<void, std::string> project_environment_sources(
    const NativeCopyImports& copies, environment_view::EnvironmentView& view,
    const std::optional<std::string>& native_generation);

}  // namespace caldermoss::imports::source_copy_originals
