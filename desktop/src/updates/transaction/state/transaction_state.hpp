#pragma once

// The one durable record of an application update, "app-updates/transaction.json": the release
// being installed, the catalog it was verified from, the runtime that goes with it, how far the
// update has come and how it ended. The record is only ever read and written through the
// transaction store, which validates it on every read and before every write.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "runtime/update/transaction/runtime_records.hpp"
#include "runtime/update/version/update_runtime.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/transaction/predecessor/transaction_predecessor.hpp"

namespace caldermoss::updates::transaction_state {

using catalog::ReleaseBinding;
using catalog_contracts::CatalogReference;
using catalog_contracts::Environment;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using runtime::update_runtime::RuntimeActivation;
using runtime::update_runtime::RuntimeCandidate;
using runtime::update_transaction::OwnerSettlement;
using runtime::update_transaction::TransactionStage;
using transaction_predecessor::EnvironmentOrigins;
using transaction_predecessor::Predecessor;

struct TransactionRecord {
  std::uint8_t schema_version = 1;
  std::string id;
  std::uint64_t revision = 1;
  ReleaseBinding binding;
  CatalogReference reference;
  std::optional<Predecessor> predecessor;
  // A predecessor kept on after activation, in place of `predecessor`.
  std::optional<Predecessor> retained_transport;
  TransactionStage stage = TransactionStage::staging;
  std::optional<RuntimeCandidate> candidate;
  bool downloaded_repair = false;
  std::optional<RuntimeActivation> activation;
  std::optional<OwnerSettlement> settlement;
  std::optional<bool> retired;              // set with stage healthy
  std::optional<std::string> failure_code;  // an update error code

  // Every rule of the record, in a fixed order: the first broken one decides. A predecessor that
  // fails gives its own code, everything else UPDATE_TRANSACTION_INVALID.
  std::expected<void, UpdateError> validate(const EnvironmentOrigins& origins) const;

  // The runtime requirement of the application this transaction installs.
  AppRuntimeRequirement requirement() const;
  // Activated, and the installed application is exactly the one it installed.
  bool activated_installation(const std::optional<AppRuntimeRequirement>& installed) const;
  // Whether a download in `environment` may replace this record; UPDATE_REQUIREMENT_MISMATCH
  // when it may not.
  std::expected<void, UpdateError> check_download_environment(
      Environment environment, const std::optional<AppRuntimeRequirement>& installed) const;

  friend bool operator==(const TransactionRecord&, const TransactionRecord&) = default;
};

// What this build is: its packaged runtime requirement (or none) and its version.
struct BuiltIn {
  std::expected<std::optional<AppRuntimeRequirement>, UpdateError> requirement;
  std::string app_version;
  static BuiltIn current();
};

// check_download_environment with the build's identity given.
std::expected<void, UpdateError> check_download_environment(
    const TransactionRecord& record, Environment environment,
    const std::optional<AppRuntimeRequirement>& installed, const BuiltIn& built_in);

// Exactly one of the update error codes, byte for byte.
bool valid_failure(std::string_view text);

// "version-buildId" of a requirement's runtime.
std::string runtime_key(const AppRuntimeRequirement& requirement);

// Compact in the record's member order; "retainedTransport" only when present and
// "downloadedRepair" only when true.
json::Value to_json(const TransactionRecord& record);
// Every member but those two is required (null where it may be); no other member is taken.
std::expected<TransactionRecord, json::ReadError> read_record(const json::Value& value);

}  // namespace caldermoss::updates::transaction_state
