#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_table/process_table.hpp"
#include "test_support/held_namespace.hpp"
#include "test_support/premise.hpp"

namespace caldermoss::test_support {
namespace {

// Namespaces made at once, as parallel rows make them, get first processes of distinct start
// ticks, which is all a later run can tell two gone ones apart by.
TEST(NamespaceTurn, NamespacesMadeAtOnceHaveFirstProcessesOfDistinctTicks) {
  if (const auto lacking = lacks_own_pid_namespace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  constexpr int kThreads = 4;
  constexpr int kEach = 4;
  std::vector<std::vector<std::uint64_t>> ticks(kThreads);
  std::vector<std::string> errors(kThreads);
  // A first process dies with the thread that made it: each holds its own until all are made.
  std::latch all_made(kThreads);
  {
    std::vector<std::jthread> makers;
    for (std::size_t t = 0; t < kThreads; ++t)
      makers.emplace_back([&, t] {
        std::vector<HeldNamespace> held;
        for (int i = 0; i < kEach && errors[t].empty(); ++i) {
          auto made = HeldNamespace::start();
          const auto stat = made ? process_table::read(made->first()) : std::nullopt;
          if (!made)
            errors[t] = made.error();
          else if (!stat || !stat->live())
            errors[t] = "its first process went at once";
          else
            ticks[t].push_back(stat->start_time);
          if (made)
            held.push_back(std::move(*made));
        }
        all_made.arrive_and_wait();
      });
  }
  std::multiset<std::uint64_t> all;
  for (std::size_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(errors[t], "");
    all.insert(ticks[t].begin(), ticks[t].end());
  }
  EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()).size(), all.size());
}

}  // namespace
}  // namespace caldermoss::test_support
