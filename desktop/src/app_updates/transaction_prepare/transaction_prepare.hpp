#pragma once

// Preparing an update transaction: the runtime's errors in update terms, and ending a transaction
// that will not reach installation.

#include <filesystem>
#include <string_view>

#include "app_updates/error/error.hpp"
#include "app_updates/transaction_store/transaction_store.hpp"

namespace caldermoss::app_updates::transaction_prepare {

using error::runtime_error;
using error::UpdateError;
using transaction_store::TransactionStore;

// Marks transaction `id` failed with `error`'s code. Another or no transaction is
// UPDATE_TRANSACTION_INVALID; one already failed stays as it is; one that began installing is
// UPDATE_PREPARATION_INVALID.
std::expected<void, UpdateError> fail_stage(const TransactionStore& store, std::string_view id,
                                            UpdateError error);
std::expected<void, UpdateError> fail_stage(const std::filesystem::path& app_data_directory,
                                            std::string_view id, UpdateError error);

}  // namespace caldermoss::app_updates::transaction_prepare
