#pragma once

// One environment save of one import as the agent service, the application and the vault each
// hold it, to change one thing at a time, and the vault steps a save would have taken.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "../flow/fixture.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "secret_vault/vault.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::imports::environment_recover_fixture {

using namespace environment_private;
using environment_types::Classification;

using environment_flow_fixture::ref;

inline EnvironmentAuthority authority() {
  return environment_flow_fixture::requested_authority(0);
}

// API_KEY typed by the user, nothing read from a file.
inline NativeSaveIntent intent(const EnvironmentAuthority& a = authority()) {
  NativeSaveIntent i;
  i.authority = a;
  i.operation_id = ref(601);
  i.input_digest = std::string(64, 'c');
  i.snapshot_proof_ref = ref(301);
  i.selection_digest = std::string(64, 'b');
  i.native_submission_ref = ref(602);
  i.keys = {{ref(201), "API_KEY", Classification::credential, false, std::nullopt}};
  return i;
}

// The binding a stage of exactly `i` carries.
inline environment_stage::StageBinding binding(const NativeSaveIntent& i) {
  environment_stage::StageBinding b;
  b.authority = i.authority;
  b.input.request_ref = i.authority.request_ref.value_or("");
  b.input.expected_request_revision = i.authority.request_revision.value_or(0);
  b.input.operation_id = i.operation_id;
  b.input.replace_keys = i.replace_keys;
  b.input.reuse_keys = i.reuse_keys;
  b.input.defer_requirement_ids = i.defer_requirement_ids;
  b.files = i.files;
  b.keys = i.keys;
  b.snapshot_proof_ref = i.snapshot_proof_ref;
  b.selection_digest = i.selection_digest;
  b.native_submission_ref = i.native_submission_ref;
  return b;
}

// The vault steps of a save: its stage, then its commit.
inline void stage(const secret_vault_handle::SecretVault& vault, const NativeSaveIntent& i,
                  std::string_view value) {
  const auto b = binding(i);
  auto staged = vault.execute([&](secret_vault::Vault& v) {
    secret_vault::ImportEnvironmentStage s;
    s.scope = b.scope();
    s.binding = *environment_stage::write_binding(b);
    s.private_proof = "[]";
    s.values.push_back({"API_KEY", secret::SecretString::copy_of(value), std::nullopt});
    return v.stage_import_environment(std::move(s));
  });
  ASSERT_TRUE(staged);
}

inline secret_vault::ImportEnvironmentReceipt commit(const secret_vault_handle::SecretVault& vault,
                                                     const NativeSaveIntent& i) {
  auto committed = vault.execute([&](secret_vault::Vault& v) {
    secret_vault::ImportEnvironmentCommit c;
    c.scope = environment_stage::scope(i);
    c.intent = stored_form(i);
    c.selections = {{"API_KEY", std::nullopt}};
    return v.commit_import_environment(std::move(c));
  });
  EXPECT_TRUE(committed);
  return committed ? *committed : secret_vault::ImportEnvironmentReceipt{};
}

// What the vault holds of the save's operation.
inline std::optional<secret_vault::ImportEnvironmentState> state(
    const secret_vault_handle::SecretVault& vault, const NativeSaveIntent& i) {
  auto read = vault.execute([&](secret_vault::Vault& v) {
    return v.lookup_import_environment_operation(i.authority.project_id, i.operation_id);
  });
  EXPECT_TRUE(read);
  return read ? std::move(*read) : std::nullopt;
}

}  // namespace caldermoss::imports::environment_recover_fixture
