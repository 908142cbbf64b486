/*
 * Exercises the admission gates that hold off new work before a restart, the listing of those
 * gates by owner, and the check for an ended process. The gate tests take a guard or register an
 * operation, then close, reopen or break the gate and look at what the next caller gets. Refusals
 * are compared with the full restart text, so a change of wording fails here. Threads are ordered
 * by promises and futures with a ten-second bound, which turns a lost wake-up into a failed
 * assertion. The owner tests drive the lookup through a set of missing owners that is changed
 * between calls.
 */
#include "admission/admission.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "test_support/test_support.hpp"

namespace caldermoss::admission {
namespace {

constexpr std::string_view kRefusal = "Caldermoss is preparing to restart.";
constexpr auto kDeadline = std::chrono::seconds(10);

// Starts at zero and is shared, so a test can compare the address a lease holds with its own
// counter as well as the number.
InFlightCounter counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(0);
}

TEST(NativeAdmission, FreshGateAdmitsAgainAndAgain) {
  // The inner scope ends the first guard before the second entry, so this shows that a guard given
  // back normally leaves the gate open.
  auto gate = NativeAdmission::create();
  {
    auto guard = gate->enter();
    ASSERT_TRUE(guard.has_value());
  }
  auto again = gate->enter();
  EXPECT_TRUE(again.has_value());
}

TEST(NativeAdmission, ClosedGateRefusesWithTheRestartText) {
  auto gate = NativeAdmission::create();
  auto count = counter();
  ASSERT_TRUE(gate->close().has_value());

  auto guard = gate->enter();
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), kRefusal);
  // A refused registration must not touch the counter: a count raised here would have no lease to
  // account for it.
  auto lease = gate->register_operation(count);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error(), kRefusal);
  EXPECT_EQ(count->load(), 0u);
}

// Closing is a state and not a tally: a second close succeeds on a closed gate, and one reopen
// undoes both.
TEST(NativeAdmission, TwoClosesAndOneReopenAdmitAgain) {
  auto gate = NativeAdmission::create();
  ASSERT_TRUE(gate->close().has_value());
  ASSERT_TRUE(gate->close().has_value());
  EXPECT_TRUE(gate->reopen());
  EXPECT_TRUE(gate->enter().has_value());
}

TEST(NativeAdmission, RegisterCountsEachAdmittedOperationOnTheSameCounter) {
  auto gate = NativeAdmission::create();
  auto count = counter();
  auto first = gate->register_operation(count);
  auto second = gate->register_operation(count);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(count->load(), 2u);
  EXPECT_EQ(first->get(), count.get());
  EXPECT_EQ(second->get(), count.get());
  // The gate is not held once register returns.
  EXPECT_TRUE(gate->close().has_value());
}

TEST(NativeAdmission, CloseWaitsForAGuardHeldOnAnotherThread) {
  auto gate = NativeAdmission::create();
  std::promise<void> admitted;
  std::promise<void> release;
  std::atomic<bool> registered = false;
  // The guard lives until the lambda returns, so the flag is set before the gate is let go. The
  // main thread closes only after `admitted` is set, which rules out a close that wins the race
  // and refuses the holder.
  std::thread holder([&, released = release.get_future()] {
    auto guard = gate->enter();
    ASSERT_TRUE(guard.has_value());
    admitted.set_value();
    ASSERT_EQ(released.wait_for(kDeadline), std::future_status::ready);
    registered = true;  // the owner records its work while still admitted
  });
  ASSERT_EQ(admitted.get_future().wait_for(kDeadline), std::future_status::ready);

  // True only if close succeeded and saw the holder's flag; a close that returned while the guard
  // was still held could read false.
  auto closing = std::async(std::launch::async, [&] {
    auto closed = gate->close();
    // Whatever was admitted before close returned is already registered.
    return closed.has_value() && registered.load();
  });
  // close cannot finish while the guard is held.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(closing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  holder.join();

  auto late = gate->enter();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kRefusal);
}

TEST(NativeAdmission, AFailureWhileAdmittedBreaksTheGateForGood) {
  auto gate = NativeAdmission::create();
  auto count = counter();
  // The exception leaves the guard's scope by unwinding, which is what breaks the gate. It is
  // caught inside the thread, since one that escaped a std::thread would terminate the whole test
  // program.
  std::thread failing([&] {
    try {
      auto guard = gate->enter();
      ASSERT_TRUE(guard.has_value());
      throw std::runtime_error("registry update failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();

  EXPECT_TRUE(gate->broken());
  EXPECT_EQ(gate->enter().error(), kRefusal);
  EXPECT_EQ(gate->register_operation(count).error(), kRefusal);
  EXPECT_EQ(gate->close().error(), kRefusal);
  EXPECT_FALSE(gate->reopen());
  EXPECT_EQ(gate->enter().error(), kRefusal);
  EXPECT_EQ(count->load(), 0u);
}

// The probe's destructor runs while an exception is already in flight, so
// std::uncaught_exceptions() is 1 both when the guard is taken and when it ends. In the test above
// it goes from 0 to 1. Only a failure that begins under the guard may break the gate.
TEST(NativeAdmission, AGuardTakenDuringUnwindingDoesNotBreakTheGate) {
  auto gate = NativeAdmission::create();
  struct EntersOnUnwind {
    std::shared_ptr<NativeAdmission> gate;
    ~EntersOnUnwind() {
      auto guard = gate->enter();
      (void)guard;
    }
  };
  try {
    EntersOnUnwind probe{gate};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate->broken());
  EXPECT_TRUE(gate->enter().has_value());
}

TEST(OwnerGates, ListsOwnersInOrderAndHandlesMissingOnes) {
  std::map<GateOwner, std::shared_ptr<NativeAdmission>> gates;
  for (std::size_t i = 0; i < kGateOwnerCount; ++i) {
    gates[static_cast<GateOwner>(i)] = NativeAdmission::create();
  }
  const std::string environment_text =
      "Environment information could not be confirmed. Review the request and try again.";
  // The lookup reads this set at the time of the call, so assigning to it changes what the next
  // owner_gates call finds.
  auto missing = std::make_shared<std::set<GateOwner>>();
  const GateLookup lookup =
      [&](GateOwner owner) -> std::expected<std::shared_ptr<NativeAdmission>, std::string> {
    if (missing->contains(owner)) {
      return std::unexpected(owner == GateOwner::NativeImportEnvironmentVaultUpdate
                                 ? environment_text
                                 : std::string(kOwnerUnavailable));
    }
    return gates.at(owner);
  };

  auto all = owner_gates(lookup, OwnerMode::strict);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), kGateOwnerCount);
  for (std::size_t i = 0; i < kGateOwnerCount; ++i) {
    EXPECT_EQ((*all)[i].owner, static_cast<GateOwner>(i));
    EXPECT_EQ((*all)[i].gate, gates.at(static_cast<GateOwner>(i)));
  }

  *missing = {GateOwner::SecretVault, GateOwner::NativeImportEnvironmentVaultUpdate};
  // With these two owners missing, tolerant mode still succeeds with 13 gates. Strict mode fails,
  // and reports the text for SecretVault and not the environment one.
  auto tolerant = owner_gates(lookup, OwnerMode::tolerant);
  ASSERT_TRUE(tolerant.has_value());
  EXPECT_EQ(tolerant->size(), 13u);
  EXPECT_EQ(owner_gates(lookup, OwnerMode::strict).error(), kOwnerUnavailable);

  *missing = {GateOwner::NativeImportEnvironmentVaultUpdate};
  EXPECT_EQ(owner_gates(lookup, OwnerMode::strict).error(), environment_text);

  *missing = {GateOwner::PlaybackGrants};
  // Tolerance does not reach every owner: without PlaybackGrants even the tolerant listing fails.
  EXPECT_EQ(owner_gates(lookup, OwnerMode::tolerant).error(), kOwnerUnavailable);
}

TEST(ProcessIsGone, OnlyForAnEndedProcess) {
  // To kill(2), zero and negative numbers stand for process groups and not for one process, so
  // they must not be reported as gone.
  EXPECT_FALSE(process_is_gone(0));
  EXPECT_FALSE(process_is_gone(-5));
  EXPECT_FALSE(process_is_gone(static_cast<std::int32_t>(::getpid())));
  // pid 1 exists but may not be signalled by an ordinary user: still not gone.
  EXPECT_FALSE(process_is_gone(1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stream flushing that the child copied from the test program.
  if (child == 0)
    ::_exit(0);
  EXPECT_FALSE(process_is_gone(child));  // a zombie still exists until it is reaped
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so it is asked again until it
  // returns the child's pid, which also reaps it.
  ASSERT_TRUE(test_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                       kDeadline));
  EXPECT_TRUE(process_is_gone(child));
}

}  // namespace
}  // namespace caldermoss::admission
