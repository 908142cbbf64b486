/*
 * Checks how the state of an update transaction decides which runtime versions must be kept, which
 * record is written next and which runtime start-up takes. The functions on records take one as
 * input and hand back an answer or a new record, so those tests build records in memory and touch
 * no store. Their results have three outcomes: an error, an empty value meaning that there is
 * nothing to write or use, or a value. Process liveness and the check of staged files are passed
 * in as callables, so a test can choose the answers.
 */
#include "runtime/update/transaction/update_transaction.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/update/transaction/runtime_records.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::update_transaction {
namespace {

namespace codes = error::codes;
using Kind = RuntimeRetirement::Kind;

TEST(RuntimeRetirement, ProtectsWhatTheUpdateMayStillNeed) {
  struct Case {
    RuntimeRetirement answer;
    const char* key;
    bool kept;
  };
  // Protects two versions, the active and the previous one, while the next answer has no previous
  // key to protect.
  const RuntimeRetirement both{Kind::protect, "1.4.2-b1", "1.4.1-b1"};
  const RuntimeRetirement active_only{Kind::protect, "1.4.2-b1", std::nullopt};
  // Waiting keeps any key, here even one it does not name. Protection compares whole keys without
  // regard to letter case, so 1.4.2-B1 is kept with 1.4.2-b1 but 1.4.2-b1x is not. An absent
  // previous key does not match the empty key.
  const Case cases[] = {
      {RuntimeRetirement::wait(), "1.4.0-b1", true},
      {RuntimeRetirement::free(), "1.4.2-b1", false},
      {{Kind::settled, {}, {}}, "1.4.2-b1", false},
      {both, "1.4.2-b1", true},
      {both, "1.4.2-B1", true},
      {both, "1.4.1-b1", true},
      {both, "1.4.0-b1", false},
      {both, "1.4.2-b1x", false},
      {active_only, "1.4.2-B1", true},
      {active_only, "1.4.1-b1", false},
      {active_only, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.answer.protects(c.key), c.kept) << static_cast<int>(c.answer.kind) << " " << c.key;
}

TEST(RuntimeCode, AFailedReadOfTheUpdateStandsForOneRuntimeCode) {
  EXPECT_EQ(runtime_code(UpdateError::unavailable), codes::update_store_busy);
  EXPECT_EQ(runtime_code(UpdateError::cancelled), codes::setup_cancelled);
  EXPECT_EQ(runtime_code(UpdateError::deadline_exceeded), codes::verification_timed_out);
  EXPECT_EQ(runtime_code(UpdateError::storage_failed), codes::update_storage_unavailable);
  // Kinds without a code of their own fall together into update_state_invalid.
  for (auto other : {UpdateError::transaction_invalid, UpdateError::installer_recovery_required,
                     UpdateError::trust_invalid})
    EXPECT_EQ(runtime_code(other), codes::update_state_invalid);
}

TEST(NoTransaction, HoldsNothingBackAndRecordsNothing) {
  test_support::TempDir data;
  NoTransaction none;
  update_runtime::RuntimeActivation activation;
  activation.active_key = "1.4.2-b1";
  activation.previous_key = "1.4.1-b1";
  // Even with both an active and a previous key given, the answer is that all versions are free.
  const auto answer = none.runtime_retirement(data.path(), activation);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RuntimeRetirement::free());
  EXPECT_FALSE(answer->protects("1.4.1-b1"));
  // Both record calls report success although they store nothing, so a caller needs no special
  // path when there is no transaction.
  EXPECT_TRUE(none.record_runtime_healthy(data.path(), activation, true));
  EXPECT_TRUE(none.record_runtime_activation(data.path(), activation));
  // A default token has no stop state, so it can never report a stop.
  const std::stop_token cancelled;
  EXPECT_EQ(none.startup_runtime_candidate(data.path(), activation.requirement,
                                           update_runtime::SetupMode::startup),
            std::nullopt);
  EXPECT_EQ(none.retained_runtime_artifacts(data.path(), activation.requirement, cancelled),
            std::nullopt);
  // Nothing is written for a transaction that does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

using update_runtime::RuntimeActivation;
using Stage = TransactionStage;

// Each activation made here carries the same requirement, so records and activations belong
// together unless a test changes one.
RuntimeActivation activation(std::string active, std::optional<std::string> previous) {
  RuntimeActivation a;
  a.requirement.kind = "caldermoss_required_runtime";
  a.requirement.runtime.version = "1.4.2";
  a.active_key = std::move(active);
  a.previous_key = std::move(previous);
  return a;
}

RuntimeRecord record(Stage stage, std::optional<RuntimeActivation> recorded) {
  RuntimeRecord r;
  // A fixed start for counting writes: one written record gives revision 8, a second gives 9.
  r.revision = 7;
  // Only the requirement is taken from this activation; its key x is dropped.
  r.requirement = activation("x", std::nullopt).requirement;
  r.stage = stage;
  r.activation = std::move(recorded);
  return r;
}

TEST(RuntimeRecords, RetirementFollowsTheStageAndTheRecordedActivation) {
  const auto mine = activation("1.4.2-b1", "1.4.1-b1");
  const auto other = activation("1.5.0-b1", "1.4.2-b1");
  // Builds a record for this same activation, settled by the given process, so the probe's answer
  // is the only thing left to decide the case.
  auto settled_by = [&](Stage stage, std::int32_t pid) {
    auto r = record(stage, mine);
    r.settlement = OwnerSettlement{pid, 3, 1};
    return r;
  };
  const auto alive = static_cast<std::int32_t>(::getpid());
  // Just a number the probe recognises. No real process is looked up, so it does not matter
  // whether one has this id.
  const std::int32_t gone = 42;
  const auto probe = [&](std::int32_t pid) { return pid == gone; };
  // Names the keys of the other activation, the one in the record. The caller's own 1.4.1-b1 is
  // therefore not protected.
  const RuntimeRetirement protect{RuntimeRetirement::Kind::protect, "1.5.0-b1", "1.4.2-b1"};
  const RuntimeRetirement settled{RuntimeRetirement::Kind::settled, {}, {}};

  struct Case {
    const char* name;
    std::expected<std::optional<RuntimeRecord>, UpdateError> read;
    std::expected<RuntimeRetirement, UpdateError> answer;
  };
  // A busy store may answer later, so it means wait, while a broken one passes its error on. A
  // record that stopped before activation frees the versions, but one still on its way there holds
  // them. For a foreign activation, protection lasts only while it is activated and not yet
  // healthy.
  const Case cases[] = {
      {"store busy", std::unexpected(UpdateError::unavailable), RuntimeRetirement::wait()},
      {"store broken", std::unexpected(UpdateError::storage_failed),
       std::unexpected(UpdateError::storage_failed)},
      {"no record", std::nullopt, RuntimeRetirement::free()},
      {"activated without activation", record(Stage::activated, std::nullopt),
       std::unexpected(UpdateError::transaction_invalid)},
      {"still downloading", record(Stage::ready, std::nullopt), RuntimeRetirement::wait()},
      {"failed before activation", record(Stage::failed, std::nullopt), RuntimeRetirement::free()},
      {"this activation", record(Stage::activated, mine), RuntimeRetirement::free()},
      {"settled by a live process", settled_by(Stage::healthy, alive), RuntimeRetirement::wait()},
      {"settled by a process now gone", settled_by(Stage::activated, gone), settled},
      {"another activation still unproven", record(Stage::activated, other), protect},
      {"another activation proven", record(Stage::healthy, other), RuntimeRetirement::free()},
      {"another activation installing", record(Stage::installing, other),
       RuntimeRetirement::wait()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retirement_from(c.read, mine, probe), c.answer) << c.name;

  // A repair's replacement key means the installation's settlement is not about these versions.
  auto repaired = mine;
  // Set on the recorded and the asked activation alike, so the two still match. The same live
  // settlement that meant wait in the table now leaves the versions free.
  repaired.replacement_key = "recorded-repair";
  auto r = settled_by(Stage::healthy, alive);
  r.activation = repaired;
  EXPECT_EQ(retirement_from(r, repaired, probe), RuntimeRetirement::free());
}

TEST(RuntimeRecords, HealthMovesAnActivatedRecordOnceAndRetiredOnlyForward) {
  const auto mine = activation("1.4.2-b1", "1.4.1-b1");
  auto activated = record(Stage::activated, mine);

  // The first report moves the stage and raises the revision from 7 to 8. The flag is stored as
  // given, so retired is false here and not empty.
  auto healthy = healthy_record(activated, mine, false);
  ASSERT_TRUE(healthy && *healthy);
  EXPECT_EQ((*healthy)->stage, Stage::healthy);
  EXPECT_EQ((*healthy)->retired, false);
  EXPECT_EQ((*healthy)->revision, 8u);

  // The same report again changes nothing, so no record comes back and the revision stays put.
  EXPECT_EQ(healthy_record(*healthy, mine, false), std::nullopt);
  // The stage is already healthy, but retired going from false to true is a change worth a write
  // of its own.
  auto retired = healthy_record(*healthy, mine, true);
  ASSERT_TRUE(retired && *retired);
  EXPECT_EQ((*retired)->retired, true);
  EXPECT_EQ((*retired)->revision, 9u);
  EXPECT_EQ(healthy_record(*retired, mine, true), std::nullopt);

  // Another runtime's transaction is left alone; a wrong activation or stage is refused.
  auto foreign = activated;
  // Now the requirement differs, so the record belongs to another runtime. That is an empty
  // result, not an error.
  foreign.requirement.runtime.version = "9.9.9";
  EXPECT_EQ(healthy_record(foreign, mine, true), std::nullopt);
  EXPECT_EQ(healthy_record(std::nullopt, mine, true), std::nullopt);
  // Here the requirement matches but the activation recorded is not the one reported, which is a
  // contradiction and hence an error.
  EXPECT_EQ(
      healthy_record(record(Stage::activated, activation("1.4.3-b1", std::nullopt)), mine, true)
          .error(),
      UpdateError::transaction_invalid);
  EXPECT_EQ(healthy_record(record(Stage::installing, mine), mine, true).error(),
            UpdateError::transaction_invalid);
  // The next revision would wrap round to 0 and look older than the record it replaces, so the
  // write is refused instead.
  activated.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(healthy_record(activated, mine, true).error(), UpdateError::transaction_invalid);
}

TEST(RuntimeRecords, ActivationAtStartUpReplacesTheCandidateOnlyWhenTheUpdateNeverArrived) {
  const auto mine = activation("1.4.2-b1", "1.4.1-b1");
  const update_runtime::RuntimeCandidate staged{1, update_runtime::RuntimeCandidateKind::staged,
                                                "1.5.0-b1", mine.requirement};
  // Filled with a candidate, settlement, failure and retired flag, so that each one cleared or
  // replaced by the activation shows.
  auto failed = record(Stage::failed, std::nullopt);
  failed.candidate = staged;
  failed.settlement = OwnerSettlement{12, 3, 1};
  failed.failure = UpdateError::transfer_failed;
  failed.retired = false;

  auto written = activation_record(failed, mine);
  ASSERT_TRUE(written && *written);
  // Refers into written, which is assigned again further down, so it must not be used after that
  // point.
  const RuntimeRecord& w = **written;
  EXPECT_EQ(w.stage, Stage::activated);
  EXPECT_EQ(w.activation, mine);
  // The staged 1.5.0-b1 never came into use, so the record now names what really runs: 1.4.2-b1,
  // as installed.
  EXPECT_EQ(w.candidate,
            (update_runtime::RuntimeCandidate{1, update_runtime::RuntimeCandidateKind::installed,
                                              "1.4.2-b1", mine.requirement}));
  EXPECT_EQ(w.settlement, std::nullopt);
  EXPECT_EQ(w.failure, std::nullopt);
  EXPECT_EQ(w.retired, std::nullopt);
  EXPECT_EQ(w.revision, 8u);
  // Recorded already: nothing to write.
  EXPECT_EQ(activation_record(w, mine), std::nullopt);

  auto ready = failed;
  ready.stage = Stage::ready;
  // The copy still carries the failure of the failed record; with it gone, this is an update that
  // arrived as planned.
  ready.failure.reset();
  written = activation_record(ready, mine);
  ASSERT_TRUE(written && *written);
  // The update's own candidate and settlement survive, because its runtime is still the one being
  // brought in.
  EXPECT_EQ((*written)->candidate, staged);
  EXPECT_EQ((*written)->settlement, ready.settlement);

  // The stage stays ready, but this failure alone makes the update count as one that never
  // arrived, so the candidate is replaced as in the first case.
  ready.failure = UpdateError::installer_recovery_required;
  written = activation_record(ready, mine);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->candidate->kind, update_runtime::RuntimeCandidateKind::installed);
  EXPECT_EQ((*written)->settlement, std::nullopt);
}

TEST(RuntimeRecords, StartUpTakesTheUpdatesRuntimeWhileItsStageHoldsIt) {
  using update_runtime::RuntimeCandidateKind;
  using update_runtime::SetupMode;
  const auto required = activation("x", std::nullopt).requirement;
  const update_runtime::RuntimeCandidate staged{1, RuntimeCandidateKind::staged, "1.5.0-b1",
                                                required};
  int checks = 0;
  // Default-constructed, so the check succeeds until a test assigns an error.
  std::expected<void, UpdateError> stage_answer;
  // Captures by reference, so a later change to stage_answer takes effect without building a new
  // check. The counter shows whether the check was asked at all.
  const StageCheck check = [&]() {
    ++checks;
    return stage_answer;
  };
  const auto with = [&](Stage stage) {
    auto r = record(stage, std::nullopt);
    r.candidate = staged;
    return r;
  };

  // A ready stage hands out the staged copy, so its files are checked once and the activation is
  // still to come.
  auto found = startup_candidate_from(with(Stage::ready), required, SetupMode::startup, check);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->candidate, staged);
  EXPECT_TRUE((*found)->pending_activation);
  EXPECT_EQ(checks, 1);

  found = startup_candidate_from(with(Stage::healthy), required, SetupMode::retry, check);
  ASSERT_TRUE(found && *found);
  // The record says staged, but a healthy update has been installed, so the kind is changed on the
  // way out and nothing is left to activate.
  EXPECT_EQ((*found)->candidate.kind, RuntimeCandidateKind::installed);
  EXPECT_FALSE((*found)->pending_activation);

  // A stage that lost its files fails the run, except a repair, which needs no staged copy.
  stage_answer = std::unexpected(UpdateError::stage_invalid);
  EXPECT_EQ(
      startup_candidate_from(with(Stage::installing), required, SetupMode::startup, check).error(),
      UpdateError::stage_invalid);
  // Reset so that the count covers the repair alone. stage_answer still holds the error, so a
  // repair that asked the check would fail.
  checks = 0;
  found = startup_candidate_from(with(Stage::installing), required, SetupMode::repair, check);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(checks, 0);

  auto foreign = with(Stage::ready);
  foreign.requirement.runtime.version = "9.9.9";
  // Too early, failed, without a candidate, or for another runtime: each gives an empty result.
  // The check would still answer with an error here, so none of these may let it decide.
  for (const auto& none :
       {with(Stage::staging), with(Stage::failed), record(Stage::ready, {}), foreign})
    EXPECT_EQ(startup_candidate_from(none, required, SetupMode::startup, check), std::nullopt);
  EXPECT_EQ(startup_candidate_from(std::nullopt, required, SetupMode::startup, check),
            std::nullopt);
}

}  // namespace
}  // namespace caldermoss::runtime::update_transaction
