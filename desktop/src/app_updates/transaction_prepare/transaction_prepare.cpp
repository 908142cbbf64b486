/*
 * Ends an update transaction early by rewriting its stored record with the failed stage and an
 * error code. The stored stage decides whether that is still possible, and the write carries the
 * revision that was read.
 */
#include "app_updates/transaction_prepare/transaction_prepare.hpp"

#include <limits>
#include <string>

#include "result/try.hpp"

namespace caldermoss::app_updates::transaction_prepare {

using runtime_setup::update_transaction::TransactionStage;

std::expected<void, UpdateError> fail_stage(const TransactionStore& store, std::string_view id,
                                            UpdateError error) {
  // Read errors are passed on; an absent record and one with another id get the same answer, so a
  // late caller cannot fail a newer transaction.
  CALDERMOSS_TRY(stored, store.read());
  if (!stored || stored->id != id)
    return std::unexpected(UpdateError::transaction_invalid);
  switch (stored->stage) {
    // Repeating the call succeeds without a write, so the first failure code is kept.
    case TransactionStage::failed:
      return {};
    case TransactionStage::installing:
    case TransactionStage::activated:
    case TransactionStage::healthy:
      return std::unexpected(UpdateError::preparation_invalid);
    case TransactionStage::staging:
    case TransactionStage::ready:
      break;
  }
  // The next revision would wrap to zero, so the largest value is refused before the increment.
  if (stored->revision == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(UpdateError::transaction_invalid);
  // The copy keeps all other members, such as a candidate already present; the rules for the
  // failed stage demand nothing but a known failure code.
  auto failed = *stored;
  failed.revision += 1;
  failed.stage = TransactionStage::failed;
  failed.failure_code = std::string(error::code(error));
  // With revision 4 stored, the new record says 5 and 4 is passed beside it as the revision it
  // follows.
  return store.write_with_installed_app(failed, transaction_store::WriteMode::continuing,
                                        stored->revision, std::nullopt);
}

// The store opened here lives until the return, so its lock covers both the read and the write.
std::expected<void, UpdateError> fail_stage(const std::filesystem::path& app_data_directory,
                                            std::string_view id, UpdateError error,
                                            const transaction_state::EnvironmentOrigins& origins) {
  CALDERMOSS_TRY(store, TransactionStore::open(app_data_directory, origins));
  return fail_stage(store, id, error);
}

}  // namespace caldermoss::app_updates::transaction_prepare
