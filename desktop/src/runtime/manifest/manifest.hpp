#pragma once

// A runtime manifest file turned into a trusted record: opened without following a final link,
// size-capped, read strictly, checked against the manifest rules and then against the signature
// of a built-in key. Only a VerifiedManifest is handed on.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"
#include "runtime/manifest/key_ring.hpp"
#include "runtime/manifest/paths/paths.hpp"

namespace caldermoss::runtime::manifest {

using error::RuntimeSetupError;
using paths::confined_path;
using paths::symlink_target_is_confined;

// The manifest's name at the root of an installed runtime tree.
inline constexpr std::string_view kManifestFileName = ".caldermoss-runtime-manifest.json";

struct VerifiedManifest {
  contracts::RuntimeBundleManifest manifest;
  std::string sha256;  // lower-case hex of the file's bytes as read
  std::string bytes;   // the file's bytes as read, for callers that copy the manifest
};

// Reads, checks and verifies the manifest at `path` for an application of `app_version`. The
// release flag picks the release key rings, otherwise those of installed runtimes.
std::expected<VerifiedManifest, RuntimeSetupError> read_manifest(const std::filesystem::path& path,
                                                                 std::string_view app_version,
                                                                 bool release);
std::expected<VerifiedManifest, RuntimeSetupError> read_release_manifest_file(
    const std::filesystem::path& path, std::string_view app_version);
std::expected<VerifiedManifest, RuntimeSetupError> read_verified_manifest_file(
    const std::filesystem::path& path, std::string_view app_version);

// The bytes a manifest's signature covers: the document with an empty signature value, written
// canonically (members sorted by bytes, no whitespace) and ended by a line feed. Formatting of
// the file therefore never matters, only its values.
std::expected<std::string, RuntimeSetupError> signed_message(const json::Value& document);

// Checks the signature of `manifest`, parsed from `document`, with the first key of `key_rings`
// (in order) whose id is the manifest's key id.
std::expected<void, RuntimeSetupError> verify_manifest_signature_with_key_rings(
    const contracts::RuntimeBundleManifest& manifest, const json::Value& document,
    std::span<const std::string_view> key_rings);

// Checks `value`, the base64 signature of a signed document, over the document's signed message
// with an Ed25519 key in SubjectPublicKeyInfo PEM form. Signed records other than runtime
// manifests use it too.
std::expected<void, RuntimeSetupError> verify_document_signature(const json::Value& document,
                                                                 std::string_view value,
                                                                 std::string_view public_key_pem);

// SHA-256 of a whole file (a link is followed) as 64 lower-case hex digits.
std::expected<std::string, RuntimeSetupError> sha256_file(const std::filesystem::path& path);

}  // namespace caldermoss::runtime::manifest
