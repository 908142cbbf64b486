#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::test_support {
namespace {

// A program run as `user` until the row ends.
std::optional<process::Child> run_as(uid_t user) {
  const std::string id = std::to_string(user);
  process::LaunchOptions options;
  options.executable = std::filesystem::path("/usr/bin/setpriv");
  options.argv = {"setpriv",        "--reuid=" + id, "--regid=" + id,
                  "--clear-groups", "/bin/sleep",    "600"};
  end_with_this_process(options, "KILL");
  auto child = process::Child::spawn(std::move(options));
  if (!child)
    return std::nullopt;
  return std::move(*child);
}

// An id is taken by one holder at a time, and never while a process runs as it; the limit left
// for an id counts the processes it runs.
TEST(OwnUser, IsTakenByOneHolderAndNeverWhileAProcessRunsAsIt) {
  std::optional<OwnUser> first;
  {
    auto taken = OwnUser::take();
    ASSERT_TRUE(taken) << taken.error();
    first.emplace(std::move(*taken));
  }
  const uid_t id = first->id();
  if (const auto lacking = lacks_another_user(id); !lacking.empty())
    GTEST_SKIP() << lacking;
  EXPECT_EQ(tasks_of(id), 0u);
  EXPECT_EQ(limit_leaving(id, 3), 3u);

  const auto beside = OwnUser::take();
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_NE(beside->id(), id) << "taken by two holders at once";

  first.reset();
  const auto running = run_as(id);
  ASSERT_TRUE(running);
  ASSERT_TRUE(eventually([&] { return tasks_of(id) == 1; })) << "it never ran as " << id;
  EXPECT_EQ(limit_leaving(id, 3), 4u);
  const auto next = OwnUser::take();
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->id(), id) << "taken while a process runs as it";
  EXPECT_NE(next->id(), beside->id());
}

}  // namespace
}  // namespace caldermoss::test_support
