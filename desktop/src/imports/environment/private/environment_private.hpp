#pragma once

// What carries one environment save between the agent service, the application and the secret
// vault, never shown to the page: the authority (which state of the import a save answers), the
// keys as the application stages them, the save intent, the agent service's context around it,
// the vault's receipt of a commit and the outcome reported back.
//
// Records compare member by member, texts byte for byte. The save intent's stored form is the
// exact byte string the vault keeps with the operation: the same intent always gives the same
// bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imports/environment/types/environment_types.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::environment_private {

using environment_types::Classification;
using environment_types::EnvironmentFile;
using environment_types::SourceEvidence;

struct EnvironmentAuthority {
  std::string authority_ref;
  std::string import_ref;
  std::string project_id;
  std::uint64_t import_revision = 0;
  std::uint64_t source_revision = 0;
  std::string baseline_sha;
  SourceEvidence proposal;
  std::optional<std::string> configuration_ref;  // exactly when environment_revision is not 0
  std::uint64_t environment_revision = 0;
  std::optional<std::string> request_ref;  // together with request_revision
  std::optional<std::uint64_t> request_revision;
  std::uint64_t expected_vault_revision = 0;
  std::string sidecar_generation;
  std::string native_generation;
  bool valid() const;
  friend bool operator==(const EnvironmentAuthority&, const EnvironmentAuthority&) = default;
};

// One key of a save as it is staged.
struct NativeEnvironmentKey {
  std::string requirement_ref;
  std::string key;
  Classification classification = Classification::credential;
  bool allow_blank = false;
  std::optional<std::string> selected_file_ref;
  friend bool operator==(const NativeEnvironmentKey&, const NativeEnvironmentKey&) = default;
};

// A key is deferred when its requirement is in `defer_requirement_ids`.
struct NativeSaveIntent {
  EnvironmentAuthority authority;
  std::string operation_id;
  std::string input_digest;
  std::string snapshot_proof_ref;
  std::string selection_digest;
  std::string native_submission_ref;
  std::vector<EnvironmentFile> files;
  std::vector<NativeEnvironmentKey> keys;
  std::vector<std::string> replace_keys;
  std::vector<std::string> reuse_keys;
  std::vector<std::string> defer_requirement_ids;
  bool valid() const;
  bool deferred(const NativeEnvironmentKey& key) const;
  friend bool operator==(const NativeSaveIntent&, const NativeSaveIntent&) = default;
};

// The agent service's answer around a save: the authority and what it has of the save.
struct NativeEnvironmentContext {
  EnvironmentAuthority authority;
  std::optional<NativeSaveIntent> save_intent;
  std::optional<environment_view::EnvironmentView> replay_view;
  std::optional<std::string> unissued_operation_id;
  // An unissued operation stands alone beside the authority; an intent and a replay may meet.
  bool valid() const;
  friend bool operator==(const NativeEnvironmentContext&,
                         const NativeEnvironmentContext&) = default;
};

// The vault's commit of an intent; the three key lists part the intent's non-deferred keys.
struct NativeVaultReceipt {
  NativeSaveIntent intent;
  std::string receipt_ref;
  std::uint64_t prior_vault_revision = 0;
  std::uint64_t vault_revision = 0;
  std::vector<std::string> saved_keys;
  std::vector<std::string> reused_keys;
  std::vector<std::string> blank_config_keys;
  std::string committed_at;
  bool valid() const;
  friend bool operator==(const NativeVaultReceipt&, const NativeVaultReceipt&) = default;
};

// How one save ended, as the application reports it.
struct Committed {
  NativeVaultReceipt receipt;
};
struct NotCommitted {
  NativeSaveIntent intent;
  std::string attestation_ref;
  std::string checked_at;
};
struct UnknownOutcome {
  NativeSaveIntent intent;
};
struct NotIssued {
  std::string operation_id;
  std::optional<std::string> stage_authority_ref;
  std::string attestation_ref;
  std::string checked_at;
};
struct UnissuedUnknown {
  std::string operation_id;
};
using NativeCommitResult =
    std::variant<Committed, NotCommitted, UnknownOutcome, NotIssued, UnissuedUnknown>;

// The bytes the vault keeps with the operation: compact, members in declaration order, every
// member written.
std::string stored_form(const NativeSaveIntent& intent);
// The vault's bytes back: one JSON value, only white space after it.
std::expected<NativeSaveIntent, json::ReadError> read_stored_form(std::string_view text);

// The values sent to the agent service: every object's members in ascending byte order.
json::Value to_value(const NativeSaveIntent& intent);
json::Value to_value(const NativeVaultReceipt& receipt);
json::Value to_value(const NativeCommitResult& result);
// The body of the acknowledgement: {"authorityRef", "result"}.
json::Value acknowledgement(std::string_view authority_ref, const NativeCommitResult& result);

CALDERMOSS_IMPORT_FORM(EnvironmentAuthorityForm, EnvironmentAuthority);
CALDERMOSS_IMPORT_FORM(NativeEnvironmentKeyForm, NativeEnvironmentKey);
CALDERMOSS_IMPORT_FORM(NativeSaveIntentForm, NativeSaveIntent);
CALDERMOSS_IMPORT_FORM(NativeEnvironmentContextForm, NativeEnvironmentContext);

}  // namespace caldermoss::imports::environment_private
