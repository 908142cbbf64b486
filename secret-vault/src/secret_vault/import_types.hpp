#pragma once

// The environment-import operations a project import parks in the vault: what identifies one,
// what a caller stages, and the outcome of a commit, an abort or a fence.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "secret_vault/types.hpp"

namespace caldermoss::secret_vault {

// One operation and the project revision it was prepared against. Every text member is 1 to 128
// bytes without control characters; the revision is at least 0.
struct ImportEnvironmentScope {
  std::string import_ref;
  std::string project_id;
  std::string operation_id;
  std::string authority_ref;
  std::string snapshot_proof_ref;
  std::string submission_ref;
  std::int64_t expected_revision = 0;

  friend bool operator==(const ImportEnvironmentScope&, const ImportEnvironmentScope&) = default;
};

// One staged value. The same key may appear with different source references.
struct ImportEnvironmentValue {
  std::string key;
  SecretValue value;  // empty for a key that is to stay blank
  std::optional<std::string> source_ref;

  ImportEnvironmentValue clone() const { return {key, value.clone(), source_ref}; }
};

// A staging request, and the content of a staged operation.
struct ImportEnvironmentStage {
  ImportEnvironmentScope scope;
  std::string binding;  // the caller's binding text; stored and returned, never parsed
  std::string private_proof;
  std::vector<ImportEnvironmentValue> values;
};

struct ImportEnvironmentReceipt {
  ImportEnvironmentScope scope;
  std::string intent;  // the caller's intent text; compared byte for byte on a repeat
  std::string receipt_ref;
  std::int64_t prior_revision = 0;
  std::int64_t revision = 0;
  std::vector<std::string> saved_keys;  // each list in ascending byte order
  std::vector<std::string> reused_keys;
  std::vector<std::string> blank_keys;
  std::string committed_at;

  friend bool operator==(const ImportEnvironmentReceipt&,
                         const ImportEnvironmentReceipt&) = default;
};

struct ImportEnvironmentAbort {
  ImportEnvironmentScope scope;
  std::string binding;
  std::optional<std::string> intent;
  std::string attestation_ref;
  std::string checked_at;

  friend bool operator==(const ImportEnvironmentAbort&, const ImportEnvironmentAbort&) = default;
};

// Staged, committed or aborted, in that order.
using ImportEnvironmentState =
    std::variant<ImportEnvironmentStage, ImportEnvironmentReceipt, ImportEnvironmentAbort>;

// Which staged value becomes a key's value; ignored for a reused key.
struct ImportEnvironmentSelection {
  std::string key;
  std::optional<std::string> source_ref;
};

// The caller's decision for a staged operation, key by key.
struct ImportEnvironmentCommit {
  ImportEnvironmentScope scope;
  std::string intent;  // at most 1 MiB
  // Every key of the result, once each (at most 500).
  std::vector<ImportEnvironmentSelection> selections;
  // Keys whose current project value stays as it is.
  std::vector<std::string> reused_keys;
  // Existing keys that a staged value may overwrite.
  std::vector<std::string> replaced_keys;
  // Keys that end up blank: a staged empty value or a kept blank.
  std::vector<std::string> blank_keys;
};

// An operation id closed before any value of it was staged.
struct ImportEnvironmentUnissuedSubject {
  std::string project_id;
  std::string import_ref;    // 1 to 128 bytes, no control character
  std::string operation_id;  // 1 to 128 bytes, no control character
  std::string binding;       // at most 1 MiB, may be empty; never parsed

  friend bool operator==(const ImportEnvironmentUnissuedSubject&,
                         const ImportEnvironmentUnissuedSubject&) = default;
};

struct ImportEnvironmentUnissuedFence {
  ImportEnvironmentUnissuedSubject subject;
  std::string attestation_ref;
  std::string checked_at;

  friend bool operator==(const ImportEnvironmentUnissuedFence&,
                         const ImportEnvironmentUnissuedFence&) = default;
};

}  // namespace caldermoss::secret_vault
