/*
 * Opens the library database for a cleanup run, checks the workspaces it records against the
 * folders to be removed, and carries out the plain reset. A Library owns the one connection;
 * opening either yields none or a connection that is already configured, and locked or checked
 * depending on the run. The reset then works on that connection: exclusive transaction, workspace
 * check, trigger check, script, marker, commit and finally a log checkpoint. Doubtful database
 * states end in an error instead of being repaired.
 */
#include "maintenance/database/database.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "maintenance/files/files.hpp"
#include "maintenance/files/mark.hpp"
#include "maintenance/files/messages.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance::database {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}
std::unexpected<std::string> unreadable() {
  return fail(kLibraryUnreadable);
}

// Statements finalize themselves on every early return, so an error path leaves none behind to
// make a later sqlite3_close fail.
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The length is passed along, so the text need not end in a null byte. A null result stands for
// any compile error, including a table that does not exist.
Statement prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return Statement(stmt);
}

// Runs several statements separated by semicolons and stops at the first that fails. Inside a
// transaction the earlier ones stay pending until the caller rolls back.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The one row of a statement that yields exactly one.
Statement single_row(sqlite3* db, std::string_view sql) {
  Statement stmt = prepare(db, sql);
  // Null covers a failed prepare, a failed step and an empty result alike. A returned statement
  // stands on its row, and text read from it is valid only while the statement lives.
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
    return nullptr;
  return stmt;
}

// The tables a reset changes; a trigger on any of them could write where the reset must not.
constexpr const char* kTriggerCheck =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='trigger' AND tbl_name IN "
    "('settings','provider_readiness','image_generation_settings','media_generation_settings',"
    "'mcp_connection_assignments','mcp_connection_cleanups','mcp_connections'))";

// The order matters: the first insert guarantees the row that the update then rewrites. With an
// empty '{}' a missing revision counts as 0 and becomes 1, while a stored 7 becomes 8. The salt
// has the form of a random version 4 UUID; its variant digit is picked from '89ab', so random() &
// 3 equal to 2 takes the third character, 'a'. The last insert overwrites existing rows, unlike
// the first.
constexpr const char* kResetScript = R"sql(
-- Older libraries infer shared Claude access from earlier runs when this row is missing; a reset
-- must leave an explicit sign-out without losing the runs.
INSERT INTO settings (key, scope, value_json, updated_at)
VALUES ('providers.connections.v1', 'app', '{}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
ON CONFLICT(key) DO NOTHING;

-- Queued work holds a provider revision, so a revision is never used again for a new payer after
-- a reset: only the counters stay, with a new salt and no identities.
UPDATE settings
SET value_json = json_object(
      'salt',
        lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
        substr(lower(hex(randomblob(2))), 2) || '-' || substr('89ab', 1 + (random() & 3), 1) ||
        substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6))),
      'connections', json_object(
        'codex_cli', json_object(
          'revision',
            coalesce(json_extract(value_json, '$.connections.codex_cli.revision'), 0) + 1,
          'profile', 'signed_out',
          'authenticated', json('false'),
          'identity', NULL),
        'claude_code_cli', json_object(
          'revision',
            coalesce(json_extract(value_json, '$.connections.claude_code_cli.revision'), 0) + 1,
          'profile', 'signed_out',
          'authenticated', json('false'),
          'identity', NULL)),
      'verifiedRevisions', json_object()),
    updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')
WHERE key = 'providers.connections.v1' AND scope = 'app';

DELETE FROM settings
WHERE scope = 'app'
  AND (key IN ('agent.runtime.catalogs', 'agent.runtime.preferences',
               'codex.connection-profile', 'execution.preferences', 'notifications.preferences',
               'pmChat.commandAccessExplained', 'pmChat.preferences',
               'provider.installations.selection', 'provider_availability.v1',
               'resources.fileProcessor.preferences', 'theme.preferences', 'user.profile',
               'voice.preferences')
       OR key GLOB 'pmChat.commandAccess.*');

INSERT INTO settings (key, scope, value_json, updated_at)
VALUES ('onboarding.preferences', 'app', json_object('schemaVersion', 2, 'wizard', json_object()),
        strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
       ('notifications.desktopPrompt', 'app', json_object('state', 'waiting'),
        strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at;

DELETE FROM provider_readiness;
DELETE FROM image_generation_settings;
DELETE FROM media_generation_settings;
DELETE FROM mcp_connection_assignments;
DELETE FROM mcp_connection_cleanups;
DELETE FROM mcp_connections;
)sql";

// Project data must not exist without its library.
std::expected<void, std::string> no_orphaned_projects(const fs::path& data) {
  for (const fs::path& dir : {data / "objects" / "projects", data / "task-worktrees"}) {
    CALDERMOSS_TRY(present, files::directory(dir));
    if (!present)
      continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      return unreadable();
    // An absent or empty folder is fine; a single entry of any kind is enough to refuse.
    if (it != fs::directory_iterator())
      return unreadable();
  }
  return {};
}

// Returns with the transaction still open on any failure after BEGIN; the rollback is left to the
// caller.
std::expected<void, std::string> reset_in_transaction(Library& library,
                                                      std::span<const fs::path> targets,
                                                      const fs::path& data) {
  sqlite3* db = library.handle();
  // Taking the exclusive lock before the workspace check keeps other connections from recording a
  // new workspace between that check and the commit.
  if (!exec(db, "BEGIN EXCLUSIVE"))
    return unreadable();
  CALDERMOSS_CHECK(protect_workspaces(library, targets));
  {
    Statement triggers = single_row(db, kTriggerCheck);
    // EXISTS yields one row holding 0 or 1, so a missing row means the query itself failed.
    if (!triggers || sqlite3_column_int64(triggers.get(), 0) != 0)
      return unreadable();
  }
  if (!exec(db, kResetScript))
    return unreadable();
  // Made while the transaction is open, so a marker that cannot be made still undoes the whole
  // reset.
  CALDERMOSS_CHECK(mark(data, kMaintenancePendingMarker));
  if (!exec(db, "COMMIT"))
    return unreadable();
  return {};
}

}  // namespace

// The source is left with a null handle, so its destructor does not close the connection a second
// time.
Library::Library(Library&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr)
      sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close_v2 accepts a connection with unfinished statements and defers the release until
// the last is finalized, so destruction order cannot leak it.
Library::~Library() {
  if (db_ != nullptr)
    sqlite3_close_v2(db_);
}

// The handle is null afterwards whatever the result. A second call therefore returns true even
// when the first returned false, so the first result is the one to keep.
bool Library::close() {
  if (db_ == nullptr)
    return true;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Whatever kept it open, the connection must not outlive the run.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  db_ = nullptr;
  return true;
}

std::expected<std::optional<Library>, std::string> open(const fs::path& data, bool erase) {
  CALDERMOSS_TRY(database, files::regular(data / kDatabaseName));
  // A zero-byte file holds no library and counts as absent, so it goes through the same companion
  // and orphan checks as a missing file.
  const bool present = database.has_value() && database->st_size != 0;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    CALDERMOSS_TRY(companion,
                   files::regular(data / (std::string(kDatabaseName) + std::string(suffix))));
    // A journal or log without its database cannot be judged: it may hold the library.
    if (companion && !erase && !present)
      return unreadable();
  }

  if (!present) {
    if (!erase)
      CALDERMOSS_CHECK(no_orphaned_projects(data));
    return std::optional<Library>{};
  }

  std::error_code ec;
  // SQLITE_OPEN_NOFOLLOW refuses a path with a symbolic link in it, so links leading to the data
  // folder are resolved first. A database file that is itself a link is still refused.
  const fs::path canonical = fs::canonical(data, ec);
  if (ec)
    return unreadable();
  const fs::path file = canonical / kDatabaseName;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Wrapped before the result is examined, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  Library library(raw);
  if (rc != SQLITE_OK)
    return unreadable();
  sqlite3* db = library.handle();
  // Set before any transaction begins, since foreign_keys cannot be changed inside one.
  // secure_delete overwrites deleted content with zeros, so removed settings do not linger in free
  // pages.
  if (!exec(db, "PRAGMA trusted_schema=OFF; PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;"))
    return unreadable();
  if (erase) {
    // Held until the connection closes, just before the erasure deletes the files.
    if (!exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"))
      return unreadable();
  } else {
    // The argument stops the check after one problem. A sound database answers with the single row
    // "ok"; any other text is a description of damage.
    Statement check = single_row(db, "PRAGMA quick_check(1)");
    if (!check)
      return unreadable();
    const unsigned char* verdict = sqlite3_column_text(check.get(), 0);
    if (verdict == nullptr || std::string_view(reinterpret_cast<const char*>(verdict)) != "ok")
      return unreadable();
  }
  return std::optional<Library>(std::move(library));
}

std::expected<void, std::string> protect_workspaces(Library& library,
                                                    std::span<const fs::path> targets) {
  sqlite3* db = library.handle();
  {
    Statement version = single_row(db, "SELECT max(version) FROM schema_migrations");
    // max() over an empty table still returns a row, holding NULL, so the type test is what
    // catches a library without migrations.
    if (!version || sqlite3_column_type(version.get(), 0) != SQLITE_INTEGER)
      return unreadable();
    const std::int64_t v = sqlite3_column_int64(version.get(), 0);
    // Both ends are accepted: 117 and 119 pass, 116 and 120 are refused before any recorded path
    // is read.
    if (v < 117 || v > 119)
      return unreadable();
  }
  // The second column is the one-way flag, 1 for workspace roots. UNION merges equal rows only, so
  // a path recorded as both grant and root stays as two rows and is checked under both rules.
  Statement rows = prepare(db,
                           "SELECT workspace_path, 0 FROM workspace_grants "
                           "UNION SELECT workspace_path, 1 FROM forvale_workspace_roots "
                           "UNION SELECT destination_path, 0 FROM project_import_reservations");
  if (!rows)
    return unreadable();
  for (;;) {
    const int rc = sqlite3_step(rows.get());
    if (rc == SQLITE_DONE)
      return {};
    // A step error or a path that is not text refuses the run, because skipping the row would
    // leave a workspace unchecked.
    if (rc != SQLITE_ROW || sqlite3_column_type(rows.get(), 0) != SQLITE_TEXT)
      return unreadable();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0));
    const fs::path path(std::string(text == nullptr ? "" : text, size));
    const bool one_way = sqlite3_column_int64(rows.get(), 1) != 0;
    // A relative path would depend on the process's working directory, so it cannot be compared
    // with the targets.
    if (!path.is_absolute())
      return fail(texts::kUnexpectedEntry);
    CALDERMOSS_CHECK(files::protect(path, targets, one_way));
  }
}

std::expected<void, std::string> reset(Library& library, std::span<const fs::path> targets,
                                       const fs::path& data) {
  auto done = reset_in_transaction(library, targets, data);
  sqlite3* db = library.handle();
  if (!done) {
    // Autocommit is off only while a transaction is open. A failed BEGIN, or an error after which
    // SQLite rolled back by itself, leaves nothing to undo.
    if (sqlite3_get_autocommit(db) == 0)
      (void)exec(db, "ROLLBACK");
    return done;
  }
  // The reset and its marker are committed; a failing checkpoint is still reported, and the
  // marker keeps the application from starting until the run is repeated.
  Statement checkpoint = single_row(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  // The first column is the busy flag: 0 means the checkpoint was not blocked. TRUNCATE also cuts
  // the log to zero bytes, so old page contents do not stay in it.
  if (!checkpoint || sqlite3_column_type(checkpoint.get(), 0) != SQLITE_INTEGER ||
      sqlite3_column_int64(checkpoint.get(), 0) != 0)
    return unreadable();
  return {};
}

}  // namespace caldermoss::maintenance::database
