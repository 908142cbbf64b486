/*
 * Decides which directories displaced by earlier repairs can be deleted from the journal, and
 * deletes them. A plan is worked out afresh from the disk on each call: completed slots are linked
 * into chains by directory identity, and a backup is planned only when its former users are
 * settled. `pending` travels with the plan and says that something still has to wait. Removal then
 * checks each planned slot again and passes its backup to a removal step, leaving the slot's
 * records in place.
 */
#include "runtime/retirement/backups.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"
#include "runtime/archive/tree.hpp"
#include "runtime/manifest/integrity/integrity.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "text/ascii.hpp"

namespace caldermoss::runtime::retirement {
namespace {

namespace fs = std::filesystem;
using namespace error::codes;

// The key becomes a path component, so callers check it before joining it to a store directory.
std::expected<void, RuntimeSetupError> check_key(std::string_view key) {
  if (!activation_receipt::safe_key(key))
    return std::unexpected(active_receipt_invalid);
  return {};
}

// Absence is an error here, not an empty answer: without the store's own directories nothing can
// be concluded about the key.
std::expected<void, RuntimeSetupError> real_directory(const fs::path& path) {
  CALDERMOSS_TRY(present, store::directory_exists(path));
  if (!present)
    return std::unexpected(io_failed);
  return {};
}

// Processes do not outlive a reboot, so a different boot id proves that the old users are gone. If
// either id is unknown the answer is false, as nothing is proved.
bool other_boot(const std::optional<std::string>& current, const std::optional<std::string>& boot) {
  return current && boot && !text::ascii_iequals(*current, *boot);
}

bool contains(const std::vector<DirectoryIdentity>& set, const DirectoryIdentity& identity) {
  return std::find(set.begin(), set.end(), identity) != set.end();
}

// Completed slots filed by the identity they installed; a slot is taken out when a chain reaches
// it, so what stays filed at the end was reached by no head.
class Filing {
 public:
  std::expected<void, RuntimeSetupError> file(const RepairSlot& slot) {
    // Two slots claiming to have installed the same directory would make the chain ambiguous, so
    // the journal is refused.
    for (const RepairSlot& filed : slots_)
      if (filed.intent().installed == slot.intent().installed)
        return std::unexpected(repair_journal_invalid);
    slots_.push_back(slot);
    return {};
  }
  // Taking a slot out means that it is visited at most once, so following a chain ends even if the
  // identities form a loop.
  std::optional<RepairSlot> take(const DirectoryIdentity& installed) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->intent().installed == installed) {
        RepairSlot slot = *it;
        slots_.erase(it);
        return slot;
      }
    }
    return std::nullopt;
  }
  const std::vector<RepairSlot>& filed() const { return slots_; }
  bool empty() const { return slots_.empty(); }

 private:
  std::vector<RepairSlot> slots_;
};

}  // namespace

bool RuntimeHealthProof::current() const {
  // The deadline is tested first, so an expired proof does not run the confirmation; an unset
  // confirmation counts as a refusal.
  return clock->now() < deadline && confirmation && confirmation();
}

RemovalStep plain_removal() {
  return [](const fs::path& path) { return remove_retired(path); };
}

RemovalStep guarded_removal(RuntimeHealthProof proof) {
  // The proof is tested anew for each path. If it lapses halfway, the next removal is refused
  // while earlier ones stand.
  return
      [proof = std::move(proof)](const fs::path& path) -> std::expected<void, RuntimeSetupError> {
        if (!proof.current())
          return std::unexpected(health_unconfirmed);
        return remove_retired(path);
      };
}

std::expected<void, RuntimeSetupError> remove_retired(const fs::path& path) {
  // Removed from the held data folder, wherever it was moved; never from a folder now at its path.
  auto entry = data_folder::open_entry(path);
  // A path that is already gone counts as success, so a removal can be repeated after an
  // interruption.
  if (!entry)
    return entry.error() == ENOENT ? std::expected<void, RuntimeSetupError>()
                                   : std::unexpected(io_failed);
  struct stat st {};
  // The entry itself is examined, without following a link. A link therefore fails the directory
  // test below and its target is left alone.
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return {};
    return std::unexpected(io_failed);
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  return archive::remove_entry_at(entry->folder.get(), entry->name.c_str());
}

// Any one of three proofs is enough: the flag stored when the repair began, the use receipts of
// the displaced directory, or a reboot since the intent was written.
std::expected<bool, RuntimeSetupError> users_settled(
    const RepairSlot& slot, const store::RuntimeStore& store,
    const std::optional<std::string>& current_boot) {
  const auto& intent = slot.intent();
  if (intent.owners_settled)
    return true;
  CALDERMOSS_TRY(settled,
                 runtime_ownership::runtime_use_was_settled(store, intent.key, intent.displaced));
  if (settled)
    return true;
  return other_boot(current_boot, intent.boot_id);
}

// An empty optional means that some slot is unfinished or unclear, so the key must wait. An empty
// list inside the optional means that nothing stands in the way and there are no completed
// repairs.
std::expected<std::optional<std::vector<RepairSlot>>, RuntimeSetupError> completed_repairs(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot) {
  using Completed = std::optional<std::vector<RepairSlot>>;
  CALDERMOSS_TRY(journal, repair_journal::read_journal(store, key));
  if (journal.pending)
    return Completed{};
  std::vector<RepairSlot> completed;
  for (RepairSlot& slot : journal.slots) {
    CALDERMOSS_TRY(done, slot.complete());
    if (done) {
      completed.push_back(std::move(slot));
      continue;
    }
    CALDERMOSS_TRY(backup, slot.validate_backup());
    // A backup without a completion record is a repair cut off midway; recovery may still need
    // that directory.
    if (backup)
      return Completed{};
    // A slot that never moved anything (or was rolled back) is harmless once its displaced
    // directory can be recognised and nobody used it any more.
    if (!slot.intent().displaced.created || !slot.intent().installed.created)
      return Completed{};
    CALDERMOSS_TRY(settled, users_settled(slot, store, current_boot));
    if (!settled)
      return Completed{};
  }
  return Completed{std::move(completed)};
}

// Suppose one repair replaced A by B, a later one B by C, and C is live. The displaced set is {A,
// B}, the only head is C, and the chain is followed from C to B to A. Backups are then judged from
// A to B, oldest first. Contradictory records are errors; doubtful ones set `pending`.
std::expected<RepairRetirement, RuntimeSetupError> retirement_plan(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot,
    const std::optional<std::vector<DirectoryIdentity>>& protected_identities) {
  CALDERMOSS_CHECK(real_directory(store.root()));
  CALDERMOSS_CHECK(real_directory(store.versions_root()));
  CALDERMOSS_CHECK(check_key(key));
  CALDERMOSS_TRY(live,
                 repair_journal::identity_if_present(store.versions_root() / std::string(key)));

  RepairRetirement plan;
  CALDERMOSS_TRY(completed, completed_repairs(store, key, current_boot));
  if (!completed) {
    plan.pending = true;
    return plan;
  }

  std::vector<DirectoryIdentity> displaced;
  Filing filing;
  for (const RepairSlot& slot : *completed) {
    const auto& intent = slot.intent();
    // The live directory was put back over a repair that says it was replaced.
    if (live && *live == intent.displaced)
      return std::unexpected(repair_journal_invalid);
    // One directory can be moved away only once, so a second slot displacing the same identity
    // contradicts the first. This also keeps the links between slots one to one.
    if (contains(displaced, intent.displaced))
      return std::unexpected(repair_journal_invalid);
    displaced.push_back(intent.displaced);
    CALDERMOSS_CHECK(filing.file(slot));
  }

  if (protected_identities) {
    for (const DirectoryIdentity& identity : *protected_identities) {
      // Unsettled users of a directory that no completed slot displaced, the live one included,
      // cannot be tied to a backup, so nothing is planned for the key.
      if (!contains(displaced, identity)) {
        plan.pending = true;
        return plan;
      }
    }
  }

  // A head is the newest end of a chain: the live directory, or an installed one that is no longer
  // live and that no slot displaced. Heads are gathered before any `take`, which would change the
  // list being walked.
  std::vector<DirectoryIdentity> heads;
  for (const RepairSlot& slot : filing.filed()) {
    const auto& installed = slot.intent().installed;
    if ((!live || installed != *live) && !contains(displaced, installed))
      heads.push_back(installed);
  }
  // The live head goes last, which is how the loop recognises it. Because `pending` carries over
  // between chains, doubt about an older chain also holds back the live one.
  if (live)
    heads.push_back(*live);

  for (std::size_t h = 0; h < heads.size(); ++h) {
    const DirectoryIdentity& head = heads[h];
    const bool live_chain = live && h + 1 == heads.size();
    if (!live_chain) {
      // This directory is neither live nor kept as a backup, so its use receipts are the remaining
      // evidence about its users.
      CALDERMOSS_TRY(head_settled, runtime_ownership::runtime_use_was_settled(store, key, head));
      if (!head_settled)
        plan.pending = true;
    }

    std::vector<RepairSlot> chain;  // newest first
    for (auto slot = filing.take(head); slot; slot = filing.take(slot->intent().displaced))
      chain.push_back(std::move(*slot));

    std::size_t visit = 0;
    // Once one slot sets `pending`, newer slots are held back too, while older ones already
    // planned in the live chain stay planned.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it, ++visit) {
      const RepairSlot& slot = *it;
      auto backup = slot.validate_backup();
      if (!backup) {
        // A damaged backup behind the live directory fails the whole plan; in a detached chain it
        // is logged and merely delays retirement.
        if (live_chain)
          return std::unexpected(backup.error());
        log::always("An earlier repair could not be verified ({}).", backup.error().code());
        plan.pending = true;
        continue;
      }
      const auto& intent = slot.intent();
      if (protected_identities && contains(*protected_identities, intent.displaced)) {
        plan.pending = true;
        continue;
      }
      if (!intent.displaced.created || !intent.installed.created) {
        plan.pending = true;
        continue;
      }
      CALDERMOSS_TRY(settled, users_settled(slot, store, current_boot));
      if (!settled)
        plan.pending = true;
      // A backup that is already gone leaves nothing to plan, yet it still counts as a visit, so
      // the next slot is not mistaken for the oldest.
      if (!*backup || plan.pending)
        continue;
      if (visit == 0) {
        // The oldest backup of a chain was live before any repair: its own receipts decide.
        CALDERMOSS_TRY(oldest_settled,
                       runtime_ownership::runtime_use_was_settled(store, key, intent.displaced));
        // `users_settled` may have passed on the stored flag or a reboot alone, which is not
        // enough for this slot. It is left out, but newer slots are still considered.
        if (!oldest_settled)
          continue;
      }
      plan.slots.push_back(slot);
    }
    // Detached chains are all or nothing: one doubt drops every slot gathered so far.
    if (!live_chain && plan.pending)
      plan.slots.clear();
  }

  // A cycle of identities is reached by no head.
  if (!filing.empty())
    return std::unexpected(repair_journal_invalid);
  return plan;
}

std::expected<bool, RuntimeSetupError> retire_backups(
    const store::RuntimeStore& store, std::string_view key,
    const std::optional<std::string>& current_boot, const runtime_ownership::UnsettledUsers& users,
    const RemovalStep& removal) {
  std::optional<std::vector<DirectoryIdentity>> protected_identities;
  // The map is searched by the lower-case key. Without an entry the optional stays empty, and the
  // plan skips its checks for protected directories.
  if (auto it = users.find(text::ascii_lower(key)); it != users.end())
    protected_identities = it->second;
  CALDERMOSS_TRY(plan, retirement_plan(store, key, current_boot, protected_identities));
  for (const RepairSlot& slot : plan.slots) {
    const std::string relative = std::string(repair_journal::kJournalDirectory) + "/" +
                                 std::string(key) + "/" + slot.path().filename().string() + "/" +
                                 std::string(repair_journal::kBackupDirectory);
    CALDERMOSS_TRY(backup, integrity::confined_entry(store.root(), relative));
    // The disk may have changed since planning, so completion and the backup's identity are read
    // again just before removal. A vanished backup is skipped; a missing completion record stops
    // the run.
    CALDERMOSS_TRY(done, slot.complete());
    if (!done)
      return std::unexpected(repair_journal_invalid);
    CALDERMOSS_TRY(present, slot.validate_backup());
    if (present)
      CALDERMOSS_CHECK(removal(backup));
  }
  return plan.pending;
}

std::expected<bool, RuntimeSetupError> has_pending_retirement(const store::RuntimeStore& store,
                                                              std::string_view key) {
  CALDERMOSS_TRY(plan, retirement_plan(store, key, boot_identity::current(), std::nullopt));
  // True both when something must wait and when backups are ready to be removed, as either way
  // retirement is not finished.
  return plan.pending || !plan.slots.empty();
}

// Looks for three traces of unfinished work: a staged directory, a replacement backup directory,
// and an unfinished or unclear journal slot. Completed repairs whose backups merely await removal
// do not count.
std::expected<bool, RuntimeSetupError> recovery_pending(const store::RuntimeStore& store,
                                                        std::string_view key) {
  CALDERMOSS_CHECK(check_key(key));
  CALDERMOSS_TRY(staged, store::directory_exists(store.staging_root() / std::string(key)));
  if (staged)
    return true;
  CALDERMOSS_TRY(backup_root, store.replacement_backup_root(key));
  CALDERMOSS_TRY(replacement, store::directory_exists(backup_root));
  if (replacement)
    return true;
  CALDERMOSS_TRY(completed, completed_repairs(store, key, boot_identity::current()));
  return !completed.has_value();
}

}  // namespace caldermoss::runtime::retirement
