/*
 * Removes a job directory in steps that a later run can pick up after a crash. The state is kept
 * on disk in four paths: the live and retiring directories, the record and its prepare file.
 * `Ledger::plan` reads which of them exist, refuses combinations that do not fit and fixes the
 * identity to delete; `finish` then checks the disk against that identity again before it moves or
 * deletes the directory. The record has to be durable before the move and is dropped last.
 */
#include "maintenance/retirement/retirement.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>

#include "json/strict_json.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "secret_vault/filesystem.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::retirement {
namespace {

namespace fs = std::filesystem;
namespace vault_fs = secret_vault::filesystem;
namespace repair_journal = runtime::repair_journal;

std::unexpected<std::string> unexpected_entry() {
  return std::unexpected(std::string(texts::kUnexpectedEntry));
}
std::unexpected<std::string> cleanup_failed() {
  return std::unexpected(std::string(texts::kCleanup));
}

#ifdef CALDERMOSS_RETIREMENT_STEPS
void (*g_step_hook)(std::string_view) = nullptr;
void step(std::string_view name) {
  if (g_step_hook != nullptr)
    g_step_hook(name);
}
#else
void step(std::string_view) {}
#endif

using files::examine;

bool private_file(const fs::path& path, const struct stat& st) {
  // A second hard link would make the same file reachable under another name, so only a link count
  // of one is accepted.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         vault_fs::platform::validate_private_path(path, false).has_value();
}

std::expected<void, std::string> erasure_pending(const fs::path& data) {
  // Leftovers of a retirement are carried on only while this marker exists; without it they are
  // refused.
  CALDERMOSS_TRY(marker, files::regular(data / kEraseHistoryPendingMarker));
  if (!marker)
    return unexpected_entry();
  return {};
}

std::expected<Identity, std::string> read_record(const fs::path& record) {
  auto bytes = vault_fs::read_private(record);
  // A record that cannot be read or understood stops the run; treating it as absent would lose
  // track of what was being retired.
  if (!bytes)
    return unexpected_entry();
  auto value = json::parse(bytes->reveal());
  if (!value)
    return unexpected_entry();
  auto identity = repair_journal::identity_from_json(*value);
  if (!identity)
    return unexpected_entry();
  return *identity;
}

// Moves `from` to `to`, both in `directory`, without ever replacing what is at `to`. The caller
// flushes the directory as a step of its own.
std::expected<void, std::string> rename_in(const fs::path& directory, const fs::path& from,
                                           const fs::path& to) {
  // Both names are resolved against this one open directory, so a change higher up the path cannot
  // send them to different places.
  auto dir = files::open_folder(directory);
  if (!dir)
    return cleanup_failed();
  auto moved = owned_files::rename_no_replace(dir->get(), from.filename().native(), dir->get(),
                                              to.filename().native());
  // The call can succeed and still report an outcome other than `moved`, which counts as a failure
  // here.
  if (!moved || *moved != owned_files::RenameOutcome::moved)
    return cleanup_failed();
  return {};
}

std::expected<void, std::string> sync_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // `/` is its own parent and a bare name has none, so neither has a directory to flush.
  if (parent.empty() || parent == path)
    return unexpected_entry();
  auto dir = files::open_folder(parent);
  if (!dir || !owned_files::sync_directory(dir->get()))
    return cleanup_failed();
  return {};
}

}  // namespace

#ifdef CALDERMOSS_RETIREMENT_STEPS
void set_step_hook(void (*hook)(std::string_view step)) {
  g_step_hook = hook;
}
#endif

std::expected<std::optional<Identity>, std::string> identity(const fs::path& path) {
  auto found = examine(path);
  if (!found)
    return cleanup_failed();
  if (!*found)
    return std::nullopt;
  // A file or link here is an error, not none, so it cannot pass for a directory that is already
  // gone.
  if (!S_ISDIR((*found)->st_mode))
    return unexpected_entry();
  auto id = repair_journal::mac_identity(path);
  if (!id)
    return unexpected_entry();
  return *id;
}

std::expected<Ledger, std::string> Ledger::plan(const fs::path& data, const fs::path& parent,
                                                std::string_view name,
                                                std::vector<fs::path>& targets) {
  Ledger ledger;
  // For the name `job` the paths are `job` and `.job.retiring` in `parent`, and `.job.retirement`
  // and `.job.retirement.prepare` in `data`.
  ledger.live_ = parent / name;
  ledger.retiring_ = parent / ("." + std::string(name) + ".retiring");
  ledger.record_ = data / ("." + std::string(name) + ".retirement");
  ledger.prepare_ = data / ("." + std::string(name) + ".retirement.prepare");

  CALDERMOSS_TRY(live, identity(ledger.live_));
  CALDERMOSS_TRY(retiring, identity(ledger.retiring_));
  // The move is a single rename, so `finish` does not leave both names behind, and nothing tells
  // which one to delete.
  if (live && retiring)
    return unexpected_entry();
  ledger.identity_ = live ? live : retiring;

  auto prepare = examine(ledger.prepare_);
  if (!prepare)
    return cleanup_failed();
  if (*prepare) {
    // `finish` gives the prepare file its final name before it moves the directory, so a prepare
    // file belongs only beside a live directory.
    if (!S_ISREG((*prepare)->st_mode) || (*prepare)->st_nlink != 1 || !live)
      return unexpected_entry();
    CALDERMOSS_CHECK(erasure_pending(data));
    if (!vault_fs::platform::validate_private_path(ledger.prepare_, false))
      return unexpected_entry();
  }

  auto record = examine(ledger.record_);
  if (!record)
    return cleanup_failed();
  if (!*record) {
    if (retiring)
      return unexpected_entry();  // moved aside by nobody we know of
    // No record means a fresh start or a run that ended before naming its record; either way
    // `finish` begins with the live directory.
    if (live)
      targets.push_back(ledger.live_);
    return ledger;
  }
  if (!S_ISREG((*record)->st_mode) || (*record)->st_nlink != 1)
    return unexpected_entry();
  CALDERMOSS_TRY(recorded, read_record(ledger.record_));
  CALDERMOSS_CHECK(erasure_pending(data));
  // A record with neither directory is the state between deleting the directory and dropping the
  // record, so no target is added.
  if (!ledger.identity_)
    return ledger;
  // Another directory may have taken the name since the record was written; it must not be deleted
  // in place of the recorded one.
  if (recorded != *ledger.identity_)
    return unexpected_entry();
  targets.push_back(retiring ? ledger.retiring_ : ledger.live_);
  return ledger;
}

std::expected<void, std::string> Ledger::finish() && {
  if (!identity_)
    return files::remove(record_);

  // The disk may have changed since `plan`, so the identity is read again. If the live name is
  // empty, the move counts as done and work resumes at the retiring directory.
  CALDERMOSS_TRY(live, identity(live_));
  if (live) {
    if (*live != *identity_)
      return unexpected_entry();
    auto retiring = examine(retiring_);
    if (!retiring)
      return cleanup_failed();
    if (*retiring)
      return unexpected_entry();

    // A record that never reached its name is written again from the start.
    auto prepare = examine(prepare_);
    if (!prepare)
      return cleanup_failed();
    if (*prepare) {
      if (!private_file(prepare_, **prepare))
        return unexpected_entry();
      CALDERMOSS_CHECK(files::remove(prepare_));
      step("prepare-removed");
    }

    CALDERMOSS_TRY(recorded, files::regular(record_));
    // A record that `plan` found has already been matched to this identity, so a resumed run keeps
    // it and goes on to the move.
    if (!recorded) {
      const std::string text = repair_journal::compact_identity(*identity_);
      // Writing under the prepare name first keeps half-written text away from the record's name.
      CALDERMOSS_CHECK(files::write_new(prepare_, text));
      step("prepare-written");
      CALDERMOSS_CHECK(rename_in(prepare_.parent_path(), prepare_, record_));
      step("record-named");
      CALDERMOSS_CHECK(sync_parent(record_));
      step("record-durable");
    }

    // Moving before the record is durable could leave a retiring directory without a record, which
    // `plan` refuses.
    CALDERMOSS_CHECK(rename_in(live_.parent_path(), live_, retiring_));
    step("moved-aside");
    CALDERMOSS_CHECK(sync_parent(live_));
    step("move-durable");
  }

  CALDERMOSS_TRY(retiring, identity(retiring_));
  if (!retiring || *retiring != *identity_)
    return unexpected_entry();
  // The record outlives the directory: if the process ends halfway through this deletion, the next
  // run can still match what remains and continue.
  CALDERMOSS_CHECK(files::remove(retiring_));
  step("retiring-removed");
  CALDERMOSS_CHECK(files::remove(record_));
  step("record-removed");
  return {};
}

}  // namespace caldermoss::maintenance::retirement
