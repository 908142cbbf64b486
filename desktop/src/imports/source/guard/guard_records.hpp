#pragma once

// The records of guarded launches: who a guard directory belongs to, how it was settled, and the
// launch claims of jobs. Each is compact JSON written once; readers refuse unknown, repeated and
// missing members. Value rules (identifiers, ranges) are checked by `valid()` and by the guard
// operations, not by the readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::imports::source_guard {

inline constexpr std::uint64_t kMaxBindingNumber = 9007199254740991;  // 2^53 - 1

struct NativeProcessGrant {
  std::string nonce;
  std::string markerRef;

  bool operator==(const NativeProcessGrant&) const = default;
  bool valid() const;
  static std::expected<NativeProcessGrant, json::ReadError> from_json(const json::Value& value,
                                                                      std::string_view path = {});
  json::Value to_json() const;
};

struct GuardBinding {
  std::string jobRef;
  std::string importRef;
  std::uint64_t sourceRevision = 0;
  std::string attemptId;
  std::string effectOperationId;
  std::uint64_t effectRevision = 0;
  std::string nativeGeneration;
  std::string sidecarGeneration;
  std::uint64_t fence = 0;
  NativeProcessGrant processGrant;

  bool operator==(const GuardBinding&) const = default;
  bool valid() const;
  static std::expected<GuardBinding, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  json::Value to_json() const;
  // A bare binding also stands as a record file of its own.
  static std::expected<GuardBinding, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// The runtime files pinned for a job, kept whole: exactly the ten members below, each value as
// it was recorded. The guard layer only stores, copies and compares it.
struct NativeImportRuntime {
  static constexpr std::string_view kMembers[] = {
      "root", "git",       "gh",           "gitExec",  "helpers",
      "ca",   "libraries", "libraryPaths", "binaries", "binaryPaths"};
  std::string text;  // compact JSON, members in the order above

  bool operator==(const NativeImportRuntime&) const = default;
  static std::expected<NativeImportRuntime, json::ReadError> from_json(const json::Value& value,
                                                                       std::string_view path = {});
  static std::expected<NativeImportRuntime, json::ReadError> read(std::string_view text);
  std::expected<json::Value, json::ReadError> to_json() const;
};

// [device, inode] of a directory as the private-directory check reports them.
struct DirectoryPair {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryPair&) const = default;
};

struct GuardIntent {
  GuardBinding binding;
  NativeImportRuntime runtime;

  static std::expected<GuardIntent, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

struct PayloadOwner {
  GuardBinding binding;
  DirectoryPair identity;
  // The guard directory the identities were taken in. Absent in records of earlier versions.
  std::optional<DirectoryPair> folder;

  static std::expected<PayloadOwner, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

struct BootOwner {
  GuardBinding binding;
  std::string boot_id;

  static std::expected<BootOwner, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

enum class GuardSettlementScope { owned_process_group_v1 };

struct GuardSettlement {
  std::optional<GuardSettlementScope> scope;
  std::string settlementRef;
  GuardBinding binding;
  bool shutdownConfirmed = false;
  bool cleanupConfirmed = false;
  std::optional<DirectoryPair> markerIdentity;
  std::optional<DirectoryPair> payloadIdentity;

  bool operator==(const GuardSettlement&) const = default;
  static std::expected<GuardSettlement, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

struct ClaimReservation {
  std::string jobRef;
  std::string nativeGeneration;

  static std::expected<ClaimReservation, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

struct ClaimDecision {
  enum class Kind { Launched, NeverLaunched };
  Kind kind = Kind::Launched;
  GuardBinding binding;
  std::string settlement_ref;  // NeverLaunched only

  static ClaimDecision launched(GuardBinding binding);
  static ClaimDecision never_launched(GuardBinding binding, std::string settlement_ref);
  static std::expected<ClaimDecision, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

inline constexpr std::string_view kIntentFile = "intent.json";
inline constexpr std::string_view kPayloadDirectory = "payload";
inline constexpr std::string_view kPayloadOwnerFile = "payload-owner.json";
inline constexpr std::string_view kBootOwnerFile = "boot-owner.json";
inline constexpr std::string_view kSettlementFile = "settlement.json";
inline constexpr std::string_view kCleanupSettlementFile = "cleanup-settlement.json";
// The guard's binding, written by the parent that saw its guard child end before the guard was
// settled.
inline constexpr std::string_view kStoppedChildFile = "stopped-child.json";
inline constexpr std::string_view kClaimsDirectory = "claims";
inline constexpr std::string_view kReservationFile = "reserved.json";
inline constexpr std::string_view kDecisionFile = "decision.json";

}  // namespace caldermoss::imports::source_guard
