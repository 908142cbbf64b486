#pragma once

// The signing keys that runtime manifests are checked against, built into the application.

#include <string_view>
#include <vector>

namespace caldermoss::runtime::manifest {

inline constexpr std::string_view kReleaseKeyId = "caldermoss-runtime-release-v1";
inline constexpr std::string_view kDevKeyId = "caldermoss-runtime-dev-v1";

// The ring of the runtime release key, the same text in every build.
std::string_view release_key_ring();

// True when this build also trusts the development key (dev and ci builds).
bool trusts_dev_key();

// The rings that bundles offered as releases are checked against, and those of already installed
// runtimes. Both hold the release ring, followed by the development ring where it is trusted.
std::vector<std::string_view> release_key_rings();
std::vector<std::string_view> installed_key_rings();

}  // namespace caldermoss::runtime::manifest
