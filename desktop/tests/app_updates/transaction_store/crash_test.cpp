// A writer killed at any moment leaves each store file as it was before or after the write it
// was making, never anything else.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.hpp"
#include "store_fixture.hpp"

namespace caldermoss::app_updates::transaction_store {
namespace {

using transaction_state::TransactionStage;

std::string discovery_digest(std::uint64_t generation) {
  return *digest::sha256_hex(std::to_string(generation));
}

// One round of every write the store makes, each one step further than the last.
bool write_round(const fs::path& data) {
  auto store = TransactionStore::open(data, fx::kOrigins);
  if (!store)
    return false;
  auto record = store->read();
  if (!record || !*record)
    return false;
  auto next = **record;
  ++next.revision;
  if (!store->write_with_installed_app(next, WriteMode::continuing, (*record)->revision,
                                       std::nullopt))
    return false;
  auto floor = store->floor(Environment::production);
  if (!floor ||
      !store->accept_floor(fx::binding("1.5.0", Environment::production, floor->generation + 1)))
    return false;
  auto seen = store->discovery_floor(Environment::production);
  if (!seen)
    return false;
  const std::uint64_t generation = *seen ? (*seen)->generation + 1 : 1;
  const CheckedDiscovery discovery{Environment::production, generation,
                                   discovery_digest(generation), 0, UINT64_MAX};
  return store->accept_selection(discovery, Selection{}).has_value();
}

// Writes rounds until killed, one byte down `done` after each.
[[noreturn]] void writer(const fs::path& data, int done) {
  for (;;) {
    const char ok = write_round(data) ? '+' : '!';
    if (::write(done, &ok, 1) != 1 || ok == '!')
      ::_exit(1);
  }
}

struct Seen {
  std::uint64_t revision = 0;
  std::uint64_t floor = 0;
  std::uint64_t discovery = 0;
};

class CrashTest : public StoreTest {
 protected:
  Seen seen() {
    auto store = open();
    Seen out;
    auto record = store.read();
    EXPECT_TRUE(record && *record) << "transaction.json";
    if (record && *record)
      out.revision = (*record)->revision;
    auto floor = store.floor(Environment::production);
    EXPECT_TRUE(floor) << "floors.json";
    if (floor)
      out.floor = floor->generation;
    auto discovery = store.discovery_floor(Environment::production);
    EXPECT_TRUE(discovery) << "discovery floor";
    if (discovery && *discovery) {
      out.discovery = (*discovery)->generation;
      EXPECT_EQ((*discovery)->sha256, discovery_digest(out.discovery));
    }
    // The pin is written after the floor: a kill between the two leaves the older pin, which
    // then names another record.
    auto selection = store.selection(Environment::production);
    EXPECT_TRUE(selection || selection.error() == UpdateError::requirement_mismatch);
    return out;
  }

  // Runs the writer for two rounds, then kills it `fraction` of a round's time into its third,
  // so that successive kills land on every step of a round.
  void kill_into_third_round(double fraction) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      writer(data_.path(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<Clock::time_point> finished;
    while (finished.size() < 2 && Clock::now() < deadline) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      char c = 0;
      if (::read(pipe_fds[0], &c, 1) != 1 || c != '+')
        break;
      finished.push_back(Clock::now());
    }
    if (finished.size() == 2)
      std::this_thread::sleep_for((finished[1] - finished[0]) * fraction);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(pipe_fds[0]);
    ASSERT_EQ(finished.size(), 2u) << "the writer stopped on its own";
  }
};

TEST_F(CrashTest, AKilledWriterLeavesTheOldOrTheNewRecord) {
  {
    auto store = open();
    ASSERT_TRUE(store.write_with_installed_app(fx::record(TransactionStage::ready),
                                               WriteMode::replace_with_new, 0, std::nullopt));
  }
  Seen before = seen();
  constexpr int kKills = 36;
  for (int kill = 0; kill < kKills; ++kill) {
    kill_into_third_round(static_cast<double>(kill % 12) / 12.0);
    const Seen after = seen();
    // Each file is two writes on, or three when the third was made before the kill.
    EXPECT_GE(after.revision, before.revision + 2) << kill;
    EXPECT_LE(after.revision, before.revision + 3) << kill;
    EXPECT_GE(after.floor, before.floor + 2) << kill;
    EXPECT_LE(after.floor, before.floor + 3) << kill;
    EXPECT_GE(after.discovery, before.discovery + 2) << kill;
    EXPECT_LE(after.discovery, before.discovery + 3) << kill;
    if (HasFailure())
      return;
    before = after;
  }
}

}  // namespace
}  // namespace caldermoss::app_updates::transaction_store
