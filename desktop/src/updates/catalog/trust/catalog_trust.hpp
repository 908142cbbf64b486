#pragma once

// What this build trusts for updates. Nothing downloaded is believed unless it verifies against
// material built in here: per environment the update-download host, the keys that sign release
// catalogs, the updater's public key and the identities of the outside services, and beside
// them the key ring of the discovery record. Dev and ci builds also read a test override from
// the file CALDERMOSS_TEST_UPDATE_CONFIG names; release builds compile that reading out:
//
//   {"stagingBase": "https://127.0.0.1:4431", "productionBase": "https://127.0.0.1:4431",
//    "trustConfiguration": "<JSON text>", "discoveryKeyRing": "<JSON text>",
//    "caFile": "/tmp/authority.pem"}
//
// Every member is optional. Nothing is cached: each caller reads the texts when it needs them.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"

namespace caldermoss::updates::catalog_trust {

using catalog_contracts::CatalogKey;
using catalog_contracts::CatalogTrust;
using catalog_contracts::Environment;
using catalog_contracts::EnvironmentTrust;
using error::UpdateError;

inline constexpr std::string_view kOverrideVariable = "CALDERMOSS_TEST_UPDATE_CONFIG";
inline constexpr std::size_t kMaxConfigurationBytes = 65536;

// A raw Ed25519 public key.
using VerifyingKey = std::array<unsigned char, 32>;

struct BuiltIn {
  std::string staging_base;
  std::string production_base;
  std::string trust_configuration;
  std::string discovery_key_ring;
  std::optional<std::filesystem::path> extra_ca_file;

  const std::string& base(bool production) const {
    return production ? production_base : staging_base;
  }
};

// The values compiled in.
BuiltIn built_in();
// Whether this build reads the test override at all.
bool reads_test_override();
// `base` with an override file's members laid over it.
std::expected<BuiltIn, std::string> with_override(BuiltIn base, std::string_view text);
// built_in(), or in a build that reads it the override the variable names (an unreadable one is
// reported on stderr and ignored).
BuiltIn current();

// The trust of one environment, after both environments of the configuration passed every
// rule: a fault in the one not in use disables updates in the other too.
std::expected<CatalogTrust, UpdateError> configured(bool production);
std::expected<CatalogTrust, UpdateError> from_text(std::string_view configuration,
                                                   const BuiltIn& built_in, bool production);

// The catalog key of that id (the first in document order). No keys at all:
// "UPDATE_UNAVAILABLE"; none of that id: "UPDATE_SIGNATURE_INVALID"; one whose text does not
// decode: "UPDATE_TRUST_INVALID".
std::expected<VerifyingKey, UpdateError> key(const CatalogTrust& trust, std::string_view key_id);

// The raw key of an Ed25519 SubjectPublicKeyInfo PEM text. The point is not judged here: a key
// that can sign nothing fails every verification instead.
std::optional<VerifyingKey> decode_public_key(std::string_view pem);
// Strict Ed25519: a canonical S, an R and a key that decode and are not of small order, and the
// cofactorless equation.
bool verify(const VerifyingKey& key, std::string_view message, std::string_view signature);

// How the update host is reached: the override's extra authority, if any.
outside_http::Settings http_settings();

}  // namespace caldermoss::updates::catalog_trust
