// Suspending one import and revoking all of them: flags, held selections and what the vault
// still holds staged.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "fixture.hpp"
#include "imports/environment/actions/environment_actions.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_native {
namespace {

using namespace environment_save_fixture;
using secret_vault_handle::SecretVault;

constexpr const char* kEnvironment =
    "Environment information could not be confirmed. Review the request and try again.";

// Revision 0 fits the empty vault these tests begin with, in place of the 3 that the shared
// fixture expects.
EnvironmentAuthority authority_of(unsigned import) {
  EnvironmentAuthority a = authority();
  a.import_ref = ref(import);
  a.expected_vault_revision = 0;
  return a;
}

// The import ref is written into both the authority and the inspection, so the two parts name the
// same import.
Selection selection_of(unsigned import) {
  Selection s;
  s.authority = authority_of(import);
  s.inspection.import_ref = s.authority.import_ref;
  s.inspection.selection_ref = ref(400);
  return s;
}

// Two refs depend on the import: 1 gives ref(1) and ref(701), 2 gives ref(2) and ref(702). Stages
// of different imports therefore have different scopes and can be revoked apart.
secret_vault::ImportEnvironmentScope scope_of(unsigned import) {
  return {ref(import), ref(801), ref(700 + import), ref(800), ref(301), ref(302), 0};
}

// Parks one typed value for the import, as a save's staging does.
void stage(const SecretVault& vault, unsigned import) {
  secret_vault::ImportEnvironmentStage stage;
  stage.scope = scope_of(import);
  stage.binding = "{}";
  stage.private_proof = "[]";
  stage.values.push_back({"API_KEY", secret::SecretString::copy_of("typed"), std::nullopt});
  ASSERT_TRUE(vault.execute(
      [&](secret_vault::Vault& v) { return v.stage_import_environment(std::move(stage)); }));
}

// False covers two outcomes: the vault has no entry for the scope, or it has one that is no longer
// a stage, such as an abort. A failed read is reported as a test failure as well.
bool still_staged(const SecretVault& vault, unsigned import) {
  auto read = vault.execute(
      [&](secret_vault::Vault& v) { return v.read_import_environment(scope_of(import)); });
  EXPECT_TRUE(read);
  return read && *read && std::holds_alternative<secret_vault::ImportEnvironmentStage>(**read);
}

// Keeps the vault's worker busy until released.
class HeldWorker {
 public:
  // Returns once the job is running inside the vault, not merely queued, so whatever a test
  // submits next has to wait behind it.
  explicit HeldWorker(const SecretVault& vault) {
    std::promise<void> entered;
    auto inside = entered.get_future();
    // The lambda owns its copy of the vault handle, the gate and the moved promise, so nothing in
    // it refers to the constructor's locals after the constructor returns. It is mutable because
    // set_value changes the captured promise.
    held_ = std::async(std::launch::async, [vault, gate = release_.get_future().share(),
                                            entered = std::move(entered)]() mutable {
      return vault
          .execute([&](secret_vault::Vault&) -> std::expected<void, secret_vault::VaultError> {
            entered.set_value();
            gate.wait();
            return {};
          })
          .has_value();
    });
    // The wait has a limit so that a vault that does not run the job fails the test instead of
    // hanging it.
    EXPECT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  ~HeldWorker() {
    // The release must come before the get: the job waits on the gate, so asking for its result
    // first would block for ever.
    release_.set_value();
    EXPECT_TRUE(held_.get());
  }

 private:
  std::promise<void> release_;
  std::future<bool> held_;
};

class RevokeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(environment->recover_staged()); }

  // The directory is declared first and so destroyed last, after the service and the vault handle
  // that use it.
  test_support::TempDir dir;
  SecretVault vault = SecretVault::open(dir.path());
  std::shared_ptr<NativeImportEnvironment> environment = NativeImportEnvironment::create(vault);
};

TEST_F(RevokeTest, SuspendingStopsOneImportForTheRun) {
  auto flag = environment->token(authority_of(1));
  ASSERT_TRUE(flag);
  // The selection is retained under the token of the import's flag, so the test can watch both the
  // flag and the held selection change.
  ASSERT_TRUE(environment->retain(selection_of(1), (*flag)->get_token()));
  stage(vault, 1);
  stage(vault, 2);

  ASSERT_TRUE(environment->suspend_import(ref(1)));
  // The flag handed out earlier is set, so work already under way sees the stop, while a new
  // request for a token is refused outright.
  EXPECT_TRUE((*flag)->stop_requested());
  EXPECT_FALSE(environment->holds(ref(1)));
  EXPECT_EQ(environment->token(authority_of(1)).error(), kEnvironment);
  EXPECT_FALSE(still_staged(vault, 1));
  // Another import's stage is not its business.
  EXPECT_TRUE(still_staged(vault, 2));
  EXPECT_TRUE(environment->token(authority_of(2)));

  // An import that never asked for a flag gets one already set.
  ASSERT_TRUE(environment->suspend_import(ref(3)));
  EXPECT_EQ(environment->token(authority_of(3)).error(), kEnvironment);
}

// A plain test, because RevokeTest's set-up demands a recovery that succeeds, and this vault
// cannot provide one.
TEST(NativeEnvironmentSuspend, AVaultThatDidNotOpenFailsAfterTheFlagIsSet) {
  auto environment =
      NativeImportEnvironment::create(SecretVault::unavailable(secret_vault::VaultError::in_use));
  EXPECT_EQ(environment->suspend_import(ref(1)).error(), kEnvironment);
  EXPECT_EQ(environment->revoke_all().error(), kEnvironment);
  // And it never opens for work in this run.
  EXPECT_EQ(environment->recover_staged().error(), kEnvironment);
  EXPECT_FALSE(environment->ready());
  // Import 2 was not suspended by name; it is refused because the service as a whole is not open
  // for work.
  EXPECT_EQ(environment->token(authority_of(2)).error(), kEnvironment);
}

TEST_F(RevokeTest, AClosedVaultGateRefusesRecoveryAndSuspensionButNotRevokeAll) {
  stage(vault, 1);
  auto flag = environment->token(authority_of(1));
  ASSERT_TRUE(flag);
  ASSERT_TRUE(environment->retain(selection_of(1), (*flag)->get_token()));
  ASSERT_TRUE(vault.job_admission()->close());

  // The error comes from the part that needs the vault. The flag and the held selection are dealt
  // with regardless, as the next two checks show, so a caller that gets an error still has the
  // import stopped.
  EXPECT_EQ(environment->suspend_import(ref(1)).error(), kEnvironment);
  EXPECT_TRUE((*flag)->stop_requested());
  EXPECT_FALSE(environment->holds(ref(1)));

  // A second service on the same vault plays the part of the next start, whose recovery meets the
  // same closed gate.
  auto next_run = NativeImportEnvironment::create(vault);
  EXPECT_EQ(next_run->recover_staged().error(), kEnvironment);
  EXPECT_FALSE(next_run->ready());
  EXPECT_EQ(next_run->token(authority_of(2)).error(), kEnvironment);

  // Exit and the update shutdown come after the gate closed: their revocation still runs.
  ASSERT_TRUE(environment->revoke_all());
  // Reopened for the check below, which reads the stage through an ordinary vault job.
  ASSERT_TRUE(vault.job_admission()->reopen());
  EXPECT_FALSE(still_staged(vault, 1));
}

TEST_F(RevokeTest, RevokeAllClosesForGood) {
  auto one = environment->token(authority_of(1));
  auto two = environment->token(authority_of(2));
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(environment->retain(selection_of(1), (*one)->get_token()));
  ASSERT_TRUE(environment->retain(selection_of(2), (*two)->get_token()));
  stage(vault, 1);
  stage(vault, 2);

  ASSERT_TRUE(environment->revoke_all());
  EXPECT_TRUE((*one)->stop_requested());
  EXPECT_TRUE((*two)->stop_requested());
  EXPECT_FALSE(environment->holds(ref(1)));
  EXPECT_FALSE(environment->holds(ref(2)));
  EXPECT_FALSE(still_staged(vault, 1));
  EXPECT_FALSE(still_staged(vault, 2));
  // Nothing new, not even for an import never seen.
  EXPECT_EQ(environment->token(authority_of(3)).error(), kEnvironment);
  // A default stop_token has no stop state and can never report a stop, so the refusal must come
  // from the closed service and not from the token.
  const std::stop_token fresh;
  EXPECT_EQ(environment->retain(selection_of(3), fresh).error(), kEnvironment);
}

TEST_F(RevokeTest, RevokeAllWaitsForABusyVaultOnlyUntilItsDeadline) {
  stage(vault, 1);
  async_runtime::ManualClock clock;
  {
    HeldWorker held(vault);
    const auto started = std::chrono::steady_clock::now();
    // The deadline is zero seconds away on a clock nobody advances, so it has already passed when
    // the call begins.
    EXPECT_EQ(
        environment->revoke_all(async_runtime::Deadline::after(clock, std::chrono::seconds(0)))
            .error(),
        kEnvironment);
    // Measured on the real clock: the held job is released just at the end of this block, so a
    // call that waited for it would not return at all. The 10 seconds are slack for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // The queued revocation still runs once the worker is free.
  EXPECT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 0; }));
  // Giving up on the wait did not withdraw the revocation: the caller got an error, yet the stage
  // is gone.
  EXPECT_FALSE(still_staged(vault, 1));
}

TEST_F(RevokeTest, AStageQueuedBeforeRevokeAllWritesNothing) {
  auto secrets = project_secrets::service::ProjectSecretService::create(vault);
  auto flag = environment->token(authority_of(1));
  ASSERT_TRUE(flag);
  environment_stage::Staged staged;
  staged.stage.scope = scope_of(1);
  staged.stage.binding = "{}";
  staged.stage.private_proof = "[]";
  staged.stage.values.push_back({"API_KEY", secret::SecretString::copy_of("typed"), std::nullopt});
  // Declared outside the block on purpose. The future from std::async waits in its destructor, and
  // inside the block it would be destroyed before `held`, waiting for a job that `held` still
  // keeps back.
  std::future<std::expected<void, std::string>> staging;
  {
    HeldWorker held(vault);
    staging = std::async(std::launch::async, [&] {
      return environment_actions::stage_values(*secrets, std::move(staged), (*flag)->get_token());
    });
    // The stage waits behind the held job when the exit revokes everything.
    ASSERT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 2; }));
    async_runtime::ManualClock clock;
    // The call fails on its expired deadline, but the stop has been requested by then. When the
    // worker is released, the stage must see that stop and return an error without writing.
    EXPECT_FALSE(
        environment->revoke_all(async_runtime::Deadline::after(clock, std::chrono::seconds(0))));
  }
  EXPECT_FALSE(staging.get());
  EXPECT_TRUE(test_support::eventually([&] { return vault.active_jobs() == 0; }));
  auto read =
      vault.execute([&](secret_vault::Vault& v) { return v.read_import_environment(scope_of(1)); });
  ASSERT_TRUE(read);
  // The read succeeds and finds no entry at all, which differs from a stage that was written and
  // then revoked.
  EXPECT_FALSE(*read) << "nothing of the stage was written";
}

}  // namespace
}  // namespace caldermoss::imports::environment_native
