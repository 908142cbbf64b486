/*
 * Answers one yes-or-no question from the transaction file on disk: first whether it exists, then
 * whether the store opens and reads, and last which stage the record is in. Each step that cannot
 * give a clear answer ends in false.
 */
#include "updates/admission/admission.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "updates/installation/staging/paths/staging_paths.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::admission {

bool maintenance_allowed(const std::filesystem::path& app_data_directory) {
  return maintenance_allowed(app_data_directory, transaction_store::configured_origins());
}

bool maintenance_allowed(const std::filesystem::path& app_data_directory,
                         const EnvironmentOrigins& origins) {
  const auto file =
      app_data_directory / staging_paths::kStoreDirectory / transaction_store::kTransactionName;
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as an existing file. Only ENOENT means
  // there is no transaction; a permission error, for example, refuses.
  if (::lstat(file.c_str(), &st) != 0)
    return errno == ENOENT;
  auto store = transaction_store::TransactionStore::open(app_data_directory, origins);
  if (!store)
    return false;
  auto record = store->read();
  if (!record)
    return false;
  if (!*record)
    return true;
  using transaction_state::TransactionStage;
  switch ((*record)->stage) {
    case TransactionStage::installing:
      return false;
    case TransactionStage::activated:
      // The process that handed the installation over may still run from the old files.
      return !(*record)->settlement || process_is_gone((*record)->settlement->native_pid);
    case TransactionStage::staging:
    case TransactionStage::ready:
    case TransactionStage::healthy:
    case TransactionStage::failed:
      return true;
  }
  // Reached only if the stage holds a value outside the enumerators, which also refuses.
  return false;
}

}  // namespace caldermoss::updates::admission
