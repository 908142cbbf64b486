#pragma once

// The stored form of an environment-import operation and its exact JSON text. The text of a
// record is what gets sealed, and the text of a scope is hashed into the equality proof, so the
// writers produce one fixed byte form: compact, members in declared order, absent members as
// null. The readers are strict: an undeclared, repeated or missing member fails the whole read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_vault/import_types.hpp"

namespace caldermoss::secret_vault::detail {

struct StoredImportValue {
  std::optional<std::string> source_ref;
  std::string key;
  SecretValue value;
};

enum class ImportStateKind { staged, committed, aborted };

struct StoredImport {
  ImportEnvironmentScope scope;
  std::string binding;
  std::string private_proof;
  std::vector<StoredImportValue> values;
  std::vector<std::uint8_t> equality_proof;
  std::optional<ImportEnvironmentReceipt> receipt;
  std::optional<ImportEnvironmentAbort> abort;

  ImportStateKind kind() const;
  // "staged", "committed" or "aborted", as the row's state column holds it.
  std::string_view state_text() const;
  // Consumes the record; the staged values move on, everything else is dropped.
  ImportEnvironmentState state() &&;
  // Wipes and drops the staged values and the private proof.
  void drop_staged_content();
};

// Compact JSON texts; nullopt when a text member is not UTF-8.
std::optional<std::string> write_scope(const ImportEnvironmentScope& scope);
std::optional<secret::SecretBuffer> write_stored_import(const StoredImport& record);
std::optional<std::string> write_fence(const ImportEnvironmentUnissuedFence& fence);

std::expected<StoredImport, json::ReadError> read_stored_import(std::string_view text);
std::expected<ImportEnvironmentUnissuedFence, json::ReadError> read_fence(std::string_view text);

}  // namespace caldermoss::secret_vault::detail
