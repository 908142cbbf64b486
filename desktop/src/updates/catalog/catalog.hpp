#pragma once

// A release catalog turned into a verified release, and the identity of that release as the
// update transaction keeps it. Verification is all in memory and takes no lock; a verified
// release is a value that never changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"

namespace caldermoss::updates::catalog {

using catalog_contracts::AppTarget;
using catalog_contracts::ArtifactRef;
using catalog_contracts::CatalogReference;
using catalog_contracts::CatalogTrust;
using catalog_contracts::Environment;
using catalog_contracts::ReleaseRecord;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using runtime::requirements::RequiredRuntime;

inline constexpr std::size_t kMaxCatalogBytes = 1048576;
inline constexpr std::size_t kMaxPayloadBytes = 524288;

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string digest(std::string_view bytes);
// Whole seconds since the Unix epoch; "UPDATE_EXPIRED" for a clock before it.
std::expected<std::uint64_t, UpdateError> unix_now();
std::expected<std::uint64_t, UpdateError> unix_seconds(std::chrono::system_clock::time_point now);

// What a verified release is known by. Two bindings with the same package may differ in the
// catalog that published them.
struct ReleaseBinding {
  Environment environment = Environment::staging;
  std::string channel;
  std::uint64_t generation = 0;
  std::string catalog_sha256;
  std::string app_version;
  std::string source_commit;
  AppTarget app_target = catalog_contracts::kRunningTarget;
  std::string updater_sha256;
  RequiredRuntime runtime;

  // Everything but the generation and the catalog digest: the same build published again.
  static bool same_package(const ReleaseBinding& a, const ReleaseBinding& b);
  friend bool operator==(const ReleaseBinding&, const ReleaseBinding&) = default;
};

// Members in declaration order. Reading takes every member and refuses any other.
json::Value to_json(const ReleaseBinding& binding);
// `path` places the record in a larger document for error paths.
std::expected<ReleaseBinding, json::ReadError> read_binding(const json::Value& value,
                                                            std::string_view path = {});

// The newest catalog an environment has accepted; generation 0 lets every catalog pass.
struct CatalogFloor {
  std::uint64_t generation = 0;
  std::string envelope_sha256;
  friend bool operator==(const CatalogFloor&, const CatalogFloor&) = default;
};

json::Value to_json(const CatalogFloor& floor);
std::expected<CatalogFloor, json::ReadError> read_floor(const json::Value& value,
                                                        std::string_view path = {});

// The files of the running target that an update downloads.
enum class ArtifactKind : std::uint8_t { updater, runtime_manifest, runtime_archive };

// A catalog that passed every check, for the target it was verified for. The release always has
// an entry for that target.
class VerifiedRelease {
 public:
  const ReleaseRecord& release() const { return release_; }
  const std::string& catalog_sha256() const { return catalog_sha256_; }
  // The catalog file exactly as received, to be stored and verified again later.
  const std::string& catalog_bytes() const { return catalog_bytes_; }
  AppTarget app_target() const { return app_target_; }

  ReleaseBinding binding() const;
  RequiredRuntime required_runtime() const;
  AppRuntimeRequirement app_requirement() const;
  const std::string& updater_signature() const;
  ArtifactRef artifact(ArtifactKind kind) const;
  // Whether `now` lies in [issuedAt, expiresAt).
  bool valid_at(std::uint64_t now) const;

 private:
  friend std::expected<VerifiedRelease, UpdateError> verify_catalog_authenticity(
      std::string_view, const CatalogReference&, const CatalogTrust&, AppTarget);
  VerifiedRelease(ReleaseRecord release, std::string catalog_sha256, std::string catalog_bytes,
                  AppTarget app_target);
  const catalog_contracts::TargetRecord& target() const;

  ReleaseRecord release_;
  std::string catalog_sha256_;
  std::string catalog_bytes_;
  AppTarget app_target_;
};

// What a full verification checks the catalog against besides its trust.
struct VerificationContext {
  CatalogReference reference;
  CatalogTrust trust;
  CatalogFloor floor;
  std::string running_version;
  std::uint64_t now = 0;
  AppTarget app_target = catalog_contracts::kRunningTarget;
};

// Signature, canonical form and every rule of the release record; neither the clock nor the
// running version nor any floor, so a catalog that was authentic once stays so for re-checks.
std::expected<VerifiedRelease, UpdateError> verify_catalog_authenticity(
    std::string_view bytes, const CatalogReference& reference, const CatalogTrust& trust,
    AppTarget app_target);
// Authenticity, then the validity window, no release older than the running one, and the floor.
std::expected<VerifiedRelease, UpdateError> verify_catalog(std::string_view bytes,
                                                           const VerificationContext& context);

}  // namespace caldermoss::updates::catalog
