/*
 * Checks the decisions runtime setup takes from an update transaction: which runtime keys a
 * retirement answer protects, which runtime code stands for each update error, and what
 * NoTransaction answers when no update is under way. The first two are plain mappings checked by
 * value. The last runs against an empty temporary directory, which must still be empty at the end.
 */
#include "runtime_setup/update_transaction/update_transaction.hpp"

#include <gtest/gtest.h>

#include "test_support/test_support.hpp"

namespace caldermoss::runtime_setup::update_transaction {
namespace {

namespace codes = error::codes;
using Kind = RuntimeRetirement::Kind;

TEST(RuntimeRetirement, ProtectsWhatTheUpdateMayStillNeed) {
  struct Case {
    RuntimeRetirement answer;
    const char* key;
    bool kept;
  };
  const RuntimeRetirement both{Kind::protect, "1.4.2-b1", "1.4.1-b1"};
  const RuntimeRetirement active_only{Kind::protect, "1.4.2-b1", std::nullopt};
  // wait() protects a key it was never given, while free() and settled protect none, even the
  // active one. With protect, the whole key is compared without regard to letter case: "1.4.2-B1"
  // is kept but "1.4.2-b1x" is not. An absent second key does not match the empty string.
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
  // The cases have no names, so a failure prints the kind as a number and the key.
  for (const auto& c : cases)
    EXPECT_EQ(c.answer.protects(c.key), c.kept) << static_cast<int>(c.answer.kind) << " " << c.key;
}

TEST(RuntimeCode, AFailedReadOfTheUpdateStandsForOneRuntimeCode) {
  EXPECT_EQ(runtime_code(UpdateError::unavailable), codes::update_store_busy);
  EXPECT_EQ(runtime_code(UpdateError::cancelled), codes::setup_cancelled);
  EXPECT_EQ(runtime_code(UpdateError::deadline_exceeded), codes::verification_timed_out);
  EXPECT_EQ(runtime_code(UpdateError::storage_failed), codes::update_storage_unavailable);
  // These three share one code, so a caller cannot tell them apart by it.
  for (auto other : {UpdateError::transaction_invalid, UpdateError::installer_recovery_required,
                     UpdateError::trust_invalid})
    EXPECT_EQ(runtime_code(other), codes::update_state_invalid);
}

TEST(NoTransaction, HoldsNothingBackAndRecordsNothing) {
  test_support::TempDir data;
  NoTransaction none;
  update_runtime::RuntimeActivation activation;
  // Both keys are filled in, so the free answer below cannot come from an activation with nothing
  // to protect.
  activation.active_key = "1.4.2-b1";
  activation.previous_key = "1.4.1-b1";
  const auto answer = none.runtime_retirement(data.path(), activation);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, RuntimeRetirement::free());
  EXPECT_FALSE(answer->protects("1.4.1-b1"));
  EXPECT_TRUE(none.record_runtime_healthy(data.path(), activation, true));
  EXPECT_TRUE(none.record_runtime_activation(data.path(), activation));
  // Left false, so the empty answer for retained artifacts is not the result of a cancellation.
  const std::atomic<bool> cancelled{false};
  EXPECT_EQ(none.startup_runtime_candidate(data.path(), activation.requirement,
                                           update_runtime::SetupMode::startup),
            std::nullopt);
  EXPECT_EQ(none.retained_runtime_artifacts(data.path(), activation.requirement, cancelled),
            std::nullopt);
  // Nothing is written for a transaction that does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace caldermoss::runtime_setup::update_transaction
