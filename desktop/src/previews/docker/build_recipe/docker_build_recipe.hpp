#pragma once

// Copies a built service's Dockerfile (or the generated recipe the configuration carries) into
// the job's payload directory, with an ignore file next to it: the project's own rules for that
// Dockerfile followed by fixed exclusions of secret-bearing and tool files. The build reads both
// from there, never from the checkout.

#include <cstdint>
#include <expected>
#include <string_view>

#include "file_access/directory.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_build_recipe {

using docker_types::DockerBuild;
using file_access::SourceDirectory;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::uint64_t kReadLimit = 262144;
inline constexpr std::string_view kIgnoreSuffix = ".dockerignore";

// Appended to every recipe's ignore rules; the leading line feed ends a last rule that lacks one.
inline constexpr std::string_view kBuildExclusions =
    "\n**/.git\n**/.caldermoss-preview\n**/.env*\n**/.ssh\n**/.aws\n**/.codex\n**/.docker\n"
    "**/.npmrc\n**/.pypirc\n**/*.pem\n**/*.p12\n**/*.pfx\n**/*.key\n";

// Writes `recipe_name` and `recipe_name` + ".dockerignore" as new files in `payload`. Files
// written before a failure stay.
std::expected<void, SourceFault> capture(const DockerBuild& build, const SourceDirectory& context,
                                         const SourceDirectory& payload,
                                         std::string_view recipe_name,
                                         const InspectionControl& control);

}  // namespace caldermoss::previews::docker_build_recipe
