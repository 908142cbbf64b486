/*
 * Adapts the repair journal to the interface through which the runtime store replaces version
 * directories, forwarding to the journal, ownership and retirement code and keeping no state of
 * its own.
 */
#include "runtime/repair_journal/replacement/replacement.hpp"

#include "result/try.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/repair_journal/repair_journal.hpp"
#include "runtime/retirement/backups.hpp"

namespace caldermoss::runtime::repair_journal {

std::expected<bool, RuntimeSetupError> RepairJournal::recover(const store::RuntimeStore& store,
                                                              std::string_view key) {
  // The namespace qualification is needed: inside this class a plain `recover` finds the member
  // itself, which takes the same arguments and would call itself without end.
  return repair_journal::recover(store, key);
}

std::expected<std::unique_ptr<store::ReplacementSlot>, RuntimeSetupError> RepairJournal::begin(
    const store::RuntimeStore& store, std::string_view key, const std::filesystem::path& version,
    const std::filesystem::path& staged) {
  CALDERMOSS_TRY(slot, repair_journal::begin(store, key, version, staged));
  // The store works with the abstract slot type, so the slot moves to the heap and the caller owns
  // it.
  return std::make_unique<RepairSlot>(std::move(slot));
}

std::expected<void, RuntimeSetupError> RepairJournal::record_unused_runtime(
    const store::RuntimeStore& store, std::string_view key, const std::filesystem::path& version) {
  return runtime_ownership::record_unused_runtime(store, key, version);
}

std::expected<bool, RuntimeSetupError> RepairJournal::has_pending_retirement(
    const store::RuntimeStore& store, std::string_view key) {
  return retirement::has_pending_retirement(store, key);
}

std::unique_ptr<store::ReplacementJournal> make_repair_journal() {
  return std::make_unique<RepairJournal>();
}

}  // namespace caldermoss::runtime::repair_journal
