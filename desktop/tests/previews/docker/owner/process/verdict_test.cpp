/*
 * Checks how the end of a run becomes a state with an optional reason, and how it becomes an
 * optional exit code. Both calculations take the same Outcome, which is either a raw wait status
 * or a SourceFault. No process is started, since the statuses are written by hand. The table
 * follows the order of precedence: cleanup, then stop, then checkout, then the outcome itself.
 */
#include <gtest/gtest.h>

#include "previews/docker/owner/process/docker_owner_process.hpp"

namespace caldermoss::previews::docker_owner_process {
namespace {

using Kind = SourceFault::Kind;
using Outcome = std::expected<std::int32_t, SourceFault>;

TEST(OwnerVerdict, TheFirstMatchingRowDecides) {
  struct Case {
    bool cleaned, stopped, tracked;
    Outcome run;
    Verdict expected;
  };
  // In the rows after the stops, the earlier conditions pass, so the next one alone decides. For
  // instance, source_changed is paired with status 0, which would otherwise give completed.
  const Case cases[] = {
      // An unconfirmed cleanup wins over everything, a stop included.
      {false, true, true, Outcome(0), {"failed", "cleanup_pending"}},
      {false, false, true, Outcome(0), {"failed", "cleanup_pending"}},
      // A stop is a stop whatever the command's status or the checkout.
      {true, true, false, Outcome(9), {"stopped", std::nullopt}},
      {true, true, true, std::unexpected(SourceFault(Kind::Cancelled)), {"stopped", std::nullopt}},
      {true, false, false, Outcome(0), {"failed", "source_changed"}},
      {true, false, true, Outcome(0), {"completed", std::nullopt}},
      {true, false, true, Outcome(3 << 8), {"failed", "runtime_failed"}},
      {true, false, true, Outcome(9), {"failed", "runtime_failed"}},
      {true,
       false,
       true,
       std::unexpected(SourceFault(Kind::UnsafePath)),
       {"failed", "configuration_invalid"}},
      {true,
       false,
       true,
       std::unexpected(SourceFault(Kind::DependencyUnavailable)),
       {"failed", "docker_unavailable"}},
      {true,
       false,
       true,
       std::unexpected(SourceFault(Kind::SourceChanged)),
       {"failed", "runtime_failed"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(verdict(c.cleaned, c.stopped, c.tracked, c.run), c.expected) << "row " << i;
  }
}

TEST(OwnerVerdict, OnlyANormalExitHasAnExitCode) {
  EXPECT_EQ(exit_code(Outcome(0)), 0);
  // A wait status keeps the exit code in its second byte, so exit code 3 arrives as 3 << 8, or
  // 768.
  EXPECT_EQ(exit_code(Outcome(3 << 8)), 3);
  EXPECT_EQ(exit_code(Outcome(9)), std::nullopt);  // killed by SIGKILL
  EXPECT_EQ(exit_code(std::unexpected(SourceFault(Kind::Cancelled))), std::nullopt);
}

}  // namespace
}  // namespace caldermoss::previews::docker_owner_process
