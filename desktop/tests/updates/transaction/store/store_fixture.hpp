#pragma once

// A data directory with an update store, and files put into it the way a damaged or older
// store would hold them.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::transaction_store {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;

class StoreTest : public ::testing::Test {
 protected:
  TransactionStore open() {
    auto store = TransactionStore::open(data_.path(), fx::kOrigins);
    EXPECT_TRUE(store) << (store ? "" : error::code(store.error()));
    return std::move(*store);
  }
  fs::path file(const std::string& name) const { return data_.path() / "app-updates" / name; }
  // A private file of the store, as a writer of another version might have left it.
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(data_.path() / "app-updates");
    fs::permissions(data_.path() / "app-updates", fs::perms::owner_all);
    test_support::write_file(file(name), text);
    fs::permissions(file(name), fs::perms::owner_read | fs::perms::owner_write);
  }
  void put_record(const transaction_state::TransactionRecord& record) {
    put("transaction.json", *json::write(transaction_state::to_json(record)));
  }
  std::string contents(const std::string& name) const {
    return test_support::read_file(file(name));
  }

  test_support::TempDir data_;
};

}  // namespace caldermoss::updates::transaction_store
