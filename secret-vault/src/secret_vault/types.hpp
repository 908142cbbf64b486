#pragma once

// What the vault stores and hands out: scopes, secrets to save, plaintext values and metadata.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret/secret_buffer.hpp"
#include "secret_vault/error.hpp"

namespace caldermoss::secret_vault {

// Plaintext of one secret; zeroed when released, copied only with clone().
using SecretValue = caldermoss::secret::SecretString;

enum class ScopeKind : std::uint8_t { provider, project, connection };

// "provider", "project" or "connection": the text the database and the associated data carry.
std::string_view kind_text(ScopeKind kind);

// The owner of a group of secrets: an outside service, a project or a connection.
class SecretScope {
 public:
  // These copy the identifier and check nothing; see validate().
  static SecretScope provider(std::string_view id) { return {ScopeKind::provider, id}; }
  static SecretScope project(std::string_view id) { return {ScopeKind::project, id}; }
  static SecretScope connection(std::string_view id) { return {ScopeKind::connection, id}; }

  ScopeKind kind() const { return kind_; }
  std::string_view kind_text() const { return secret_vault::kind_text(kind_); }
  const std::string& id() const { return id_; }

  // 1 to 512 bytes of UTF-8 without control characters; a provider must be one of the known
  // outside services. Any failure is invalid_input.
  std::expected<void, VaultError> validate() const;

  // Compact JSON object {"kind":...,"id":...}; these exact bytes are bound into every ciphertext.
  // Fails (invalid_input) only for an identifier that is not UTF-8.
  std::expected<std::string, VaultError> serialized() const;

  friend bool operator==(const SecretScope&, const SecretScope&) = default;

 private:
  SecretScope(ScopeKind kind, std::string_view id) : kind_(kind), id_(id) {}
  ScopeKind kind_;
  std::string id_;
};

// One secret to write. The value is zeroed when the input is dropped.
struct SecretInput {
  SecretInput(std::string_view name_, SecretValue value_) : name(name_), value(std::move(value_)) {}

  std::string name;
  SecretValue value;
  std::optional<std::string> description;
  std::optional<std::string> created_at;  // stored instead of the current time when set
  std::optional<std::string> updated_at;

  // Name: 1 to 1024 bytes, UTF-8, no control character. Value: 1 byte to 1 MiB of UTF-8 text
  // without NUL. Any failure is invalid_input.
  std::expected<void, VaultError> validate() const;
};

// Everything stored about one secret except its value.
struct SecretMetadata {
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::int64_t revision = 0;  // the scope revision of the secret's last write
  std::optional<std::string> last_validated_at;
  std::optional<std::string> validated_model;

  friend bool operator==(const SecretMetadata&, const SecretMetadata&) = default;
};

struct StoredSecret {
  SecretMetadata metadata;
  SecretValue value;
};

struct ScopeMetadata {
  std::vector<SecretMetadata> secrets;  // ascending byte order of name
  std::int64_t revision = 0;            // 0 for a scope never written
};

// Values keyed by name in ascending byte order.
using SecretValues = std::map<std::string, SecretValue, std::less<>>;

// A consistent view of a project's secrets at one scope revision.
struct ProjectSnapshot {
  ScopeMetadata metadata;
  SecretValues values;
};

// What one captured submission covered and the project revision it produced.
struct CaptureReceipt {
  std::vector<std::string> submitted_keys;  // ascending byte order, each once
  std::int64_t revision = 0;

  friend bool operator==(const CaptureReceipt&, const CaptureReceipt&) = default;
};

}  // namespace caldermoss::secret_vault
