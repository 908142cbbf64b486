#pragma once

// A release catalog turned into a verified release, and the identity of that release as the
// update transaction keeps it. Verification is all in memory and takes no lock; a verified
// release is a value that never changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app_updates/catalog_contracts/catalog_contracts.hpp"
#include "app_updates/error/error.hpp"
#include "json/strict_json.hpp"
#include "runtime_setup/requirements/requirements.hpp"

namespace caldermoss::app_updates::catalog {

using catalog_contracts::AppTarget;
using catalog_contracts::ArtifactRef;
using catalog_contracts::CatalogReference;
using catalog_contracts::CatalogTrust;
using catalog_contracts::Environment;
using catalog_contracts::ReleaseRecord;
using error::UpdateError;
using runtime_setup::requirements::AppRuntimeRequirement;
using runtime_setup::requirements::RequiredRuntime;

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
std::expected<ReleaseBinding, json::ReadError> read_binding(const json::Value& value);

// The newest catalog an environment has accepted; generation 0 lets every catalog pass.
struct CatalogFloor {
  std::uint64_t generation = 0;
  std::string envelope_sha256;
  friend bool operator==(const CatalogFloor&, const CatalogFloor&) = default;
};

json::Value to_json(const CatalogFloor& floor);
std::expected<CatalogFloor, json::ReadError> read_floor(const json::Value& value);

}  // namespace caldermoss::app_updates::catalog
