/*
 * Opens, creates, checks and upgrades the SQLite database of a vault. A new vault passes through
 * connect and initialize while it is still in its staging directory; every open then runs connect
 * and verify on the published file. The SQL lives in string constants built from shared macros, so
 * a new database and an upgraded one get their tables from the same text. The header row ties the
 * two paths together: initialize seals a known text with the key, and verify must get that text
 * back before it changes anything.
 */
#include "secret_vault/schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "result/try.hpp"

namespace caldermoss::secret_vault::schema {
namespace {

using detail::Statement;
using detail::Transaction;

// Name, revision and header_scope() go into both encrypt and decrypt; if one of them changed, the
// headers of existing vaults would no longer open.
constexpr std::string_view kHeaderName = "vault-header";
constexpr std::int64_t kHeaderRevision = 1;

SecretScope header_scope() {
  return SecretScope::provider("openai");
}

// The table name is a parameter because the upgrade from version 1 builds the new table beside the
// old one and renames it afterwards.
#define CM_SCOPES_COLUMNS(table)                                            \
  "CREATE TABLE " table                                                     \
  "(kind TEXT NOT NULL CHECK(kind IN ('provider','project','connection'))," \
  "id TEXT NOT NULL,"                                                       \
  "revision INTEGER NOT NULL CHECK(revision>=0),"                           \
  "deleted INTEGER NOT NULL DEFAULT 0 CHECK(deleted IN (0,1)),"             \
  "PRIMARY KEY(kind,id)) STRICT;"

// Lists secrets of live projects without nonce or ciphertext. revision belongs to the secret's
// last write and scope_revision to the whole project, so the second can be higher.
#define CM_METADATA_VIEW                                                               \
  "CREATE VIEW project_secret_metadata_v1 AS SELECT s.scope_id AS project_id,"         \
  "s.name AS key,s.description AS description,s.created_at AS created_at,"             \
  "s.updated_at AS updated_at,s.revision AS revision,sc.revision AS scope_revision "   \
  "FROM secrets s JOIN secret_scopes sc ON sc.kind=s.scope_kind AND sc.id=s.scope_id " \
  "WHERE s.scope_kind='project' AND sc.deleted=0;"

// Used by the fresh schema and by the step from version 2 to 3, so an edit here changes what both
// of them create.
#define CM_IMPORT_TABLES                                                                        \
  "CREATE TABLE import_environment_operations("                                                 \
  "project_id TEXT NOT NULL,operation_id TEXT NOT NULL,import_ref TEXT NOT NULL,"               \
  "authority_ref TEXT NOT NULL,prior_revision INTEGER NOT NULL CHECK(prior_revision>=0),"       \
  "state TEXT NOT NULL CHECK(state IN ('staged','committed','aborted')),"                       \
  "nonce BLOB NOT NULL CHECK(length(nonce)=12),ciphertext BLOB NOT NULL,"                       \
  "PRIMARY KEY(project_id,operation_id)) STRICT;"                                               \
  "CREATE INDEX import_environment_pending ON import_environment_operations(state,import_ref);" \
  "CREATE TABLE import_environment_blanks(project_id TEXT NOT NULL,name TEXT NOT NULL,"         \
  "PRIMARY KEY(project_id,name)) STRICT;"                                                       \
  "CREATE TABLE import_environment_unissued(operation_id TEXT PRIMARY KEY,"                     \
  "project_id TEXT NOT NULL,nonce BLOB NOT NULL CHECK(length(nonce)=12),"                       \
  "ciphertext BLOB NOT NULL) STRICT;"

// The key covers both columns: a request has one receipt per project, and two projects may use the
// same request_id.
#define CM_RECEIPTS_TABLE                                                                   \
  "CREATE TABLE secret_capture_receipts(project_id TEXT NOT NULL,request_id TEXT NOT NULL," \
  "revision INTEGER NOT NULL CHECK(revision>=0),submitted_keys TEXT NOT NULL,"              \
  "PRIMARY KEY(project_id,request_id)) STRICT;"

// Ends without COMMIT on purpose: initialize adds the header row in the same transaction, so no
// database with tables but no header is ever committed. The two numbers repeat kApplicationId and
// kUserVersion and must stay equal to them, or verify refuses the new vault.
constexpr const char* kCreateSchema =
    "BEGIN IMMEDIATE;"
    "PRAGMA application_id=1129141809;"
    "PRAGMA user_version=4;"
    "CREATE TABLE vault_header(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
    "vault_id BLOB NOT NULL,nonce BLOB NOT NULL,ciphertext BLOB NOT NULL);" CM_SCOPES_COLUMNS(
        "secret_scopes") "CREATE TABLE secrets(scope_kind TEXT NOT NULL,scope_id TEXT NOT NULL,"
                         "name TEXT NOT NULL,nonce BLOB NOT NULL CHECK(length(nonce)=12),"
                         "ciphertext BLOB NOT NULL,description TEXT,created_at TEXT NOT NULL,"
                         "updated_at TEXT NOT NULL,revision INTEGER NOT NULL CHECK(revision>0),"
                         "last_validated_at TEXT,validated_model TEXT,"
                         "PRIMARY KEY(scope_kind,scope_id,name),"
                         "FOREIGN KEY(scope_kind,scope_id) REFERENCES secret_scopes(kind,id)) "
                         "STRICT;" CM_METADATA_VIEW CM_IMPORT_TABLES CM_RECEIPTS_TABLE;

// Version 1 kept the scopes in a table without type checks; it is rebuilt as a STRICT one.
constexpr const char* kUpgrade1To2 =
    "BEGIN IMMEDIATE;"
    "DROP VIEW IF EXISTS project_secret_metadata_v1;" CM_SCOPES_COLUMNS("secret_scopes_v2")
    "INSERT INTO secret_scopes_v2(kind,id,revision,deleted) "
    "SELECT kind,id,revision,deleted FROM secret_scopes;"
    "DROP TABLE secret_scopes;"
    "ALTER TABLE secret_scopes_v2 RENAME TO secret_scopes;" CM_METADATA_VIEW
    "PRAGMA user_version=2;"
    "COMMIT;";

// The version number changes in the same transaction as the tables. If the step fails, the file
// still says 2 and the next open tries it again.
constexpr const char* kUpgrade2To3 =
    "BEGIN IMMEDIATE;" CM_IMPORT_TABLES "PRAGMA user_version=3;COMMIT;";

constexpr const char* kUpgrade3To4 =
    "BEGIN IMMEDIATE;" CM_RECEIPTS_TABLE "PRAGMA user_version=4;COMMIT;";

#undef CM_SCOPES_COLUMNS
#undef CM_METADATA_VIEW
#undef CM_IMPORT_TABLES
#undef CM_RECEIPTS_TABLE

std::expected<std::int64_t, VaultError> pragma_integer(Connection& connection, const char* sql) {
  CALDERMOSS_TRY(row, connection.query_row(sql));
  if (!row)
    return std::unexpected(VaultError::storage_io);
  return row->integer(0);
}

// The first text a statement yields; empty when it yields no row.
std::expected<std::string, VaultError> first_text(Connection& connection, const char* sql) {
  CALDERMOSS_TRY(row, connection.query_row(sql));
  if (!row)
    return std::string();
  return row->text(0);
}

// Runs one upgrade batch; a failed batch leaves its transaction rolled back.
std::expected<void, VaultError> run_upgrade(Connection& connection, const char* batch) {
  auto done = connection.exec(batch);
  // A failed BEGIN opens no transaction, and SQLite ends some failed ones itself, so ROLLBACK runs
  // just when one is still open. Its own result is dropped so that the caller gets the error of
  // the batch.
  if (!done && connection.in_transaction())
    (void)connection.exec("ROLLBACK");
  return done;
}

}  // namespace

std::expected<Connection, VaultError> connect(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, which is why the caller writes an empty
  // file first for a new vault. NOMUTEX leaves it to the caller to use the connection from one
  // thread at a time.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, and it still has to be closed, so
  // Connection takes it before rc is checked.
  Connection connection(db);
  if (rc != SQLITE_OK)
    return std::unexpected(detail::database_error(rc));
  // These settings belong to the connection, not the file, so they are needed on every open. With
  // busy_timeout=0 a locked database fails at once instead of waiting.
  if (auto first =
          connection.exec("PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA busy_timeout=0;"
                          "PRAGMA synchronous=FULL;PRAGMA temp_store=MEMORY;");
      !first)
    return std::unexpected(first.error());
  // No effect on Linux (fsync is already the full flush), kept so the settings match everywhere.
  CALDERMOSS_CHECK(connection.exec("PRAGMA fullfsync=ON;PRAGMA checkpoint_fullfsync=ON;"));
  return connection;
}

// A failure after the first step leaves the transaction open, so the caller must drop the
// connection; initialize_directory does that and then removes the staging directory.
std::expected<void, VaultError> initialize(Connection& connection, const crypto::VaultKey& key) {
  if (auto created = connection.exec(kCreateSchema); !created)
    return created;
  CALDERMOSS_TRY(sealed, key.encrypt(header_scope(), kHeaderName, kHeaderRevision, kKeyCheckText));
  // The vault id is stored unencrypted so that verify can compare it before it tries to decrypt.
  CALDERMOSS_CHECK(connection.run(
      "INSERT INTO vault_header(singleton,vault_id,nonce,ciphertext) VALUES(1,?1,?2,?3)",
      key.vault_id(), sealed.nonce, sealed.ciphertext));
  return connection.exec("COMMIT");
}

// The order matters: format, key and integrity are checked by reading alone, and the upgrades and
// the WAL switch write only after all three have passed.
std::expected<void, VaultError> verify(Connection& connection, const crypto::VaultKey& key) {
  CALDERMOSS_TRY(application_id, pragma_integer(connection, "PRAGMA application_id"));
  CALDERMOSS_TRY(version, pragma_integer(connection, "PRAGMA user_version"));
  // SQLite reports 0 for both numbers in a file that never set them, so a foreign or empty
  // database stops here, as does a version above 4.
  if (application_id != kApplicationId || version < 1 || version > kUserVersion)
    return std::unexpected(VaultError::unsupported_format);

  {
    CALDERMOSS_TRY(row,
                   connection.query_row(
                       "SELECT vault_id,nonce,ciphertext FROM vault_header WHERE singleton=1"));
    if (!row)
      return std::unexpected(VaultError::storage_io);
    auto vault_id = row->blob(0);
    auto nonce = row->blob(1);
    auto ciphertext = row->blob(2);
    if (!vault_id || !nonce || !ciphertext)
      return std::unexpected(VaultError::storage_io);
    // A different id means the key file comes from another vault. An equal id proves nothing about
    // the key itself, so the decryption below still has to succeed.
    if (!std::ranges::equal(*vault_id, key.vault_id()))
      return std::unexpected(VaultError::invalid_master_key);
    auto check = key.decrypt(header_scope(), kHeaderName, kHeaderRevision, *nonce, *ciphertext);
    if (!check)
      return std::unexpected(VaultError::invalid_master_key);
    // Here the key has already opened the header, so a wrong text is blamed on the data and not on
    // the key.
    if (!check->equals(kKeyCheckText))
      return std::unexpected(VaultError::corrupt_vault);
  }

  {
    // Scoped: a statement left standing on its row would block the upgrades and the WAL switch.
    CALDERMOSS_TRY(verdict, connection.query_row("PRAGMA quick_check"));
    // A sound database yields the single row "ok"; otherwise the rows describe problems, so the
    // first one is enough to decide.
    if (!(verdict && verdict->text(0) == "ok"))
      return std::unexpected(VaultError::corrupt_vault);
  }

  // Each step raises version so that the next condition holds: a file at 1 runs all three steps, a
  // file at 3 just the last.
  if (version == 1) {
    // Foreign keys cannot be switched inside a transaction, so around it.
    if (auto off = connection.exec("PRAGMA foreign_keys=OFF"); !off)
      return off;
    // The batch drops secret_scopes while rows in secrets still refer to it, which enforced
    // foreign keys would reject.
    auto upgraded = run_upgrade(connection, kUpgrade1To2);
    auto on = connection.exec("PRAGMA foreign_keys=ON");
    if (!upgraded)
      return upgraded;
    if (!on)
      return on;
    version = 2;
  }
  if (version == 2) {
    if (auto upgraded = run_upgrade(connection, kUpgrade2To3); !upgraded)
      return upgraded;
    version = 3;
  }
  if (version == 3) {
    if (auto upgraded = run_upgrade(connection, kUpgrade3To4); !upgraded)
      return upgraded;
  }

  // SQLite answers with the mode now in force, and may keep the old one without reporting an
  // error, so the answer itself is compared. The switch cannot happen inside a transaction, hence
  // its place after the upgrades.
  CALDERMOSS_TRY(mode, first_text(connection, "PRAGMA journal_mode=WAL"));
  if (mode != "wal")
    return std::unexpected(VaultError::storage_io);
  return {};
}

}  // namespace caldermoss::secret_vault::schema
