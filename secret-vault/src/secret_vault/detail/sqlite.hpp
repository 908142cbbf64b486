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
#include <utility>
#include <vector>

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

}  // namespace caldermoss::secret_vault::detail
