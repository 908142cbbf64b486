/*
 * Checks the update shutdown exchange without launching a process: the exact bytes of the request,
 * which reply lines change the verdict, and how that verdict combines with the way the process
 * ended. ticket() and ack() build a matching pair, so a test can alter one detail and watch the
 * result. State comes from UpdateShutdownState::begin, then takes lines through accept or has its
 * fields set directly.
 */
#include "sidecar/supervisor/update_shutdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::sidecar {
namespace {

const std::string kNonce(64, 'a');

// Generation 4 and attempt 7 must agree with what ack() writes by default, or the lines meant to
// count would be ignored.
RestartTicket ticket(bool maintenance = false) {
  RestartTicket t;
  t.nonce = kNonce;
  t.generation = 4;
  t.attempt = 7;
  t.install_deadline_ms = 1'700'000'000'123;
  t.maintenance = maintenance;
  t.native_fenced = true;
  return t;
}

std::string ack(bool settled, std::string nonce = kNonce, std::uint64_t generation = 4,
                std::string extra = "") {
  // The attempt is fixed at 7, and extra lands just before the closing brace, so it must bring its
  // own leading comma.
  return "{\"type\":\"app.update.shutdown.ack\",\"schemaVersion\":1,\"nonce\":\"" + nonce +
         "\",\"generation\":" + std::to_string(generation) +
         ",\"attempt\":7,\"settled\":" + (settled ? "true" : "false") + extra + "}";
}

TEST(UpdateShutdownFrame, IsCompactWithTheInstallDeadlineOnlyInHandoffMode) {
  // The ticket holds generation 4, yet the frame carries the 5 passed as the argument.
  EXPECT_EQ(shutdown_frame(ticket(), 5),
            "{\"type\":\"app.update.shutdown\",\"schemaVersion\":1,\"nonce\":\"" + kNonce +
                "\",\"generation\":5,\"attempt\":7}\n");
  EXPECT_EQ(shutdown_frame(ticket(true), 5),
            "{\"type\":\"app.update.shutdown\",\"schemaVersion\":1,\"nonce\":\"" + kNonce +
                "\",\"generation\":5,\"attempt\":7,\"installDeadlineMs\":1700000000123}\n");
}

TEST(UpdateShutdownAcknowledgement, OnlyAnExactLineOfThisShutdownCounts) {
  std::string padded = ack(true);
  // The spaces go inside the closing brace, so the line stays valid JSON and only its length rules
  // it out: 169 bytes plus 856 spaces make 1025.
  padded.insert(padded.size() - 1, std::string(1025 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 1025u);
  std::string upper(64, 'A');
  struct Case {
    const char* what;
    std::string line;
    // The generation given to accept along with the line. The row with 5 makes line and reader
    // agree, so only the state's own generation 4 differs.
    std::uint64_t reader = 4;
  };
  const Case ignored[] = {
      {"longer than 1,024 bytes", padded},
      {"a seventh member", ack(true, kNonce, 4, ",\"note\":1")},
      {"capital hexadecimal nonce", ack(true, upper)},
      {"another nonce", ack(true, std::string(64, 'b'))},
      {"another generation", ack(true, kNonce, 5), 5},
      {"read by an older reader", ack(true), 3},
      {"schema version 2",
       "{\"type\":\"app.update.shutdown.ack\",\"schemaVersion\":2,\"nonce\":\"" + kNonce +
           "\",\"generation\":4,\"attempt\":7,\"settled\":true}"},
      {"settled as text", "{\"type\":\"app.update.shutdown.ack\",\"schemaVersion\":1,\"nonce\":\"" +
                              kNonce + "\",\"generation\":4,\"attempt\":7,\"settled\":\"true\"}"},
      {"trailing text", ack(true) + " x"},
  };
  for (const auto& c : ignored) {
    auto state = UpdateShutdownState::begin(ticket(), 4);
    EXPECT_TRUE(mentions_acknowledgement(c.line)) << c.what;
    state.accept(c.line, c.reader);
    EXPECT_EQ(state.verdict, UpdateVerdict::none) << c.what;
  }
  auto state = UpdateShutdownState::begin(ticket(), 4);
  // Trailing whitespace is tolerated, unlike the trailing text in the table above.
  state.accept(ack(true) + " \r\n\t", 4);
  EXPECT_EQ(state.verdict, UpdateVerdict::settled);
  EXPECT_FALSE(mentions_acknowledgement("{\"type\":\"app.update.shutdown\"}"));
}

TEST(UpdateShutdownAcknowledgement, AContradictionIsNotSettledForGood) {
  auto state = UpdateShutdownState::begin(ticket(), 4);
  state.accept(ack(true), 4);
  state.accept(ack(true), 4);
  EXPECT_EQ(state.verdict, UpdateVerdict::settled);
  // Repeating the same answer changed nothing, but one contrary answer sticks: the settled line
  // after it cannot restore the verdict.
  state.accept(ack(false), 4);
  EXPECT_EQ(state.verdict, UpdateVerdict::not_settled);
  state.accept(ack(true), 4);
  EXPECT_EQ(state.verdict, UpdateVerdict::not_settled);
}

TEST(UpdateShutdownOutcome, OnlyASettledCleanTerminationConfirms) {
  struct Case {
    const char* what;
    UpdateExitKind kind;
    int code;
    bool terminated;
    UpdateVerdict verdict;
    UpdateShutdownOutcome expected;
  };
  using enum UpdateExitKind;
  // The first row is pending because of its exit kind, not because terminated is false: the ended
  // stream also has terminated false and fails. The signal row fails although its code is 0 and
  // its verdict settled.
  const Case cases[] = {
      {"still running", not_exited, 0, false, UpdateVerdict::settled,
       UpdateShutdownOutcome::pending},
      {"settled, exit 0", with_code, 0, true, UpdateVerdict::settled,
       UpdateShutdownOutcome::confirmed},
      {"exit 0 without acknowledgement", with_code, 0, true, UpdateVerdict::none,
       UpdateShutdownOutcome::failed},
      {"exit 0, not settled", with_code, 0, true, UpdateVerdict::not_settled,
       UpdateShutdownOutcome::failed},
      {"exit 1", with_code, 1, true, UpdateVerdict::settled, UpdateShutdownOutcome::failed},
      {"stream ended only", without_code, 0, false, UpdateVerdict::settled,
       UpdateShutdownOutcome::failed},
      {"killed by a signal", without_code, 0, true, UpdateVerdict::settled,
       UpdateShutdownOutcome::failed},
  };
  for (const auto& c : cases) {
    auto state = UpdateShutdownState::begin(ticket(), 4);
    state.exit_kind = c.kind;
    state.exit_code = c.code;
    state.terminated = c.terminated;
    state.verdict = c.verdict;
    EXPECT_EQ(state.outcome(ticket()), c.expected) << c.what;
  }
}

TEST(UpdateShutdownOutcome, AnotherTicketNeverMatches) {
  auto state = UpdateShutdownState::begin(ticket(), 4);
  RestartTicket other = ticket();
  other.attempt = 8;
  EXPECT_FALSE(state.matches(other));
  other = ticket();
  other.generation = 5;
  EXPECT_FALSE(state.matches(other));
  // A hand-off waits for whichever agent service runs, so the generation does not matter there.
  auto handoff = UpdateShutdownState::begin(ticket(true), 4);
  other = ticket(true);
  other.generation = 9;
  EXPECT_TRUE(handoff.matches(other));
  // Ignoring the generation does not loosen the rest: a different handoff value still breaks the
  // match.
  other.handoff = "reset";
  EXPECT_FALSE(handoff.matches(other));
}

}  // namespace
}  // namespace caldermoss::sidecar
