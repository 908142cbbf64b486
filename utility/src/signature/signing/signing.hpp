#pragma once

// Signing an installation: used by the build and by tests, never by the utility itself.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "runtime/manifest/signing/manifest_signing.hpp"

namespace caldermoss::utility::signature::signing {

// Writes the signer file and then the manifest of `files` (the signer file is added to them),
// replacing earlier ones.
std::expected<void, std::string> sign_installation(
    const std::filesystem::path& installation, std::span<const std::string> files,
    std::string_view identifier, std::string_view team, std::string_view key_id,
    const runtime::manifest_signing::SigningKey& key);

}  // namespace caldermoss::utility::signature::signing
