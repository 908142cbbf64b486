/*
 * Checks that maintenance is allowed only when the update store gives a clear answer. The fixture
 * writes a transaction record into a temporary data directory, lets go of the store, and then has
 * maintenance_allowed examine the same directory; holding the store meanwhile would make it busy
 * and turn the answer into no. The first test goes through the stages, the second through stores
 * that cannot be opened, read or examined, and the last through the check for an ended process.
 */
#include "updates/admission/admission.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support/test_support.hpp"
#include "transaction_fixture.hpp"
#include "updates/transaction/store/transaction_store.hpp"

namespace caldermoss::updates::admission {
namespace {

namespace fs = std::filesystem;
namespace fx = transaction_fixture;
using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;
using Stage = TransactionStage;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // An ended child that has not been waited for keeps its process id and would still look alive to
  // a signal probe, hence the wait before this.
  return pid;
}

class MaintenanceAllowed : public ::testing::Test {
 protected:
  void store(const TransactionRecord& record) {
    auto opened = transaction_store::TransactionStore::open(data_.path(), fx::kOrigins);
    ASSERT_TRUE(opened);
    // Clears the previous case's record, so each case starts without a transaction.
    fs::remove(data_.path() / "app-updates" / "transaction.json");
    ASSERT_TRUE(opened->write_with_installed_app(
        record, transaction_store::WriteMode::replace_with_new, 0, std::nullopt));
  }
  bool allowed() { return maintenance_allowed(data_.path(), fx::kOrigins); }

  test_support::TempDir data_;
};

TEST_F(MaintenanceAllowed, DecidesByTheStoredStage) {
  EXPECT_TRUE(allowed()) << "no store at all";
  ASSERT_TRUE(transaction_store::TransactionStore::open(data_.path(), fx::kOrigins));
  EXPECT_TRUE(allowed()) << "a store without a transaction";

  const auto activated_by = [](std::optional<std::int32_t> pid) {
    auto r = fx::record(Stage::activated);
    if (pid)
      r.settlement = runtime::update_transaction::OwnerSettlement{*pid, 3, 1};
    return r;
  };
  // installing refuses outright, while activated refuses only as long as the process named in its
  // settlement lives.
  const struct {
    const char* name;
    TransactionRecord record;
    bool allowed;
  } cases[] = {
      {"staging", fx::record(Stage::staging), true},
      {"ready", fx::record(Stage::ready), true},
      {"installing", fx::record(Stage::installing), false},
      {"activated without settlement", activated_by(std::nullopt), true},
      {"activated, settled by a live process", activated_by(::getpid()), false},
      {"activated, settled by an ended process", activated_by(ended_process()), true},
      {"healthy", fx::record(Stage::healthy), true},
      {"failed", fx::record(Stage::failed), true},
  };
  for (const auto& c : cases) {
    store(c.record);
    EXPECT_EQ(allowed(), c.allowed) << c.name;
  }
}

TEST_F(MaintenanceAllowed, EveryDoubtRefuses) {
  const auto file = data_.path() / "app-updates" / "transaction.json";
  store(fx::record(Stage::failed));
  // Establishes a yes first, so the refusals below come from what each step changes.
  ASSERT_TRUE(allowed());

  // Held by another opener: busy is not a yes.
  {
    auto held = transaction_store::TransactionStore::open(data_.path(), fx::kOrigins);
    ASSERT_TRUE(held);
    EXPECT_FALSE(allowed()) << "store busy";
  }
  // A record of another build's update host does not read.
  EXPECT_FALSE(maintenance_allowed(data_.path(), {"https://elsewhere.test", "https://x.test"}));

  test_support::write_file(file, "{\"schemaVersion\":1");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(allowed()) << "unparsable";

  fs::remove(file);
  // The link's target does not exist, so a check that follows links would take the record for
  // absent, and absent means yes.
  fs::create_symlink(data_.path() / "elsewhere", file);
  EXPECT_FALSE(allowed()) << "a link";

  // Not absent, only impossible to examine: the store is no directory.
  fs::remove_all(data_.path() / "app-updates");
  test_support::write_file(data_.path() / "app-updates", "");
  EXPECT_FALSE(allowed()) << "cannot be examined";
}

TEST(ProcessIsGone, OnlyAnEndedProcessIsGone) {
  // kill() takes zero and negative numbers as process groups, so they name no single process that
  // could have ended.
  EXPECT_FALSE(process_is_gone(0));
  EXPECT_FALSE(process_is_gone(-5));
  EXPECT_FALSE(process_is_gone(::getpid()));
  EXPECT_TRUE(process_is_gone(ended_process()));
}

}  // namespace
}  // namespace caldermoss::updates::admission
