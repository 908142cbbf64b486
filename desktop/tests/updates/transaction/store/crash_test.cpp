// A writer killed at any moment leaves each store file as it was before or after the write it
// was making, never anything else.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.hpp"
#include "store_fixture.hpp"

namespace caldermoss::updates::transaction_store {
namespace {

using transaction_state::TransactionStage;

std::string discovery_digest(std::uint64_t generation) {
  return *digest::sha256_hex(std::to_string(generation));
}

std::string catalog_document(std::uint64_t generation) {
  return "{\"catalog\":" + std::to_string(generation) + std::string(20000, ' ') + "}";
}

// Writes rounds of every write the store makes until killed, each one step further than the
// last, telling `done` after each write: "T" the record, "F" the catalog floor, "S" the
// discovery floor and its pin, "C" a stage's catalog.
[[noreturn]] void writer(const fs::path& data, int done) {
  const auto report = [done](char what) {
    if (::write(done, &what, 1) != 1)
      ::_exit(1);
  };
  for (;;) {
    auto store = TransactionStore::open(data, fx::kOrigins);
    if (!store)
      ::_exit(2);
    auto record = store->read();
    if (!record || !*record)
      ::_exit(3);
    auto next = **record;
    ++next.revision;
    if (!store->write_with_installed_app(next, WriteMode::continuing, (*record)->revision,
                                         std::nullopt))
      ::_exit(4);
    report('T');
    auto floor = store->floor(Environment::production);
    if (!floor ||
        !store->accept_floor(fx::binding("1.5.0", Environment::production, floor->generation + 1)))
      ::_exit(5);
    report('F');
    auto seen = store->discovery_floor(Environment::production);
    if (!seen)
      ::_exit(6);
    const std::uint64_t generation = *seen ? (*seen)->generation + 1 : 1;
    const CheckedDiscovery discovery{Environment::production, generation,
                                     discovery_digest(generation), 0, UINT64_MAX};
    if (!store->accept_selection(discovery, Selection{}))
      ::_exit(7);
    report('S');
    // A stage of its own for each round, as each transaction has.
    auto stage = OwnedStage::directory(data, discovery_digest(generation), true);
    if (!stage || !store->write_catalog(*stage, catalog_document(generation)))
      ::_exit(8);
    report('C');
  }
}

struct Seen {
  std::uint64_t revision = 0;
  std::uint64_t floor = 0;
  std::uint64_t discovery = 0;
  std::uint64_t catalogs = 0;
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
    // A stage's catalog is there whole or not at all; a cut-off write leaves only its partial
    // file.
    if (!fs::exists(file("staging")))
      return out;
    for (const auto& entry : fs::directory_iterator(file("staging"))) {
      const std::string id = entry.path().filename().string();
      auto stage = OwnedStage::directory(data_.path(), id, false);
      EXPECT_TRUE(stage) << id;
      if (!stage || !fs::exists(entry.path() / "catalog.json"))
        continue;
      ++out.catalogs;
      const std::string kept = store.read_catalog(*stage).value_or("");
      const std::string_view prefix = "{\"catalog\":";
      const std::uint64_t generation =
          kept.starts_with(prefix) ? std::strtoull(kept.c_str() + prefix.size(), nullptr, 10) : 0;
      EXPECT_EQ(discovery_digest(generation), id);
      EXPECT_EQ(kept, catalog_document(generation)) << id;
    }
    return out;
  }

  // Runs the writer for two rounds and then `fraction` of a round's time, so that successive
  // kills land on every step of a round; gives the writes it finished, by kind.
  std::map<char, std::uint64_t> kill_into_third_round(double fraction) {
    std::map<char, std::uint64_t> finished;
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      writer(data_.path(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<Clock::time_point> rounds;
    const auto take = [&] {
      char c = 0;
      if (::read(pipe_fds[0], &c, 1) != 1)
        return false;
      ++finished[c];
      if (c == 'S')
        rounds.push_back(Clock::now());
      return true;
    };
    while (rounds.size() < 2 && Clock::now() < deadline) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && !take())
        break;
    }
    EXPECT_EQ(rounds.size(), 2u) << "the writer stopped on its own";
    if (rounds.size() == 2)
      std::this_thread::sleep_for((rounds[1] - rounds[0]) * fraction);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // What it reported before it died is still in the pipe.
    while (take()) {
    }
    ::close(pipe_fds[0]);
    return finished;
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
    auto finished = kill_into_third_round(static_cast<double>(kill % 12) / 12.0);
    const Seen after = seen();
    // Each file holds the last write reported, or the one cut off after it.
    EXPECT_GE(after.revision, before.revision + finished['T']) << kill;
    EXPECT_LE(after.revision, before.revision + finished['T'] + 1) << kill;
    EXPECT_GE(after.floor, before.floor + finished['F']) << kill;
    EXPECT_LE(after.floor, before.floor + finished['F'] + 1) << kill;
    EXPECT_GE(after.discovery, before.discovery + finished['S']) << kill;
    EXPECT_LE(after.discovery, before.discovery + finished['S'] + 1) << kill;
    EXPECT_GE(after.catalogs, before.catalogs + finished['C']) << kill;
    EXPECT_LE(after.catalogs, before.catalogs + finished['C'] + 1) << kill;
    if (HasFailure())
      return;
    before = after;
  }
}

}  // namespace
}  // namespace caldermoss::updates::transaction_store
