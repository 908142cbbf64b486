/*
 * Builds one consistent environment save for tests to start from: an authority, an intent that
 * embeds it, and a vault receipt made from an intent. The receipt takes its scope and stored
 * intent from its argument, but its keys and revisions are fixed to suit the default intent, so a
 * test that changes those in the intent must change them in the receipt as well.
 */
#pragma once

// A committed save as the agent service and the vault each hold it, to change one thing at a time.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "project_imports/environment_private/environment_private.hpp"
#include "project_imports/environment_stage/environment_stage.hpp"
#include "secret_vault/import_types.hpp"

namespace caldermoss::project_imports::environment_save_fixture {

using namespace environment_private;
using environment_types::Classification;

// Writes n in hex into the first and last groups of a UUID of version 4 form: ref(800) is
// 00000320-0000-4000-8000-000000000320.
inline std::string ref(unsigned n) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
}

inline EnvironmentAuthority authority() {
  EnvironmentAuthority a;
  a.authority_ref = ref(800);
  a.import_ref = ref(1);
  a.project_id = ref(801);
  a.import_revision = 7;
  a.source_revision = 4;
  a.baseline_sha = std::string(40, 'a');
  a.proposal = {ref(900), 2, std::string(64, 'a')};
  a.configuration_ref = ref(300);
  a.environment_revision = 5;
  a.request_ref = ref(500);
  a.request_revision = 2;
  a.expected_vault_revision = 3;
  a.sidecar_generation = ref(802);
  a.native_generation = ref(803);
  return a;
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
  // The last field ties a key to its file: ref(101) is the id of the .env entry above, and the
  // keys kept as stored have none.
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
  // Equals the authority's expected_vault_revision, 3; the save moves the vault on by one, to 4.
  r.prior_revision = 3;
  r.revision = 4;
  r.saved_keys = {"API_KEY"};
  r.reused_keys = {"DATABASE_URL", "PUBLIC_URL"};
  r.committed_at = "2026-12-27T15:30:00Z";
  return r;
}

}  // namespace caldermoss::project_imports::environment_save_fixture
