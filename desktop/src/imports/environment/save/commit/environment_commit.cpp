#include "imports/environment/save/commit/environment_commit.hpp"

#include <cstdint>
#include <utility>

#include "imports/environment/save/stage/environment_stage.hpp"
#include "imports/environment/sources/environment_sources.hpp"

namespace caldermoss::imports::environment_commit {
namespace {

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(environment_sources::kUnconfirmed));
}

}  // namespace

std::expected<NativeVaultReceipt, std::string> receipt(
    secret_vault::ImportEnvironmentReceipt vault_receipt, const NativeSaveIntent& intent) {
  auto stored = environment_private::read_stored_form(vault_receipt.intent);
  if (!stored)
    return refused();
  // Every member, lists in order: a receipt of a neighbouring save must not pass for this one.
  if (!(*stored == intent) || !stored->valid())
    return refused();
  if (!(vault_receipt.scope == environment_stage::scope(intent)))
    return refused();
  // Reported as signed 64-bit numbers: a negative revision cannot be one.
  if (vault_receipt.prior_revision < 0 || vault_receipt.revision < 0)
    return refused();

  NativeVaultReceipt out;
  out.intent = std::move(*stored);
  out.receipt_ref = std::move(vault_receipt.receipt_ref);
  out.prior_vault_revision = static_cast<std::uint64_t>(vault_receipt.prior_revision);
  out.vault_revision = static_cast<std::uint64_t>(vault_receipt.revision);
  out.saved_keys = std::move(vault_receipt.saved_keys);
  out.reused_keys = std::move(vault_receipt.reused_keys);
  out.blank_config_keys = std::move(vault_receipt.blank_keys);
  out.committed_at = std::move(vault_receipt.committed_at);
  if (!out.valid())
    return refused();
  return out;
}

}  // namespace caldermoss::imports::environment_commit
