/*
 * Drives the preparation state machine directly, without an application or an agent service. begin
 * issues a token that the later calls must present; fencing closes the native gates, a transition
 * makes the attempt ready for confirmation, and confirm commits it. release settles an attempt:
 * before commitment it reopens the gates and ends as idle or blocked, afterwards it leaves
 * restart_required with the gates closed. Deadlines follow a manual clock, so they pass only where
 * a test advances it. Calls that come too late, out of order or with the wrong token or binding
 * are refused with one shared message.
 */
#include "updates/restart/preparation/restart_preparation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace caldermoss::updates::restart_preparation {
namespace {

using namespace std::chrono_literals;
using enum PreparationStatus;

const std::string kBinding(64, 'b');
constexpr std::string_view kNotCurrent =
    "Restart preparation is no longer current. Try restarting again.";

class UpdatePreparationTest : public ::testing::Test {
 protected:
  UpdatePreparation make() {
    PreparationOptions options;
    options.clock = &clock;
    // Fixed wall time that does not follow the manual clock. It feeds the millisecond deadline
    // sent to the agent service: 1,700,000,000,000 plus 180,000 gives the 1,700,000,180,000
    // expected below.
    options.wall_now = [] { return std::chrono::milliseconds(1'700'000'000'000); };
    return UpdatePreparation(options);
  }
  // A preparation waiting for the user's confirmation.
  std::string waiting_for_confirmation(UpdatePreparation& p) {
    auto begun = p.begin(kBinding, 3);
    EXPECT_TRUE(begun);
    const std::string token = *begun->token;
    // The fence must come first, because an unfenced attempt is refused the transition on the next
    // line.
    EXPECT_TRUE(p.fence_native(token, {gate}));
    EXPECT_TRUE(p.transition(token, checking, prepared_for_shutdown));
    return token;
  }

  async_runtime::ManualClock clock;
  GateHandle gate = admission::NativeAdmission::create();
};

TEST_F(UpdatePreparationTest, BeginIssuesACheckingTicketForAWellFormedBindingOnce) {
  auto p = make();
  // A binding is 64 lower-case hexadecimal digits: the first value is one digit short, the second
  // has the length but is upper case.
  for (const std::string& bad : {std::string(63, 'b'), std::string(64, 'B')}) {
    auto refused = p.begin(bad, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNotCurrent);
  }
  auto begun = p.begin(kBinding, 3);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->status, checking);
  EXPECT_EQ(begun->state_revision, 1u);
  ASSERT_TRUE(begun->token);
  auto ticket = p.ticket(*begun->token);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->attempt, 1u);
  EXPECT_EQ(ticket->generation, 3u);
  EXPECT_EQ(ticket->binding, kBinding);
  EXPECT_EQ(ticket->deadline, clock.now() + 180s);
  EXPECT_EQ(ticket->deadline_ms, 1'700'000'180'000u);
  // Compares the serialised text, so the order of the members counts as well as their values.
  EXPECT_EQ(preparation_request(*ticket).dump(),
            R"({"schemaVersion":1,"nonce":")" + *begun->token +
                R"(","generation":3,"attempt":1,"deadlineMs":1700000180000})");
  // A second begin while the first is still checking leaves the first untouched.
  EXPECT_EQ(p.begin(kBinding, 3).error(), kNotCurrent);
  EXPECT_EQ(p.snapshot()->token, begun->token);
  // The deadline is exclusive.
  clock.advance(180s);
  EXPECT_EQ(p.ticket(*begun->token).error(), kNotCurrent);
}

TEST_F(UpdatePreparationTest, FencingClosesEachGateOnceAndIsNeededBeforePreparedForShutdown) {
  auto p = make();
  const std::string token = *p.begin(kBinding, 3)->token;
  EXPECT_EQ(p.transition(token, checking, prepared_for_shutdown).error(), kNotCurrent);
  // The gate is listed twice but recorded once, as the owner count of 1 further down shows.
  ASSERT_TRUE(p.fence_native(token, {gate, gate}));
  EXPECT_FALSE(gate->is_open());
  // Opened by hand so that a second close by the next fence would be visible.
  ASSERT_TRUE(gate->reopen());
  // Already recorded: the second fence does not close it again.
  ASSERT_TRUE(p.fence_native(token, {gate}));
  EXPECT_TRUE(gate->is_open());
  EXPECT_EQ(p.ticket(token)->owners.size(), 1u);
  auto moved = p.transition(token, checking, prepared_for_shutdown);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, prepared_for_shutdown);
  EXPECT_EQ(moved->state_revision, 2u);
}

TEST_F(UpdatePreparationTest, OnlyAFencedCheckingTicketOfTheBindingRunsWorkUnderTheLock) {
  auto p = make();
  int ran = 0;
  // The counter proves that a refused call does not run the work at all, which the return value
  // alone would not show.
  const auto run = [&](std::string_view token, std::string_view binding) {
    return p.while_fenced(token, binding, [&] { ++ran; });
  };
  const std::string token = *p.begin(kBinding, 3)->token;
  EXPECT_FALSE(run(token, kBinding)) << "not fenced yet";
  ASSERT_TRUE(p.fence_native(token, {gate}));
  EXPECT_FALSE(run(token, std::string(64, 'c'))) << "another operation";
  EXPECT_FALSE(run(std::string(64, 'd'), kBinding)) << "another token";
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(run(token, kBinding));
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(p.transition(token, checking, prepared_for_shutdown));
  EXPECT_FALSE(run(token, kBinding)) << "no longer checking";
  EXPECT_EQ(ran, 1);
}

TEST_F(UpdatePreparationTest, ReleaseBeforeCommitmentReopensTheGatesAndEndsThePreparation) {
  struct Case {
    const char* what;
    std::optional<Blocker> given;
    async_runtime::Duration after;
    PreparationStatus status;
    std::optional<Blocker> blocker;
  };
  const Case cases[] = {
      {"cancelled in time", std::nullopt, 10s, idle, std::nullopt},
      {"blocked in time", blocker("update_expired"), 10s, blocked, blocker("update_expired")},
      {"after the deadline", std::nullopt, 180s, blocked, blocker("preparation_expired")},
  };
  for (const auto& c : cases) {
    auto p = make();
    GateHandle own = admission::NativeAdmission::create();
    const std::string token = *p.begin(kBinding, 3)->token;
    ASSERT_TRUE(p.fence_native(token, {own}));
    // The clock is shared by the cases and keeps running. The third case begins at 20 s, so its
    // deadline is 200 s, and advancing by 180 s lands exactly on it; that already counts as
    // expired. The first two release after 10 s, well inside their own windows.
    clock.advance(c.after);
    int resumed = 0;
    // The callback must run exactly once per release, whether the attempt ends as idle or as
    // blocked.
    auto released = p.release(token, c.given, [&] { ++resumed; });
    ASSERT_TRUE(released) << c.what;
    EXPECT_EQ(released->status, c.status) << c.what;
    EXPECT_EQ(released->blocker, c.blocker) << c.what;
    EXPECT_FALSE(released->token) << c.what;
    EXPECT_TRUE(own->is_open()) << c.what;
    EXPECT_EQ(resumed, 1) << c.what;
    // A new preparation may begin.
    EXPECT_TRUE(p.begin(kBinding, 3)) << c.what;
  }
  EXPECT_EQ(to_json(PreparationSnapshot{4, idle, std::nullopt, std::nullopt}).dump(),
            R"({"schemaVersion":1,"stateRevision":4,"status":"idle","token":null,"blocker":null})");
}

TEST_F(UpdatePreparationTest, ABrokenGateKeepsTheTicketAndShowsOwnerUnavailable) {
  auto p = make();
  GateHandle broken = admission::NativeAdmission::create();
  const std::string token = *p.begin(kBinding, 3)->token;
  ASSERT_TRUE(p.fence_native(token, {broken}));
  // A failure while admitted breaks a gate for good.
  ASSERT_TRUE(broken->reopen());
  try {
    // The fence closed this gate, so it had to be reopened before anything could enter. The guard
    // is then destroyed while the exception unwinds, and that marks the gate broken.
    auto guard = broken->enter();
    throw std::runtime_error("owner failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(broken->broken());
  auto released = p.release(token, std::nullopt);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, blocked);
  EXPECT_EQ(to_json(*released->blocker).dump(), R"({"code":"owner_unavailable"})");
  // Since the gate cannot be reopened, the attempt is not over: the token stays, and the next
  // begin is refused.
  EXPECT_EQ(released->token, token);
  EXPECT_EQ(p.begin(kBinding, 3).error(), kNotCurrent);
}

TEST_F(UpdatePreparationTest, AfterCommitmentOnlyARestartLeads) {
  auto p = make();
  const std::string token = waiting_for_confirmation(p);
  auto ticket = p.confirm(token);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(p.snapshot()->status, preparing);
  EXPECT_EQ(p.validate(token, kBinding).error(), kNotCurrent);  // not prepared yet
  ASSERT_TRUE(p.transition(token, preparing, prepared));
  EXPECT_TRUE(p.validate(token, kBinding));
  EXPECT_EQ(p.validate(token, std::string(64, 'c')).error(), kNotCurrent);

  // The same call that gave idle before commitment now gives restart_required. It is a success
  // with a blocker, not an error, and the fixture's gate stays closed.
  auto released = p.release(token, std::nullopt);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, restart_required);
  EXPECT_EQ(released->blocker, blocker("settlement_failed"));
  EXPECT_EQ(released->token, token);
  EXPECT_FALSE(gate->is_open());
  EXPECT_EQ(p.begin(kBinding, 3).error(), kNotCurrent);
  // The restart guard holds after the deadline too.
  clock.advance(1h);
  auto guarded = p.restart_guard(token);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, restart_required);
}

TEST_F(UpdatePreparationTest, ConfirmAndFailFollowTheStatusAndTheDeadline) {
  auto p = make();
  const std::string checking_token = *p.begin(kBinding, 3)->token;
  EXPECT_EQ(p.confirm(checking_token).error(), kNotCurrent);
  // A failure before commitment shows blocked but keeps the ticket.
  auto failed = p.fail(checking_token, "settlement_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, blocked);
  EXPECT_EQ(p.ticket(checking_token)->token, checking_token);
  // The failed attempt still holds the preparation, so it has to be released before
  // waiting_for_confirmation can begin another one.
  ASSERT_TRUE(p.release(checking_token, std::nullopt));

  const std::string token = waiting_for_confirmation(p);
  clock.advance(180s);
  EXPECT_EQ(p.confirm(token).error(), kNotCurrent);
  // The refused confirmation changes nothing: the status does not move to blocked just because the
  // deadline has passed.
  EXPECT_EQ(p.snapshot()->status, prepared_for_shutdown);
}

TEST_F(UpdatePreparationTest, AnExitProbeNeedsAGenerationUnlessForMaintenanceAndEndsBeginning) {
  auto p = make();
  EXPECT_EQ(p.reserve_exit_probe(0, 2s, false).error(), kNotCurrent);
  // Generation 0 is accepted here only because the last argument marks the probe as one for
  // maintenance.
  auto probe = p.reserve_exit_probe(0, 2s, true);
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->maintenance);
  EXPECT_EQ(probe->deadline, clock.now() + 2s);
  EXPECT_EQ(probe->attempt, 1u);
  // The reservation is not visible in the snapshot, yet it blocks both a later begin and a second
  // probe, even one with a generation of its own.
  EXPECT_EQ(p.snapshot()->status, idle);
  EXPECT_EQ(p.begin(kBinding, 3).error(), kNotCurrent);
  EXPECT_EQ(p.reserve_exit_probe(3, 2s, false).error(), kNotCurrent);
}

TEST(Blocker, OnlyTheAgentServiceCodesAreValid) {
  EXPECT_TRUE(blocker("terminal_running").valid());
  EXPECT_TRUE((Blocker{"owner_unavailable", "connection_running"}.valid()));
  EXPECT_FALSE(blocker("update_expired").valid());
  EXPECT_FALSE(blocker("update_changed").valid());
  // The second part is checked as well: a valid first code does not make up for an unknown one
  // behind it.
  EXPECT_FALSE((Blocker{"owner_unavailable", "update_running_now"}.valid()));
}

}  // namespace
}  // namespace caldermoss::updates::restart_preparation
