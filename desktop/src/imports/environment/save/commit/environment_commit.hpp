#pragma once

// The one place a vault receipt of an environment commit is accepted: it becomes the receipt the
// agent service is told about only when it was made for exactly the save intent the agent service
// holds. A refused receipt is only dropped here; the vault keeps its commit, so it can be read
// again later.

#include <expected>
#include <string>

#include "imports/environment/private/environment_private.hpp"
#include "secret_vault/import_types.hpp"

namespace caldermoss::imports::environment_commit {

using environment_private::NativeSaveIntent;
using environment_private::NativeVaultReceipt;

// The environment message on any mismatch. No lock, no input or output.
std::expected<NativeVaultReceipt, std::string> receipt(
    secret_vault::ImportEnvironmentReceipt vault_receipt, const NativeSaveIntent& intent);

}  // namespace caldermoss::imports::environment_commit
