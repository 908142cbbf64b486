/*
 * Runs the background installation in child processes and judges it by exit status and by an empty
 * stderr, once waited for by install() and once cut short by an exit.
 */
#include "wiping_allocator/wiping_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace caldermoss::wiping_allocator {
namespace {

TEST(WipingAllocatorDeathTest, InstallingInTheBackgroundIsWaitedForByInstall) {
  // This style runs the test binary afresh for the child, so threads of the parent cannot disturb
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const InstallInBackground background;
        const Installed installed = install();
        std::_Exit(installed.openssl && installed.curl ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

// The empty stderr pattern is what shows that the handler did not run.
TEST(WipingAllocatorDeathTest, AnExitWhileLibcurlLoadsEndsAtOnceWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registered before the background install: an exit that ran the handlers would run this one.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handlers ran beside the load\n", stderr); });
        const InstallInBackground background;
        std::exit(3);
      },
      testing::ExitedWithCode(3), "^$");
}

}  // namespace
}  // namespace caldermoss::wiping_allocator
