#pragma once

// The rules a well-formed manifest must also meet before any of it is trusted. Pure checks on the
// typed record: the first rule that fails decides the code.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::manifest_validation {

using Check = std::expected<void, error::RuntimeSetupError>;

// This build's own runtime target.
inline constexpr std::string_view kTargetOs = "linux";
inline constexpr std::string_view kTargetArch = "x64";

// Every bundle must carry each of these exactly once.
inline constexpr std::string_view kRequiredComponents[] = {
    "artifact-python",       "data-science",   "slides-node",
    "research-node",         "motion-node",    "artifact-renderer-chromium",
    "native-artifact-media", "source-control",
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

Check validate_manifest(const contracts::RuntimeBundleManifest& manifest,
                        std::string_view app_version);

Check validate_component(const contracts::RuntimeComponent& component,
                         std::span<const std::string_view> required);

// RUNTIME_TARGET_MISMATCH unless the bundle is built for this build's target.
Check validate_target(std::string_view os, std::string_view arch);

// RUNTIME_APP_VERSION_INCOMPATIBLE unless minimum <= app version < maximum exclusive.
Check validate_compatibility(std::string_view app_version, std::string_view minimum,
                             std::string_view maximum_exclusive);

// The three numbers before any "-" suffix; each an optional "+" and digits 0-9 within 64 bits.
std::expected<Version, error::RuntimeSetupError> parse_version(std::string_view text);

}  // namespace caldermoss::runtime::manifest_validation
