#pragma once

// What stays native of an MCP connection: its credential versions and picked programs, kept in
// the vault under the connection's own scope, and the one service that reaches them.
//
// Scope layout: "auth:<revision>" holds the CredentialEnvelope of that credential revision;
// "executable:<reference>" holds one StoredExecutable. Credential values live only in zeroed
// buffers, here and in every caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"
#include "secret_vault/types.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::mcp_connections::credentials {

using secret_vault::VaultError;
using secret_vault_handle::SecretVault;
// Named values in ascending byte order of their names; each value zeroed when released.
using Values = secret_vault::SecretValues;

inline constexpr std::string_view kInvalidValuesText = "Enter valid named connection credentials.";
inline constexpr std::string_view kReadFailedText =
    "Connection credentials need to be saved again before testing.";
inline constexpr std::string_view kRenewalNotSavedText = "The renewed sign-in could not be saved.";
inline constexpr std::string_view kChooseExecutableText = "Choose the connection executable again.";
inline constexpr std::string_view kVerificationUnfinishedText =
    "Executable verification did not finish.";

inline constexpr std::size_t kMaxValues = 32;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 64000;

// The credentials of one credential revision of one connection.
struct CredentialEnvelope {
  std::string endpoint;
  std::int64_t credential_revision = 0;
  Values values;
};

// Compact {"endpoint","credentialRevision","values"}, values by name, into a zeroed buffer.
secret::SecretBuffer write_envelope(const CredentialEnvelope& envelope);
// All three members, nothing else, nothing twice; a repeated value name keeps its last value.
// Every string read is zeroed before this returns.
std::expected<CredentialEnvelope, json::ReadError> read_envelope(std::string_view text);

// 1 to 32 entries; names of 1 to 128 ASCII letters, digits, "_" or "-"; values of 1 to 64,000
// bytes without a NUL.
std::expected<void, std::string> validate_values(const Values& values);

// Whether renewed sign-in values may replace the stored ones: only the token text, its expiry and
// its time of receipt may change; the issuer and resource must be there and stay.
bool renewal_preserves_grant(const Values& stored, const Values& renewed);

// Values as a member of a record: a JSON object of strings, each copied into a zeroed buffer (the
// caller zeroes the strings it parsed). Never written back to JSON: the envelope has its writer.
struct SecretValues {
  using type = Values;
  static std::expected<Values, json::ReadError> read(const json::Value& value,
                                                     std::string_view path = {});
};
// A deep copy, for a record that must be sent and kept.
Values clone(const Values& values);

// Durations of the connection work, on one clock (tests pass a manual one).
struct Timings {
  async_runtime::Duration request_limit = std::chrono::seconds(5);
  async_runtime::Duration sign_in_start_limit = std::chrono::seconds(15);
  async_runtime::Duration sign_in_poll = std::chrono::seconds(1);
  async_runtime::Duration sign_in_limit = std::chrono::seconds(600);
  const async_runtime::Clock* clock = &async_runtime::steady_clock();

  async_runtime::Deadline request_deadline() const {
    return async_runtime::Deadline::after(*clock, request_limit);
  }
};

// The one lock that every change and hand-out of a connection's stored credentials or programs
// holds from start to end: saves and removals, the program pick, the test's delivery, cleanup
// repair, renewals and the end of a browser sign-in. One holder at a time, held across requests.
class CredentialLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    void release();

   private:
    friend class CredentialLock;
    explicit Guard(CredentialLock* lock) : lock_(lock) {}
    CredentialLock* lock_;
  };

  // Waits for the lock; nothing when `stop` is requested first.
  std::optional<Guard> acquire(std::stop_token stop = {});
  bool held() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
};

struct CredentialStatus {
  std::int64_t credential_revision = 0;
  bool credentials_configured = false;
};

class McpConnectionSecrets : public std::enable_shared_from_this<McpConnectionSecrets> {
 public:
  // `runtime` runs the blocking file checks and the sign-in completions.
  static std::shared_ptr<McpConnectionSecrets> create(
      SecretVault vault, std::shared_ptr<async_runtime::Runtime> runtime, Timings timings = {});

  const SecretVault& vault() const { return vault_; }
  CredentialLock& lock() const { return lock_; }
  async_runtime::Runtime& runtime() const { return *runtime_; }
  const Timings& timings() const { return timings_; }

  // The values of that stored revision when its envelope names that endpoint and revision.
  // Any failure: "Connection credentials need to be saved again before testing.".
  std::expected<Values, std::string> read(std::string_view connection_id, std::string_view endpoint,
                                          std::int64_t credential_revision) const;
  // Replaces the stored envelope of the same revision and endpoint by the renewed one, only when
  // the renewal keeps the grant and the scope did not move meanwhile. The value rule's text, or
  // "The renewed sign-in could not be saved.".
  std::expected<void, std::string> replace_renewed(std::string_view connection_id,
                                                   const CredentialEnvelope& renewed) const;
  // The verified canonical path of the connection's picked program, or why not.
  std::expected<std::string, std::string> resolve_executable(std::string_view connection_id,
                                                             std::string_view reference) const;

  // Single vault jobs; the vault's kind passes through. `until` bounds the wait for the answer.
  std::expected<CredentialStatus, VaultError> status(std::string_view connection_id,
                                                     std::int64_t credential_revision) const;
  // revision_conflict, and nothing written, when that revision is already stored.
  std::expected<void, VaultError> stage(
      std::string_view connection_id, std::int64_t credential_revision,
      secret::SecretBuffer envelope,
      const async_runtime::Deadline& until = async_runtime::Deadline::never()) const;
  std::expected<void, VaultError> discard(
      std::string_view connection_id, std::int64_t credential_revision,
      const async_runtime::Deadline& until = async_runtime::Deadline::never()) const;
  // Every "auth:" secret but the kept one; programs stay.
  std::expected<void, VaultError> cleanup_credentials(
      std::string_view connection_id, std::optional<std::int64_t> keep,
      const async_runtime::Deadline& until = async_runtime::Deadline::never()) const;
  // Every secret of the connection.
  std::expected<void, VaultError> cleanup_connection_locked(std::string_view connection_id) const;
  std::expected<void, VaultError> register_executable(std::string_view connection_id,
                                                      std::string_view reference,
                                                      secret::SecretString record) const;

 private:
  McpConnectionSecrets(SecretVault vault, std::shared_ptr<async_runtime::Runtime> runtime,
                       Timings timings)
      : vault_(std::move(vault)), runtime_(std::move(runtime)), timings_(timings) {}

  SecretVault vault_;
  std::shared_ptr<async_runtime::Runtime> runtime_;
  Timings timings_;
  mutable CredentialLock lock_;
};

}  // namespace caldermoss::mcp_connections::credentials
