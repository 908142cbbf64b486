/*
 * Runs the vault's SQL through prepared statements that a Connection owns and keeps by their SQL
 * text. A Statement only borrows such a handle: it binds, steps and reads typed columns, and its
 * destructor readies the handle for the next use. Two live Statements of the same SQL would
 * therefore share one cursor and one set of bindings, and a Statement must be gone before its
 * Connection closes. Transaction sends its control statements through the same cache.
 */
#include "secret_vault/detail/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "result/try.hpp"
#include "secret/stack_wipe.hpp"

namespace caldermoss::secret_vault::detail {
namespace {

std::unexpected<VaultError> fail(int rc) {
  return std::unexpected(database_error(rc));
}

std::unexpected<VaultError> wrong_type() {
  return std::unexpected(VaultError::storage_io);
}

}  // namespace

VaultError database_error(int result_code) {
  // Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff gives 11, SQLITE_CORRUPT.
  const int primary = result_code & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
    return VaultError::corrupt_vault;
  return VaultError::storage_io;
}

Statement::~Statement() {
  // Null after a move, so the handle is released once. A reset alone keeps the bound values, hence
  // the separate clear; the handle itself stays prepared in the cache.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

std::expected<void, VaultError> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the caller's text may go away
  // before step().
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK)
    return fail(rc);
  return {};
}

std::expected<void, VaultError> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

std::expected<void, VaultError> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK)
    return fail(rc);
  return {};
}

std::expected<void, VaultError> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static constexpr std::byte kEmpty{};
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK)
    return fail(rc);
  return {};
}

std::expected<void, VaultError> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK)
    return fail(rc);
  return {};
}

std::expected<bool, VaultError> Statement::step() {
  // A row read or written may be a secret: the wipe where the job ends reaches the database's
  // frames.
  secret::note_stack_depth(secret::kLibraryCallBytes);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  return fail(rc);
}

std::expected<void, VaultError> Statement::run() {
  for (;;) {
    CALDERMOSS_TRY(row, step());
    if (!row)
      return {};
  }
}

std::expected<std::string, VaultError> Statement::text(int column) const {
  // The type is tested before the value is fetched, because sqlite3_column_text would convert a
  // number or a blob instead of refusing it.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
    return wrong_type();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked after the text call, so this is the length of the UTF-8 form; using it keeps embedded
  // NUL bytes.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n < 0)
    return wrong_type();
  return std::string(p, static_cast<std::size_t>(n));
}

std::expected<std::optional<std::string>, VaultError> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::optional<std::string>{};
  CALDERMOSS_TRY(t, text(column));
  return std::optional<std::string>(std::move(t));
}

std::expected<std::int64_t, VaultError> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return wrong_type();
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::vector<std::byte>, VaultError> Statement::blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB)
    return wrong_type();
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so null counts as a failure only when
  // bytes were promised.
  if (n < 0 || (p == nullptr && n > 0))
    return wrong_type();
  if (n == 0)
    return std::vector<std::byte>{};
  return std::vector<std::byte>(p, p + n);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from map has unspecified contents; any handle left in it would be finalized a second
  // time by the other connection's release().
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() {
  release();
}

void Connection::release() noexcept {
  for (auto& [sql, stmt] : cache_)
    sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr)
    sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::expected<void, VaultError> Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return fail(rc);
  return {};
}

std::expected<Statement, VaultError> Connection::statement(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end())
    return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means `sql` needs no terminating NUL. Only the first statement in the text
  // is compiled.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  // Blank or comment-only SQL prepares with SQLITE_OK but yields no statement; it is reported as
  // SQLITE_ERROR, which maps to storage_io.
  if (rc != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return fail(rc == SQLITE_OK ? SQLITE_ERROR : rc);
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt);
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

std::expected<void, VaultError> Connection::close() {
  for (auto& [sql, stmt] : cache_)
    sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ == nullptr)
    return {};
  // Unlike sqlite3_close_v2, this call refuses with SQLITE_BUSY while statements remain, so the
  // cache is finalized first.
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Nothing is left to keep it open; let SQLite finish closing on its own.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return fail(rc);
  }
  db_ = nullptr;
  return {};
}

namespace {

// Transaction control runs on every call, so its statements are prepared once and kept.
std::expected<void, VaultError> control(Connection& connection, std::string_view sql) {
  CALDERMOSS_TRY(stmt, connection.statement(sql));
  return stmt.run();
}

}  // namespace

// Immediate mode takes the write lock here, so contention shows up now; deferred mode takes no
// lock until the first read or write.
std::expected<Transaction, VaultError> Transaction::begin(Connection& connection, Mode mode) {
  CALDERMOSS_CHECK(
      control(connection, mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(connection);
}

Transaction::~Transaction() {
  // Some errors, a full disk for example, can make SQLite roll back by itself; the check avoids a
  // ROLLBACK with no transaction open.
  if (connection_ != nullptr && connection_->in_transaction())
    (void)control(*connection_, "ROLLBACK");
}

std::expected<void, VaultError> Transaction::commit() {
  auto committed = control(*connection_, "COMMIT");
  if (!committed)
    return committed;  // the destructor rolls back what is still open
  // Disarms the destructor. The pointer is null from here on, so commit() must not be called again
  // after it succeeds.
  connection_ = nullptr;
  return {};
}

}  // namespace caldermoss::secret_vault::detail
