#pragma once

// A thin owner of one SQLite connection with a cache of prepared statements. Every failure is
// mapped by the vault's one rule: SQLITE_CORRUPT and SQLITE_NOTADB are corrupt_vault, anything
// else storage_io. Only ciphertext and metadata are ever bound here; plaintext never reaches
// SQLite.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "result/try.hpp"
#include "secret_vault/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace caldermoss::secret_vault::detail {

VaultError database_error(int result_code);

// A cached statement in use; reset and unbound when released.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, VaultError> bind(int index, std::string_view text);
  std::expected<void, VaultError> bind(int index, const std::optional<std::string>& text);
  std::expected<void, VaultError> bind(int index, std::int64_t value);
  std::expected<void, VaultError> bind_blob(int index, std::span<const std::byte> bytes);
  std::expected<void, VaultError> bind_null(int index);
  // Binds `values` to ?1, ?2, ... in order: texts, optional texts (NULL when empty), integers,
  // byte spans as blobs and std::nullopt as NULL.
  template <class... Values>
  std::expected<void, VaultError> bind_all(const Values&... values);

  // true: a row is ready; false: done.
  std::expected<bool, VaultError> step();
  // Runs to completion, ignoring rows.
  std::expected<void, VaultError> run();

  // Typed columns; a NULL or another type is storage_io.
  std::expected<std::string, VaultError> text(int column) const;
  std::expected<std::optional<std::string>, VaultError> optional_text(int column) const;
  std::expected<std::int64_t, VaultError> integer(int column) const;
  std::expected<std::vector<std::byte>, VaultError> blob(int column) const;

 private:
  template <class Value>
  std::expected<void, VaultError> bind_value(int index, const Value& value);

  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

  // Runs a batch of statements.
  std::expected<void, VaultError> exec(const char* sql);
  // A prepared statement from the cache (prepared on first use).
  std::expected<Statement, VaultError> statement(std::string_view sql);
  // `sql` with `values` bound, ready to step.
  template <class... Values>
  std::expected<Statement, VaultError> bound(std::string_view sql, const Values&... values);
  // The first row of `sql`, the statement standing on it; nothing when there is no row. Let it go
  // before the connection writes or changes its settings: a statement in progress blocks them.
  template <class... Values>
  std::expected<std::optional<Statement>, VaultError> query_row(std::string_view sql,
                                                                const Values&... values);
  // Whether `sql` yields a row.
  template <class... Values>
  std::expected<bool, VaultError> exists(std::string_view sql, const Values&... values);
  // Runs `sql` to completion, ignoring rows.
  template <class... Values>
  std::expected<void, VaultError> run(std::string_view sql, const Values&... values);
  // Calls `visit(row)` (returning std::expected<void, VaultError>) for every row of `sql`; the
  // first failure, of a step or of `visit`, ends the walk with that error.
  template <class Visit, class... Values>
  std::expected<void, VaultError> each_row(std::string_view sql, Visit&& visit,
                                           const Values&... values);
  // Whether a transaction is open.
  bool in_transaction() const;
  std::int64_t changes() const;
  // Closes explicitly, reporting a failure by the database rule.
  std::expected<void, VaultError> close();

 private:
  void release() noexcept;

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Mode { immediate, deferred };
  static std::expected<Transaction, VaultError> begin(Connection& connection, Mode mode);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, VaultError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// ---- template definitions ----

template <class Value>
std::expected<void, VaultError> Statement::bind_value(int index, const Value& value) {
  if constexpr (std::is_same_v<Value, std::nullopt_t>)
    return bind_null(index);
  else if constexpr (std::is_same_v<Value, std::optional<std::string>> ||
                     std::is_same_v<Value, std::optional<std::string_view>>)
    return value ? bind(index, std::string_view(*value)) : bind_null(index);
  else if constexpr (std::is_integral_v<Value>)
    return bind(index, static_cast<std::int64_t>(value));
  else if constexpr (std::is_convertible_v<const Value&, std::string_view>)
    return bind(index, std::string_view(value));
  else
    return bind_blob(index, std::span<const std::byte>(value));
}

template <class... Values>
std::expected<void, VaultError> Statement::bind_all(const Values&... values) {
  std::expected<void, VaultError> done;
  int index = 0;
  // Stops at the first failure: later binds are skipped.
  (void)((done = bind_value(++index, values), done.has_value()) && ...);
  return done;
}

template <class... Values>
std::expected<Statement, VaultError> Connection::bound(std::string_view sql,
                                                       const Values&... values) {
  CALDERMOSS_TRY(stmt, statement(sql));
  CALDERMOSS_CHECK(stmt.bind_all(values...));
  return stmt;
}

template <class... Values>
std::expected<std::optional<Statement>, VaultError> Connection::query_row(std::string_view sql,
                                                                          const Values&... values) {
  CALDERMOSS_TRY(stmt, bound(sql, values...));
  CALDERMOSS_TRY(row, stmt.step());
  if (!row)
    return std::optional<Statement>{};
  return std::optional<Statement>(std::move(stmt));
}

template <class... Values>
std::expected<bool, VaultError> Connection::exists(std::string_view sql, const Values&... values) {
  CALDERMOSS_TRY(row, query_row(sql, values...));
  return row.has_value();
}

template <class... Values>
std::expected<void, VaultError> Connection::run(std::string_view sql, const Values&... values) {
  CALDERMOSS_TRY(stmt, bound(sql, values...));
  return stmt.run();
}

template <class Visit, class... Values>
std::expected<void, VaultError> Connection::each_row(std::string_view sql, Visit&& visit,
                                                     const Values&... values) {
  CALDERMOSS_TRY(stmt, bound(sql, values...));
  for (;;) {
    CALDERMOSS_TRY(row, stmt.step());
    if (!row)
      return {};
    CALDERMOSS_CHECK(visit(static_cast<const Statement&>(stmt)));
  }
}

}  // namespace caldermoss::secret_vault::detail
