#pragma once

// The update store of a test's data directory, with the fixture's origins.

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "app_updates/transaction_store/transaction_store.hpp"
#include "transaction_fixture.hpp"

namespace caldermoss::app_updates::transaction_fixture {

inline transaction_store::TransactionStore open_store(const std::filesystem::path& data) {
  auto store = transaction_store::TransactionStore::open(data, kOrigins);
  EXPECT_TRUE(store);
  return std::move(*store);
}

// `record` becomes the stored transaction, whatever was stored before.
inline void put_record(const std::filesystem::path& data, const TransactionRecord& record) {
  std::filesystem::remove(data / "app-updates/transaction.json");
  ASSERT_TRUE(open_store(data).write_with_installed_app(
      record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
}

}  // namespace caldermoss::app_updates::transaction_fixture
