/*
 * Decides, from a record already read, what may be retired, what to write back and which runtime
 * start-up may use. Nothing here touches a store: the functions take the record by reference, work
 * on copies and return the changed record or none. Activation comes first and clears the retired
 * flag, a later healthy report sets it, and retirement reads the stage, activation and settlement
 * these two left behind. Each record returned for writing carries a revision one higher than the
 * one read.
 */
#include "runtime/update/transaction/runtime_records.hpp"

#include <limits>

namespace caldermoss::runtime::update_transaction {
namespace {

using update_runtime::RuntimeActivation;
using Stage = TransactionStage;

// While one of these stages holds, the installation has not finished, so callers must not yet
// treat the versions on disk as free.
bool before_install_ended(Stage stage) {
  return stage == Stage::staging || stage == Stage::ready || stage == Stage::installing;
}

// A record for another runtime is none of the runtime side's business.
const RuntimeRecord* for_activation(const std::optional<RuntimeRecord>& record,
                                    const RuntimeActivation& activation) {
  // Points into the caller's optional, so the result is usable only as long as that record lives;
  // null covers both no record and another requirement.
  return record && record->requirement == activation.requirement ? &*record : nullptr;
}

std::expected<RuntimeRecord, UpdateError> next_revision(RuntimeRecord record) {
  // Incrementing the largest 64-bit value would wrap to 0 and make a newer record look older, so
  // the change is refused.
  if (record.revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(UpdateError::transaction_invalid);
  ++record.revision;
  return record;
}

}  // namespace

// The order of the tests matters: read failure, no record, no activation, the same activation,
// then another activation judged by its stage.
std::expected<RuntimeRetirement, UpdateError> retirement_from(
    const std::expected<std::optional<RuntimeRecord>, UpdateError>& read,
    const RuntimeActivation& activation, const ProcessGone& gone) {
  if (!read) {
    // A store held elsewhere is a reason to postpone retirement; other read errors go to the
    // caller unchanged.
    if (read.error() == UpdateError::unavailable)
      return RuntimeRetirement::wait();
    return std::unexpected(read.error());
  }
  if (!*read)
    return RuntimeRetirement::free();
  const RuntimeRecord& record = **read;
  if (!record.activation) {
    // An activated stage without its activation contradicts itself, so nothing can be concluded
    // about which versions are needed.
    if (record.stage == Stage::activated)
      return std::unexpected(UpdateError::transaction_invalid);
    return before_install_ended(record.stage) ? RuntimeRetirement::wait()
                                              : RuntimeRetirement::free();
  }
  // Equality covers the requirement and all keys, so the same active key with a different previous
  // key counts as another activation.
  if (*record.activation == activation) {
    // The process that settled before the installation may still run from the old versions.
    if (!activation.replacement_key && record.settlement &&
        (record.stage == Stage::activated || record.stage == Stage::healthy))
      return gone(record.settlement->native_pid)
                 ? RuntimeRetirement{RuntimeRetirement::Kind::settled, {}, {}}
                 : RuntimeRetirement::wait();
    return RuntimeRetirement::free();
  }
  // The record speaks for a different activation that has not proved healthy, so both its active
  // version and the one before it must stay.
  if (record.stage == Stage::activated)
    return RuntimeRetirement{RuntimeRetirement::Kind::protect, record.activation->active_key,
                             record.activation->previous_key};
  if (record.stage == Stage::healthy || record.stage == Stage::failed)
    return RuntimeRetirement::free();
  // Staging, ready and installing remain here: the update may still need any version.
  return RuntimeRetirement::wait();
}

std::expected<std::optional<RuntimeRecord>, UpdateError> healthy_record(
    const std::optional<RuntimeRecord>& stored, const RuntimeActivation& activation, bool retired) {
  const RuntimeRecord* record = for_activation(stored, activation);
  if (!record)
    return std::nullopt;
  // The requirement matches but the activation differs, so this health report does not belong to
  // the recorded activation.
  if (record->activation != activation)
    return std::unexpected(UpdateError::transaction_invalid);
  RuntimeRecord changed = *record;
  if (record->stage == Stage::activated) {
    changed.stage = Stage::healthy;
    changed.retired = retired;
  } else if (record->stage == Stage::healthy) {
    // The flag moves only from false to true. A repeated report, or a healthy record with no flag
    // at all, causes no write.
    if (!retired || record->retired != false)
      return std::nullopt;
    changed.retired = true;
  } else {
    return std::unexpected(UpdateError::transaction_invalid);
  }
  auto written = next_revision(std::move(changed));
  if (!written)
    return std::unexpected(written.error());
  return std::optional(std::move(*written));
}

// Calling this again for an activation already recorded as activated or healthy writes nothing, so
// a restart does not put a healthy record back to activated.
std::expected<std::optional<RuntimeRecord>, UpdateError> activation_record(
    const std::optional<RuntimeRecord>& stored, const RuntimeActivation& activation) {
  const RuntimeRecord* record = for_activation(stored, activation);
  if (!record)
    return std::nullopt;
  if (record->activation == activation &&
      (record->stage == Stage::activated || record->stage == Stage::healthy))
    return std::nullopt;
  RuntimeRecord changed = *record;
  // The update's own runtime never arrived: what runs now is the activated one.
  if (record->stage == Stage::staging || record->stage == Stage::failed ||
      record->failure == UpdateError::installer_recovery_required) {
    // The settlement goes along with the old candidate, so retirement_from will not wait for a
    // process of an installation that did not deliver this runtime.
    changed.candidate =
        update_runtime::RuntimeCandidate{1, update_runtime::RuntimeCandidateKind::installed,
                                         activation.active_key, activation.requirement};
    changed.settlement.reset();
  }
  changed.activation = activation;
  changed.stage = Stage::activated;
  // The failure and the retired flag described the earlier state; healthy_record sets the flag
  // anew.
  changed.failure.reset();
  changed.retired.reset();
  auto written = next_revision(std::move(changed));
  if (!written)
    return std::unexpected(written.error());
  return std::optional(std::move(*written));
}

std::expected<std::optional<StartupCandidate>, UpdateError> startup_candidate_from(
    const std::optional<RuntimeRecord>& stored, const requirements::AppRuntimeRequirement& required,
    update_runtime::SetupMode mode, const StageCheck& check_stage) {
  // All three conditions mean the transaction has nothing to offer, which is an answer and not an
  // error.
  if (!stored || stored->requirement != required || !stored->candidate)
    return std::nullopt;
  const RuntimeRecord& record = *stored;
  // A copy, so changing its kind below leaves the stored record as it was.
  update_runtime::RuntimeCandidate candidate = *record.candidate;
  switch (record.stage) {
    case Stage::staging:
    case Stage::failed:
      return std::nullopt;
    case Stage::activated:
    case Stage::healthy:
      // Whatever it was staged as, it has been moved into place since.
      candidate.kind = update_runtime::RuntimeCandidateKind::installed;
      return StartupCandidate{std::move(candidate), false};
    case Stage::ready:
    case Stage::installing:
      break;
  }
  // Only ready and installing get here. An installed candidate needs no stage check, and a failed
  // check is returned as an error rather than as no candidate.
  if (candidate.kind == update_runtime::RuntimeCandidateKind::staged &&
      mode != update_runtime::SetupMode::repair) {
    if (auto intact = check_stage(); !intact)
      return std::unexpected(intact.error());
  }
  return StartupCandidate{std::move(candidate), true};
}

}  // namespace caldermoss::runtime::update_transaction
