/*
 * Checks that a vault survives a process killed at any counted SQLite file operation. Each test
 * first runs the crash helper with 0 to learn how many operations there are, then repeats the work
 * once per number in a new folder and kills the helper just before that operation. The test
 * process then opens the folder itself and checks that it finds the state before or after the
 * change, never a mixture. This relies on the helper making the same number of operations each
 * time from the same starting state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "import_fixture.hpp"
#include "secret_vault/vault.hpp"
#include "test_support.hpp"

namespace caldermoss::secret_vault {
namespace {

using namespace testing;

// Must match the project "p1" that the helper saves under, or the tests would read a scope it
// never wrote.
const SecretScope kP1 = SecretScope::project("p1");

// Runs the helper to the end and returns how many writes, syncs, truncations and deletions it
// made while doing its operation.
long count_operations(std::vector<std::string> args) {
  Helper helper(std::move(args));
  EXPECT_TRUE(helper.started());
  const std::string line = helper.read_line();
  const int status = helper.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
  EXPECT_TRUE(line.starts_with("operations ")) << line;
  // The prefix is 11 characters long, so "operations 17" gives 17. Any other line gives 0, which
  // stops the callers at their ASSERT_GT.
  return line.starts_with("operations ") ? std::stol(line.substr(11)) : 0;
}

// A helper that exits normally fails here, so a number beyond the last operation does not go
// unnoticed. A failed ASSERT returns only from this function; the calling loop goes on.
void kill_at(std::vector<std::string> args) {
  Helper helper(std::move(args));
  ASSERT_TRUE(helper.started());
  const int status = helper.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Leaves TOKEN at revision 1. The vault is closed on return, before the helper opens the same
// folder.
void prepare(const TempDir& root) {
  auto vault = Vault::open(root.path());
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->save(kP1, input("TOKEN", "old-value")));
}

TEST(VaultCrashTest, KillDuringSaveLeavesTheOldOrTheNewRevision) {
  long operations = 0;
  {
    TempDir probe;
    prepare(probe);
    operations = count_operations({"save", probe.path().string(), "TOKEN", "new-value", "0"});
  }
  ASSERT_GT(operations, 2);
  int old_seen = 0;
  int new_seen = 0;
  for (long k = 1; k <= operations; ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k) + " of " +
                 std::to_string(operations));
    // Each round starts from a new folder, so that operation k means the same step as in the
    // counting run.
    TempDir root;
    prepare(root);
    kill_at({"save", root.path().string(), "TOKEN", "new-value", std::to_string(k)});
    auto vault = Vault::open(root.path());
    ASSERT_TRUE(vault) << serialized_name(vault.error());
    auto listed = vault->list(kP1);
    ASSERT_TRUE(listed);
    auto got = vault->get(kP1, "TOKEN");
    // The outer result holds an error, the inner optional an absent secret; an interrupted
    // overwrite may cause neither.
    ASSERT_TRUE(got && *got) << (got ? "absent" : serialized_name(got.error()));
    const auto& secret = **got;
    // The value, its own revision and the scope's revision must move together: old-value with 1
    // and 1, or new-value with 2 and 2.
    if (secret.value.equals("old-value")) {
      ++old_seen;
      EXPECT_EQ(secret.metadata.revision, 1);
      EXPECT_EQ(listed->revision, 1);
    } else {
      ++new_seen;
      EXPECT_TRUE(secret.value.equals("new-value"));
      EXPECT_EQ(secret.metadata.revision, 2);
      EXPECT_EQ(listed->revision, 2);
    }
    // The store still takes writes.
    ASSERT_TRUE(vault->save(kP1, input("TOKEN", "after")));
  }
  // Both outcomes must turn up, which shows that the kill points lie on both sides of the commit.
  // Without this, a save that never took effect would pass.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}

// There is no earlier state to compare with here, so the proof is that the next open succeeds,
// whatever was left behind, and that a secret can be saved and read back.
TEST(VaultCrashTest, KillDuringCreationLeavesNoVaultOrAWholeOne) {
  long operations = 0;
  {
    TempDir probe;
    operations = count_operations({"create", probe.path().string(), "0"});
  }
  ASSERT_GT(operations, 2);
  for (long k = 1; k <= operations; ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k) + " of " +
                 std::to_string(operations));
    TempDir root;
    kill_at({"create", root.path().string(), std::to_string(k)});
    auto vault = Vault::open(root.path());
    ASSERT_TRUE(vault) << serialized_name(vault.error());
    ASSERT_TRUE(vault->save(kP1, input("TOKEN", "v")));
    auto got = vault->get(kP1, "TOKEN");
    ASSERT_TRUE(got && *got);
  }
}

// Stages the import without committing it, which leaves the commit to the helper.
void prepare_import(const TempDir& root) {
  auto vault = Vault::open(root.path());
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault->stage_import_environment(import_stage()));
}

TEST(VaultCrashTest, KillDuringImportCommitLeavesItStagedOrCommitted) {
  long operations = 0;
  {
    TempDir probe;
    prepare_import(probe);
    operations = count_operations({"import-commit", probe.path().string(), "0"});
  }
  ASSERT_GT(operations, 2);
  int staged_seen = 0;
  int committed_seen = 0;
  for (long k = 1; k <= operations; ++k) {
    SCOPED_TRACE("killed before operation " + std::to_string(k) + " of " +
                 std::to_string(operations));
    TempDir root;
    prepare_import(root);
    kill_at({"import-commit", root.path().string(), std::to_string(k)});
    auto vault = Vault::open(root.path());
    ASSERT_TRUE(vault) << serialized_name(vault.error());
    auto state = vault->read_import_environment(import_scope());
    ASSERT_TRUE(state && *state) << (state ? "absent" : serialized_name(state.error()));
    auto secret = vault->get(kP1, "API_KEY");
    ASSERT_TRUE(secret);
    auto blanks = vault->import_environment_blank_keys("p1");
    ASSERT_TRUE(blanks);
    // The three steps of &**state go through the result, then the optional, to the variant. While
    // staged, nothing may show outside the stage: scope revision 0, no API_KEY and no blank keys.
    if (const auto* stage = std::get_if<ImportEnvironmentStage>(&**state)) {
      ++staged_seen;
      EXPECT_EQ(stage->values.size(), 3u);
      EXPECT_EQ(vault->scope_revision(kP1).value(), 0);
      EXPECT_FALSE(*secret);
      EXPECT_TRUE(blanks->empty());
    } else {
      ++committed_seen;
      ASSERT_TRUE(std::holds_alternative<ImportEnvironmentReceipt>(**state));
      EXPECT_EQ(vault->scope_revision(kP1).value(), 1);
      ASSERT_TRUE(*secret);
      EXPECT_TRUE((*secret)->value.equals("api-plaintext-marker-7f3a"));
      // A committed import reports the key with a blank value by name in this list.
      EXPECT_EQ(*blanks, std::vector<std::string>{"EMPTY_ONE"});
    }
    // Either way the commit can be made (or repeated) to the end.
    auto receipt = vault->commit_import_environment(import_commit());
    ASSERT_TRUE(receipt) << serialized_name(receipt.error());
    // The revision is 1 whether this call makes the commit or repeats one already made, so
    // repeating it must not raise the revision again.
    EXPECT_EQ(receipt->revision, 1);
  }
  EXPECT_GT(staged_seen, 0);
  EXPECT_GT(committed_seen, 0);
}

}  // namespace
}  // namespace caldermoss::secret_vault
