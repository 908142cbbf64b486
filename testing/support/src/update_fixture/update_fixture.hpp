#pragma once

// Signed update documents for tests: fixed test keys (their private halves live only here), a
// trust configuration and discovery key ring that hold their public halves, and a release
// catalog and discovery record that pass every rule on a given update host, for tests to change
// one value at a time and sign again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/manifest/signing/manifest_signing.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"

namespace caldermoss::update_fixture {

using runtime::manifest_signing::SigningKey;

inline constexpr std::string_view kCatalogKeyId = "catalog-test-1";
inline constexpr std::string_view kDiscoveryKeyId = "discovery-test-1";
inline constexpr std::string_view kReleaseVersion = "1.4.0";
inline constexpr std::string_view kSourceCommit = "0123456789abcdef0123456789abcdef01234567";
inline constexpr std::string_view kMergeCommit = "89abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::uint64_t kGeneration = 6;
inline constexpr std::string_view kNotes = "# Caldermoss 1.4.0\n\nFaster imports.\n";

SigningKey catalog_key();
SigningKey discovery_key();
// A key no configuration trusts.
SigningKey stranger_key();

// An Ed25519 SubjectPublicKeyInfo PEM of 32 raw key bytes, whatever point they encode.
std::string public_key_pem(std::string_view raw);

// The raw 64-byte signature of `message`.
std::string sign(const SigningKey& key, std::string_view message);
std::string base64(std::string_view bytes);
// Compact, members sorted, one line feed at the end.
std::string canonical(const json::Value& value);
std::string sha256(std::string_view bytes);

// Both environments trust catalog_key() under kCatalogKeyId, with an updater key and services
// of their own.
json::Value trust_configuration();
json::Value services(bool production);
// discovery_key() under kDiscoveryKeyId in both environments.
json::Value discovery_key_ring();

// A release record for kReleaseVersion on `base` with linux and darwin targets.
json::Value release_record(std::string_view base, bool production = true,
                           std::uint64_t issued_at = 1'700'000'000,
                           std::uint64_t expires_at = 1'900'000'000);
// The catalog file: an envelope around the canonical record, signed by `key`.
std::string catalog_file(const json::Value& record, const SigningKey& key = catalog_key(),
                         std::string_view key_id = kCatalogKeyId);
// An envelope around these payload bytes with this signature text, as it stands.
std::string catalog_envelope(std::string_view payload, std::string_view signature_text,
                             std::string_view key_id = kCatalogKeyId);
updates::catalog_contracts::CatalogReference catalog_reference(
    std::string_view base, std::string_view bytes, std::uint64_t generation = kGeneration);
// The updater's minisign key of each environment; the trust configuration holds its public half
// as `updaterPublicKey` (base64 of the key file).
SigningKey updater_key(bool production = true);
std::string updater_public_key(bool production = true);
// A real minisign signature (prehashed) of `bytes`, its trusted comment `version`, in base64.
std::string minisign_signature(std::string_view bytes, std::string_view version,
                               const SigningKey& key = updater_key(true), bool production = true);
// A minisign signature file in base64 whose trusted comment is `version`; it signs nothing.
std::string updater_signature(std::string_view version);

// A discovery record valid from `issued_at` for one day, with a linux entry announcing
// `version` (notes and catalog reference included unless cleared by the test).
json::Value discovery_record(std::string_view base, std::uint64_t issued_at,
                             std::string_view version = kReleaseVersion, bool production = true);
// The discovery document: canonical envelope, signed over the domain line and the payload.
std::string discovery_file(const json::Value& record, const SigningKey& key = discovery_key(),
                           std::string_view key_id = kDiscoveryKeyId);

// The file CALDERMOSS_TEST_UPDATE_CONFIG names: both environments on `base`, the test trust and
// ring unless others are given, and `ca_file` as an extra authority.
void write_override(const std::filesystem::path& path, std::string_view base,
                    const std::filesystem::path& ca_file, const json::Value* trust = nullptr,
                    const json::Value* ring = nullptr);

}  // namespace caldermoss::update_fixture
