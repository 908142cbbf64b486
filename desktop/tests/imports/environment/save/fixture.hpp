#pragma once

// A committed save as the agent service and the vault each hold it, to change one thing at a time.

#include <string>
#include <utility>

#include "../flow/fixture.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/save/stage/environment_stage.hpp"
#include "secret_vault/import_types.hpp"

namespace caldermoss::imports::environment_save_fixture {

using namespace environment_private;
using environment_types::Classification;

using environment_flow_fixture::ref;

inline EnvironmentAuthority authority() {
  return environment_flow_fixture::requested_authority(3);
}

// API_KEY replaced from a file; DATABASE_URL and PUBLIC_URL kept as stored.
inline NativeSaveIntent intent() {
  NativeSaveIntent i;
  i.authority = authority();
  i.operation_id = ref(601);
  i.input_digest = std::string(64, 'c');
  i.snapshot_proof_ref = ref(301);
  i.selection_digest = std::string(64, 'b');
  i.native_submission_ref = ref(602);
  i.files = {{ref(101), ".env", 0}};
  i.keys = {{ref(201), "API_KEY", Classification::credential, false, ref(101)},
            {ref(202), "DATABASE_URL", Classification::ordinary, false, std::nullopt},
            {ref(203), "PUBLIC_URL", Classification::public_value, true, std::nullopt}};
  i.replace_keys = {"API_KEY"};
  i.reuse_keys = {"DATABASE_URL", "PUBLIC_URL"};
  return i;
}

inline secret_vault::ImportEnvironmentReceipt vault_receipt(const NativeSaveIntent& stored) {
  secret_vault::ImportEnvironmentReceipt r;
  r.scope = environment_stage::scope(stored);
  r.intent = stored_form(stored);
  r.receipt_ref = ref(950);
  r.prior_revision = 3;
  r.revision = 4;
  r.saved_keys = {"API_KEY"};
  r.reused_keys = {"DATABASE_URL", "PUBLIC_URL"};
  r.committed_at = "2026-12-27T15:30:00Z";
  return r;
}

}  // namespace caldermoss::imports::environment_save_fixture
