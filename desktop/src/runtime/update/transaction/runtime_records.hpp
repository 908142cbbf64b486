#pragma once

// How the runtime side reads and changes the update transaction, on the members it shares with
// the update side. The store that keeps the whole record belongs to application updates; these
// decisions take the record it read and answer what to write back, so they hold whatever store
// serves them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "admission/admission.hpp"
#include "named_enum/named_enum.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "runtime/update/transaction/update_transaction.hpp"
#include "runtime/update/version/update_runtime.hpp"

namespace caldermoss::runtime::update_transaction {

enum class TransactionStage : std::uint8_t {
  staging,
  ready,
  installing,
  activated,
  healthy,
  failed
};

inline constexpr auto kTransactionStageNames = named_enum::name_table<TransactionStage::failed>(
    {"staging", "ready", "installing", "activated", "healthy", "failed"});
constexpr const auto& enum_names(TransactionStage) {
  return kTransactionStageNames;
}

// Who settled before the last installation ran.
struct OwnerSettlement {
  std::int32_t native_pid = 0;
  std::uint64_t sidecar_generation = 0;
  std::uint64_t attempt = 0;
  friend bool operator==(const OwnerSettlement&, const OwnerSettlement&) = default;
};

// The runtime's share of the stored transaction.
struct RuntimeRecord {
  std::uint64_t revision = 1;
  // The runtime the transaction's release requires.
  requirements::AppRuntimeRequirement requirement;
  TransactionStage stage = TransactionStage::staging;
  std::optional<update_runtime::RuntimeCandidate> candidate;
  std::optional<update_runtime::RuntimeActivation> activation;
  std::optional<OwnerSettlement> settlement;
  std::optional<bool> retired;  // none until the activated runtime proved healthy
  std::optional<UpdateError> failure;
  friend bool operator==(const RuntimeRecord&, const RuntimeRecord&) = default;
};

// Whether a process is gone for certain: no such process answers a probe.
using ProcessGone = std::function<bool(std::int32_t pid)>;

// What retirement may remove, from the store's answer to opening and reading: a store another
// holder keeps open answers wait.
std::expected<RuntimeRetirement, UpdateError> retirement_from(
    const std::expected<std::optional<RuntimeRecord>, UpdateError>& read,
    const update_runtime::RuntimeActivation& activation,
    const ProcessGone& gone = admission::process_is_gone);

// The record to write once `activation` proved healthy, or none when nothing changes.
std::expected<std::optional<RuntimeRecord>, UpdateError> healthy_record(
    const std::optional<RuntimeRecord>& record, const update_runtime::RuntimeActivation& activation,
    bool retired);

// The record to write when `activation` was accepted at start-up, or none when nothing changes.
std::expected<std::optional<RuntimeRecord>, UpdateError> activation_record(
    const std::optional<RuntimeRecord>& record,
    const update_runtime::RuntimeActivation& activation);

// Checks that the update's stage directory still holds what it staged.
using StageCheck = std::function<std::expected<void, UpdateError>()>;

// The runtime the transaction holds for a start-up run of `required`. A staged runtime counts only
// while its stage is intact, which a repair run does not wait to learn.
std::expected<std::optional<StartupCandidate>, UpdateError> startup_candidate_from(
    const std::optional<RuntimeRecord>& record, const requirements::AppRuntimeRequirement& required,
    update_runtime::SetupMode mode, const StageCheck& check_stage);

}  // namespace caldermoss::runtime::update_transaction
