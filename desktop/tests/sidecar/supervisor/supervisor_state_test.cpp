/*
 * Drives the supervisor's state by direct calls, with made-up times and replies and no process,
 * thread or real clock. A launch takes a generation number, a reported endpoint makes it
 * probeable, and a probe is a ticket that is later finished with a reply or replaced by a recorded
 * failure. Generation and sequence numbers decide whether a late result still counts. The tests
 * also cover the restart policy, which turns a count of failed attempts and a failure into a
 * status and a back-off, and the status events that follow a change of state.
 */
#include "sidecar/supervisor/supervisor_state.hpp"

#include <gtest/gtest.h>

#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::sidecar {
namespace {

using namespace std::chrono_literals;
using async_runtime::TimePoint;

// Well away from the clock's zero, so that a default time left in a field cannot be mistaken for a
// time given by a test.
const TimePoint t0 = TimePoint{} + 1000h;

// A state whose current launch has reported its endpoint.
SupervisorState launched() {
  SupervisorState s;
  EXPECT_TRUE(s.prepare_launch(secret::SecretString::copy_of("token"), t0));
  // An endpoint is recorded against the generation that prepare_launch just set; without it no
  // probe ticket could be taken from this state.
  EXPECT_TRUE(s.record_ready_endpoint(s.generation, "127.0.0.1", 4000));
  return s;
}

// The defaults describe a service that is acceptable to a state made by launched(): the expected
// version, and a pending runtime for a child that was not started on a ready one.
SidecarApiHealth reply(std::string version = "0.9.0",
                       SidecarRuntimeSetupMode mode = SidecarRuntimeSetupMode::pending) {
  SidecarApiHealth r;
  r.status = "healthy";
  r.version = std::move(version);
  r.runtime_setup_mode = mode;
  r.build_id = "build";
  return r;
}

ProbeTicket ticket(SupervisorState& s) {
  auto [kind, number, t] = s.begin_health_probe();
  EXPECT_EQ(kind, SupervisorState::ProbeStart::ticket);
  // The ticket is moved out of the returned triple; a joined or refused probe carries none, which
  // the expectation above catches.
  return std::move(*t);
}

TEST(SupervisorRestartPolicy, BacksOffThenPausesAndStopsAtOnceWhenNotRetryable) {
  // Three different delays show which one a count selects: attempt 1 takes 1ms, attempt 2 takes
  // 2ms, and attempts 3 to 8 take 3ms. Attempt 9 gives no back-off, which means stop.
  const RestartDelays delays{1ms, 2ms, 3ms};
  const SidecarFailure retryable{"Local services stopped unexpectedly.", true,
                                 SidecarFailureCode::unexpected_exit};
  struct Case {
    std::uint32_t attempts;
    bool retryable;
    SidecarStatus status;
    std::optional<async_runtime::Duration> back_off;
    std::string message;
  } cases[] = {
      {1, true, SidecarStatus::restarting, 1ms, retryable.message},
      {2, true, SidecarStatus::restarting, 2ms, retryable.message},
      {3, true, SidecarStatus::recovering, 3ms, retryable.message},
      {8, true, SidecarStatus::recovering, 3ms, retryable.message},
      {9, true, SidecarStatus::unavailable, std::nullopt,
       "Local services stopped unexpectedly. Automatic recovery paused after 9 attempts."},
      {1, false, SidecarStatus::unavailable, std::nullopt, retryable.message},
  };
  for (const auto& c : cases) {
    SidecarFailure f = retryable;
    f.retryable = c.retryable;
    const auto step = restart_step(c.attempts, f, delays);
    // The status tells the stages apart for the user: restarting for the two short waits,
    // recovering for the long ones, unavailable once nothing more is tried.
    EXPECT_EQ(step.status, c.status) << c.attempts;
    EXPECT_EQ(step.back_off, c.back_off) << c.attempts;
    EXPECT_EQ(step.failure.message, c.message) << c.attempts;
    EXPECT_EQ(step.failure.code, SidecarFailureCode::unexpected_exit);
  }
}

TEST(SupervisorRestartPolicy, AnEndedAttemptFailsWithTheFirstCauseThatApplies) {
  const SidecarFailure disqualified{
      std::string("Local services do not match this app version. Quit and reopen Caldermoss."),
      false, SidecarFailureCode::startup_failed};
  const SidecarFailure reported{"The database is locked.", true,
                                SidecarFailureCode::storage_writer_in_use};
  // The order of causes is what matters: a disqualification hides the child's own report, the
  // report hides the generic texts, and the last argument merely chooses between "stopped
  // unexpectedly" and "exited before startup completed".
  EXPECT_EQ(ended_attempt_failure(disqualified, reported, true), disqualified);
  EXPECT_EQ(ended_attempt_failure(std::nullopt, reported, true), reported);
  EXPECT_EQ(ended_attempt_failure(std::nullopt, std::nullopt, true),
            (SidecarFailure{std::string("Local services stopped unexpectedly."), true,
                            SidecarFailureCode::unexpected_exit}));
  EXPECT_EQ(ended_attempt_failure(std::nullopt, std::nullopt, false),
            (SidecarFailure{std::string("Local services exited before startup completed."), true,
                            SidecarFailureCode::unexpected_exit}));
}

TEST(SupervisorRestartPolicy, RepairsAskedForAgainBeforeAHealthyLaunchCountAsFailedAttempts) {
  SupervisorState s = launched();
  // The call returns how many requests came before this one and then counts it, so the first
  // repair sees 0 and can go ahead without a wait.
  EXPECT_EQ(s.count_repair_request(), 0u);
  EXPECT_EQ(s.count_repair_request(), 1u);
  EXPECT_EQ(s.count_repair_request(), 2u);
  // A reply that is not healthy proves no repair worked.
  auto starting = reply();
  starting.status = "starting";
  auto t = ticket(s);
  s.finish_health_probe(t, starting, t0);
  EXPECT_EQ(s.count_repair_request(), 3u);
  // A healthy one does.
  t = ticket(s);
  s.finish_health_probe(t, reply(), t0);
  EXPECT_EQ(s.count_repair_request(), 0u);
  for (int i = 0; i < 20; ++i)
    (void)s.count_repair_request();
  // Twenty requests do not push the count past the cap, and it stays there when asked again.
  EXPECT_EQ(s.count_repair_request(), kMaxFailedAttempts);
  // A run loop begun afresh forgets the count; one begun by a repair keeps it.
  EXPECT_TRUE(s.begin_run_loop());
  EXPECT_EQ(s.count_repair_request(), kMaxFailedAttempts);
  s.run_loop_active = false;
  // The argument true is what makes the loop a fresh one and resets the count; the call above
  // without it left the count at its cap.
  EXPECT_TRUE(s.begin_run_loop(true));
  EXPECT_EQ(s.count_repair_request(), 0u);
}

TEST(SupervisorLaunch, EachLaunchTakesTheNextGenerationOnceAndForgetsTheLastOne) {
  SupervisorState s = launched();
  EXPECT_EQ(s.generation, 1u);
  s.health.status = SidecarStatus::healthy;
  // Left-overs of the old launch are planted here so that the checks after the relaunch can show
  // them cleared.
  s.disqualification = SidecarFailure{};

  // The child's end retires its generation by moving the number on; the relaunch takes it.
  s.clear_child();
  // Moving the number on as soon as the child ends makes results of generation 1 stale before a
  // new child exists; prepare_launch then takes over 2 without adding another step.
  EXPECT_EQ(s.generation, 2u);
  EXPECT_TRUE(s.generation_retired);
  EXPECT_EQ(s.health.status, SidecarStatus::restarting);
  EXPECT_TRUE(s.prepare_launch(secret::SecretString::copy_of("next"), t0 + 1s));
  EXPECT_EQ(s.generation, 2u);
  EXPECT_FALSE(s.generation_retired);
  EXPECT_FALSE(s.host);
  EXPECT_FALSE(s.disqualification);
  EXPECT_TRUE(s.launch_in_progress);

  // Without a retirement in between, the number moves on; a stopping application launches
  // nothing.
  s.request_shutdown(ShutdownPhase::requested);
  EXPECT_FALSE(s.prepare_launch(secret::SecretString::copy_of("late"), t0 + 2s));
  // The refused launch still used up a number: 2 was not retired, so the call went on to 3 before
  // it answered false.
  EXPECT_EQ(s.generation, 3u);
  EXPECT_FALSE(s.begin_run_loop());

  // A forced stop that came first keeps the started child out of the state.
  s.request_shutdown(ShutdownPhase::forced);
  s.request_shutdown(ShutdownPhase::requested);
  // The phase only moves towards more force, so the later, milder request leaves it at forced.
  EXPECT_EQ(s.shutdown, ShutdownPhase::forced);
  EXPECT_EQ(s.stop_requests, 1u);
  EXPECT_FALSE(s.store_launched_child(nullptr));
  // The refusal also ends the launch; otherwise the state would go on claiming that one is under
  // way.
  EXPECT_FALSE(s.launch_in_progress);
}

TEST(SupervisorStatusEvents, OneEventPerChangeAndOneForQuitting) {
  SupervisorState s = launched();
  const auto sent = [&] {
    // Asks for the next event and reduces it to the two values compared; nothing comes back when
    // the state equals what was last reported.
    auto e = s.next_status_event();
    return e ? std::optional(std::pair{e->status, e->generation}) : std::nullopt;
  };
  EXPECT_EQ(sent(), std::pair(SidecarStatus::starting, std::uint64_t{1}));
  EXPECT_EQ(sent(), std::nullopt);
  s.set_status(SidecarStatus::healthy, std::nullopt);
  EXPECT_EQ(sent(), std::pair(SidecarStatus::healthy, std::uint64_t{1}));
  // Readiness inside the start-up window is a change of its own, under the same status.
  s.startup = StartupWindow::ready;
  EXPECT_EQ(sent(), std::pair(SidecarStatus::healthy, std::uint64_t{1}));
  s.quitting = true;
  EXPECT_EQ(sent(), std::pair(SidecarStatus::quitting, std::uint64_t{1}));
  s.generation = 5;
  // Once quitting has been reported, even a new generation number produces no further event.
  EXPECT_EQ(sent(), std::nullopt);
}

TEST(SupervisorProbe, ADisqualifyingReplyRetiresTheGenerationAndRecordsWhy) {
  struct Case {
    SidecarApiHealth answer;
    bool on_ready_runtime;
    std::string_view text;
  } cases[] = {
      {reply("0.9.1"), false,
       "Local services do not match this app version. Quit and reopen Caldermoss."},
      {reply("0.9.0", SidecarRuntimeSetupMode::pending), true,
       "Local services reported an unexpected setup state."},
      {reply("0.9.0", SidecarRuntimeSetupMode::ready), false,
       "Local services reported an unexpected setup state."},
  };
  for (const auto& c : cases) {
    SupervisorState s = launched();
    // Says which runtime the child was started on; the reply's setup mode is compared with it, so
    // pending is wrong for a child on a ready runtime and ready is wrong for one that is not.
    s.child_on_ready_runtime = c.on_ready_runtime;
    const auto t = ticket(s);
    EXPECT_EQ(s.finish_health_probe(t, c.answer, t0), SupervisorState::ProbeOutcome::disqualified);
    EXPECT_TRUE(s.generation_retired);
    EXPECT_EQ(s.health.status, SidecarStatus::unavailable);
    EXPECT_EQ(s.health.last_error, c.text);
    EXPECT_EQ(s.health.last_error_code, SidecarFailureCode::startup_failed);
    // The failure is kept as not retryable, so that the end of this child is explained by it and
    // not answered with a relaunch.
    EXPECT_EQ(s.disqualification,
              (SidecarFailure{std::string(c.text), false, SidecarFailureCode::startup_failed}));
    // Nothing more is probed on a retired generation.
    EXPECT_EQ(std::get<0>(s.begin_health_probe()), SupervisorState::ProbeStart::none);
  }
}

TEST(SupervisorProbe, TheModeIsComparedOnlyForTheFirstHealthyReply) {
  SupervisorState s = launched();
  EXPECT_EQ(s.finish_health_probe(ticket(s), reply(), t0),
            SupervisorState::ProbeOutcome::runtime_pending);
  EXPECT_EQ(s.health.status, SidecarStatus::healthy);
  // The very mode that disqualifies a first reply is accepted here, because a healthy reply has
  // already been applied for this generation.
  EXPECT_EQ(s.finish_health_probe(ticket(s), reply("0.9.0", SidecarRuntimeSetupMode::ready), t0),
            SupervisorState::ProbeOutcome::nothing);
  EXPECT_FALSE(s.generation_retired);
}

TEST(SupervisorProbe, ProbesJoinAndAStaleOrForeignResultChangesNothing) {
  SupervisorState s = launched();
  const auto first = ticket(s);
  auto [kind, number, none] = s.begin_health_probe();
  EXPECT_EQ(kind, SupervisorState::ProbeStart::joined);
  // The joined caller learns the number of the probe already running and can wait for that one
  // instead of sending its own.
  EXPECT_EQ(number, first.sequence);

  // A result for an older generation is dropped, and does not block the new one's probe.
  s.clear_child();
  ASSERT_TRUE(s.prepare_launch(secret::SecretString::copy_of("next"), t0));
  ASSERT_TRUE(s.record_ready_endpoint(s.generation, "127.0.0.1", 4001));
  const auto second = ticket(s);
  // The reply has the wrong version on purpose: had it been applied, the new generation would have
  // been disqualified.
  EXPECT_EQ(s.finish_health_probe(first, reply("0.9.1"), t0),
            SupervisorState::ProbeOutcome::nothing);
  EXPECT_FALSE(s.generation_retired);

  // Of one generation, a result older than an applied one is dropped.
  const auto third = [&] {
    // Dropping the probe in flight allows another ticket while `second` is still unfinished, which
    // gives two results of one generation to apply in the wrong order.
    s.probe_in_flight.reset();
    return ticket(s);
  }();
  EXPECT_EQ(s.finish_health_probe(third, reply(), t0),
            SupervisorState::ProbeOutcome::runtime_pending);
  EXPECT_EQ(s.finish_health_probe(second, reply("0.9.1"), t0),
            SupervisorState::ProbeOutcome::nothing);
  EXPECT_EQ(s.health.status, SidecarStatus::healthy);
}

TEST(SupervisorReconnect, ConnectionFailuresRecoverUntilTheWindowEndsAndAnAnswerEndsIt) {
  SupervisorState s = launched();
  const std::string reconnecting(loopback_client::kReconnectingText);
  for (int i = 0; i < 3; ++i) {
    s.record_probe_failure(reconnecting, t0 + std::chrono::seconds(i));
    EXPECT_EQ(s.health.status, SidecarStatus::recovering);
    EXPECT_EQ(s.health.last_error, reconnecting);
  }
  // Three failures in a row are one reconnect: the count rises, but the start stays at the first
  // failure, so later failures do not push the end of the window back.
  EXPECT_EQ(s.probe_failures, 3u);
  EXPECT_EQ(s.reconnect_started, t0);
  EXPECT_TRUE(s.reconnect_pending(s.generation, s.reconnect_epoch));

  // The epoch names this particular reconnect, so that a timer set for an earlier one can be told
  // apart from it.
  s.expire_reconnect(s.generation, s.reconnect_epoch);
  EXPECT_EQ(s.reconnect, ReconnectPhase::expired);
  EXPECT_EQ(
      s.health.last_error,
      "Local services are still unavailable after reconnecting. Open Diagnostics or retry the "
      "connection.");
  // After the window has ended, a further connection failure no longer returns to recovering.
  s.record_probe_failure(reconnecting, t0 + 5s);
  EXPECT_EQ(s.health.status, SidecarStatus::unavailable);
  EXPECT_EQ(s.health.last_error,
            "Local services are not responding. Retry to reconnect to local services.");

  // An answer that is no usable reply still ends the reconnect.
  s.record_probe_failure("sidecar health returned 503 Service Unavailable", t0 + 6s);
  EXPECT_EQ(s.reconnect, ReconnectPhase::idle);
  EXPECT_FALSE(s.reconnect_started);
  EXPECT_EQ(s.health.status, SidecarStatus::unavailable);
  EXPECT_EQ(s.health.last_error, "sidecar health returned 503 Service Unavailable");
}

TEST(SupervisorStartupWindow, RunsOutOnlyForALaunchThatNeverReportedReady) {
  SupervisorState waiting;
  ASSERT_TRUE(waiting.prepare_launch(secret::SecretString::copy_of("token"), t0));
  waiting.expire_startup_window(waiting.generation, t0 + 59s, 60s);
  EXPECT_EQ(waiting.startup, StartupWindow::open);
  // The bound is inclusive: 59 seconds leave the window open, exactly 60 end it.
  waiting.expire_startup_window(waiting.generation, t0 + 60s, 60s);
  EXPECT_EQ(waiting.startup, StartupWindow::delayed);
  EXPECT_TRUE(waiting.health_snapshot().startup_delayed);
  EXPECT_EQ(waiting.health.status, SidecarStatus::unavailable);
  EXPECT_EQ(
      waiting.health.last_error,
      "Local services have not finished starting. Caldermoss will reconnect automatically when "
      "they respond. If this continues, quit and reopen Caldermoss.");

  SupervisorState ready = launched();
  ready.startup = StartupWindow::ready;
  // The same time that delayed the waiting launch leaves this one untouched, without even an error
  // text.
  ready.expire_startup_window(ready.generation, t0 + 60s, 60s);
  EXPECT_EQ(ready.startup, StartupWindow::ready);
  EXPECT_FALSE(ready.health.last_error);
}

}  // namespace
}  // namespace caldermoss::sidecar
