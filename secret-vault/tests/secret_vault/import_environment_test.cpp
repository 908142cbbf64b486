// Environment-import operations through the open vault: staging, commit, abort, revocation,
// receipts and fences, against a real vault in a temporary directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "import_fixture.hpp"
#include "secret_vault/crypto.hpp"
#include "secret_vault/vault.hpp"
#include "test_support.hpp"

namespace caldermoss::secret_vault {
namespace {

using namespace testing;

const SecretScope kP1 = SecretScope::project("p1");

// Folds a result into one string, "ok" or the serialized error name, so a table of cases can
// compare success and failure the same way and a mismatch prints the error that came back.
template <class T>
std::string outcome(const std::expected<T, VaultError>& r) {
  return r ? "ok" : std::string(serialized_name(r.error()));
}

// Gives each test its own temporary directory with an open vault in it. Tests drive the vault
// through vault() and look behind it through row() and count(), which read the database file
// directly. Tests that damage records close the vault first, edit the file, then call reopen(), so
// the damage is met by a newly opened vault.
class ImportEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Destroys the old vault before opening the same directory again, so two instances never hold it
  // at once. A failed open leaves vault_ empty; when that happens in SetUp, the fatal failure
  // keeps the test body from running.
  void reopen() {
    vault_.reset();
    auto v = Vault::open(root_.path());
    ASSERT_TRUE(v) << serialized_name(v.error());
    vault_.emplace(std::move(*v));
  }
  // Needs an open vault, so it must not be called between vault_.reset() and reopen().
  Vault& vault() { return *vault_; }

  // The row of an operation as bytes, to see whether a call rewrote it.
  std::string row(std::string_view operation_id) {
    // Reads over a separate connection, so it sees what was committed to the file and not what the
    // vault holds in memory. The nonce is part of the string, so sealing the same content again
    // under another nonce would show up as a change.
    RawDb db(db_path(root_));
    return db.text(
        "SELECT state||hex(nonce)||hex(ciphertext)||import_ref||prior_revision FROM "
        "import_environment_operations WHERE operation_id='" +
        std::string(operation_id) + "'");
  }
  // Returns the single integer a query yields; besides row counts it also serves to read a
  // revision column.
  std::int64_t count(const std::string& sql) {
    RawDb db(db_path(root_));
    return db.integer(sql);
  }

  // Returns nullopt both when the read fails and when the operation is unknown, but only the
  // failed read marks the test as failed. It uses EXPECT because the ASSERT macros cannot be used
  // in a function that returns a value.
  std::optional<ImportEnvironmentState> state_of(const ImportEnvironmentScope& scope) {
    auto state = vault().read_import_environment(scope);
    EXPECT_TRUE(state) << outcome(state);
    return state ? std::move(*state) : std::nullopt;
  }

  // Declared before vault_ so that it is destroyed after it: members go in reverse order, and the
  // vault has to close its files while the directory object is still alive.
  TempDir root_;
  std::optional<Vault> vault_;
};

// Follows one operation from stage through commit to a receipt that no longer holds, and repeats
// each step on the way to show that a repeat returns the same answer and writes nothing.
TEST_F(ImportEnvironmentTest, StagesCommitsAndReadsBackTheCommittedSubset) {
  ASSERT_EQ(outcome(vault().stage_import_environment(import_stage())), "ok");
  const std::string staged_row = row("op-1");
  // Without this check the comparison below could pass on two empty strings, with no row written
  // at all.
  ASSERT_FALSE(staged_row.empty());
  ASSERT_EQ(outcome(vault().stage_import_environment(import_stage())), "ok");
  EXPECT_EQ(row("op-1"), staged_row) << "a repeated stage rewrote the row";

  auto staged = state_of(import_scope());
  ASSERT_TRUE(staged);
  // A read returns a variant whose alternative tells the state: a stage here, a receipt once
  // committed, an abort record once aborted.
  const auto* stage = std::get_if<ImportEnvironmentStage>(&*staged);
  ASSERT_NE(stage, nullptr);
  // Fatal on purpose, since the next lines index into the vector.
  ASSERT_EQ(stage->values.size(), 3u);
  EXPECT_EQ(stage->values[1].key, "DB_URL");
  EXPECT_TRUE(stage->values[1].value.equals("db-plaintext-marker-7f3a"));
  EXPECT_EQ(stage->binding, R"({"binding":1})");
  EXPECT_EQ(stage->private_proof, "private-proof");

  auto receipt = vault().commit_import_environment(import_commit());
  ASSERT_TRUE(receipt) << outcome(receipt);
  // A blank key is reported in its own list and not among the saved ones, so three selected keys
  // come back as two saved and one blank.
  EXPECT_EQ(receipt->saved_keys, (std::vector<std::string>{"API_KEY", "DB_URL"}));
  EXPECT_TRUE(receipt->reused_keys.empty());
  EXPECT_EQ(receipt->blank_keys, (std::vector<std::string>{"EMPTY_ONE"}));
  EXPECT_EQ(receipt->prior_revision, 0);
  // The whole commit moves the project by one revision, from 0 to 1, however many keys it saves.
  EXPECT_EQ(receipt->revision, 1);
  EXPECT_EQ(receipt->scope, import_scope());
  EXPECT_EQ(receipt->receipt_ref.size(), 36u);

  // Asks for the subset at revision 1, the one the receipt just reported. EMPTY_ONE comes back as
  // an empty value, so a blank key can be materialized like a saved one.
  auto subset = vault().materialize_project_subset("p1", 1, {"API_KEY", "EMPTY_ONE"});
  ASSERT_TRUE(subset) << outcome(subset);
  EXPECT_TRUE(subset->at("API_KEY").equals("api-plaintext-marker-7f3a"));
  EXPECT_TRUE(subset->at("EMPTY_ONE").empty());
  EXPECT_EQ(vault().import_environment_blank_keys("p1").value(),
            std::vector<std::string>{"EMPTY_ONE"});

  // The same decision again is answered from the stored receipt; another one is refused.
  auto repeat = vault().commit_import_environment(import_commit());
  ASSERT_TRUE(repeat);
  EXPECT_EQ(*repeat, *receipt);
  EXPECT_EQ(outcome(vault().commit_import_environment(import_commit(import_scope(), "other"))),
            "revision_conflict");
  // Neither the replayed commit nor the refused one moved the revision.
  EXPECT_EQ(vault().scope_revision(kP1).value(), 1);

  // Staging the identical content after the commit is accepted and changes nothing.
  const std::string committed_row = row("op-1");
  ASSERT_EQ(outcome(vault().stage_import_environment(import_stage())), "ok");
  EXPECT_EQ(row("op-1"), committed_row);
  auto committed = state_of(import_scope());
  ASSERT_TRUE(committed && std::holds_alternative<ImportEnvironmentReceipt>(*committed));
  // Aborting a committed operation with this intent does not fail and does not undo anything: it
  // returns the stored receipt, so the caller learns that the commit won. An abort with a
  // different intent is refused, as AbortFollowsTheOperationsLife checks.
  auto aborted = vault().abort_import_environment(import_scope(), R"({"intent":1})");
  ASSERT_TRUE(aborted && *aborted);
  EXPECT_EQ(std::get<ImportEnvironmentReceipt>(**aborted), *receipt);

  // The receipt holds until the project's secrets change.
  auto valid = vault().validate_import_environment_receipt(import_scope(), receipt->receipt_ref);
  ASSERT_TRUE(valid) << outcome(valid);
  EXPECT_EQ(*valid, *receipt);
  EXPECT_EQ(outcome(vault().validate_import_environment_receipt(import_scope(), "other-ref")),
            "revision_conflict");
  // Saving any secret moves the project past revision 1, even one the import never touched, and
  // the receipt stops validating.
  ASSERT_TRUE(vault().save(kP1, input("LATER", "v")));
  EXPECT_EQ(
      outcome(vault().validate_import_environment_receipt(import_scope(), receipt->receipt_ref)),
      "revision_conflict");
}

// Breaks one good decision in a single way per case and expects a fixed error for each, then shows
// that the project and the staged operation are untouched by committing the good decision after
// all.
TEST_F(ImportEnvironmentTest, CommitChecksTheDecisionAndChangesNothingWhenRefused) {
  // Three saves bring the project to revision 3, which is why the scope below expects 3. EXISTING
  // will be overwritten and KEEP reused; OTHER stays out of the decision and only serves the cases
  // that need a stored secret nobody selected.
  ASSERT_TRUE(vault().save(kP1, input("EXISTING", "old")));
  ASSERT_TRUE(vault().save(kP1, input("KEEP", "kept")));
  ASSERT_TRUE(vault().save(kP1, input("OTHER", "other")));
  const auto scope = import_scope("op-1", 3);
  auto stage = import_stage(scope);
  // Adds a staged value for a key the project already holds, so the commit has to list it as
  // replaced.
  stage.values.push_back(import_value("EXISTING", "new", ".env"));
  ASSERT_EQ(outcome(vault().stage_import_environment(std::move(stage))), "ok");

  // The decision that succeeds at the end; each case below breaks it in one way.
  auto good = [&] {
    auto c = import_commit(scope);
    c.selections.push_back({"EXISTING", ".env"});
    c.selections.push_back({"KEEP", std::nullopt});
    c.replaced_keys = {"EXISTING"};
    c.reused_keys = {"KEEP"};
    return c;
  };
  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas in the table captures
    // anything.
    void (*change)(ImportEnvironmentCommit&);
    const char* expected;
  };
  const Case cases[] = {
      {"intent over 1 MiB", [](auto& c) { c.intent.assign(1024 * 1024 + 1, 'i'); },
       "invalid_input"},
      {"key selected twice",
       [](auto& c) {
         // The good decision already selects API_KEY, so this is its second selection.
         c.selections.push_back({"API_KEY", ".env"});
       },
       "invalid_input"},
      {"blank key not selected", [](auto& c) { c.blank_keys.push_back("OTHER"); }, "invalid_input"},
      {"duplicate replaced key", [](auto& c) { c.replaced_keys.push_back("EXISTING"); },
       "invalid_input"},
      {"reused and replaced", [](auto& c) { c.replaced_keys.push_back("KEEP"); }, "invalid_input"},
      {"not an environment name",
       [](auto& c) {
         c.selections.push_back({"1BAD", {}});
       },
       "invalid_input"},
      {"keys differing in case",
       [](auto& c) {
         // The request already selects KEEP, so the two names clash within the request itself.
         c.selections.push_back({"keep", {}});
         c.reused_keys.push_back("keep");
       },
       "invalid_input"},
      {"staged value left out", [](auto& c) { c.selections.erase(c.selections.begin()); },
       "invalid_input"},
      {"staged value from another source", [](auto& c) { c.selections[0].source_ref = "other"; },
       "invalid_input"},
      {"staged key marked reused", [](auto& c) { c.reused_keys.push_back("API_KEY"); },
       "invalid_input"},
      {"case clash with an existing secret",
       [](auto& c) {
         // The request holds no other spelling of this name; the clash is with the stored secret
         // OTHER and can only be found by comparing against the project's keys.
         c.selections.push_back({"other", {}});
         c.reused_keys.push_back("other");
       },
       "invalid_input"},
      {"blank value not listed blank", [](auto& c) { c.blank_keys.clear(); }, "invalid_input"},
      {"saved value listed blank", [](auto& c) { c.blank_keys.push_back("DB_URL"); },
       "invalid_input"},
      {"reused secret listed blank", [](auto& c) { c.blank_keys.push_back("KEEP"); },
       "invalid_input"},
      {"reused key the project lacks",
       [](auto& c) {
         // The request is well formed but names a secret that does not exist, so the error is
         // secret_missing and not invalid_input.
         c.selections.push_back({"NOPE", {}});
         c.reused_keys.push_back("NOPE");
       },
       "secret_missing"},
      {"selection without a staged value",
       [](auto& c) {
         // Neither staged nor marked as reused, so there is nowhere to take a value from.
         c.selections.push_back({"NEW", {}});
       },
       "secret_missing"},
      {"overwrite not allowed", [](auto& c) { c.replaced_keys.clear(); }, "revision_conflict"},
      {"another scope", [](auto& c) { c.scope.authority_ref = "someone-else"; },
       "revision_conflict"},
      {"never staged", [](auto& c) { c.scope.operation_id = "op-unknown"; }, "secret_missing"},
      {"bad scope", [](auto& c) { c.scope.import_ref.assign(129, 'r'); }, "invalid_input"},
  };
  // All cases run against the same staged operation, apart from those that change the scope, so
  // each refusal must leave it as it was for the next case and for the final commit.
  for (const auto& c : cases) {
    auto request = good();
    c.change(request);
    EXPECT_EQ(outcome(vault().commit_import_environment(std::move(request))), c.expected) << c.what;
  }
  // Still the revision left by the three saves, so no refused commit wrote part of its decision.
  EXPECT_EQ(vault().scope_revision(kP1).value(), 3);
  EXPECT_TRUE(vault().get(kP1, "EXISTING").value()->value.equals("old"));
  EXPECT_FALSE(vault().get(kP1, "API_KEY").value());
  EXPECT_TRUE(vault().import_environment_blank_keys("p1").value().empty());
  // The operation must still be staged, or the good commit below could not succeed.
  auto still = state_of(scope);
  ASSERT_TRUE(still && std::holds_alternative<ImportEnvironmentStage>(*still));

  auto receipt = vault().commit_import_environment(good());
  ASSERT_TRUE(receipt) << outcome(receipt);
  EXPECT_EQ(receipt->saved_keys, (std::vector<std::string>{"API_KEY", "DB_URL", "EXISTING"}));
  EXPECT_EQ(receipt->reused_keys, std::vector<std::string>{"KEEP"});
  // One commit moves revision 3 to 4, and the overwritten secret takes that new revision.
  EXPECT_EQ(receipt->revision, 4);
  auto overwritten = vault().get(kP1, "EXISTING").value();
  EXPECT_TRUE(overwritten->value.equals("new"));
  EXPECT_EQ(overwritten->metadata.revision, 4);
  // KEEP was the second save and still carries revision 2: reusing a key does not write it again.
  EXPECT_EQ(vault().get(kP1, "KEEP").value()->metadata.revision, 2);
}

// Covers the two decisions that store no new value: a blank, which removes a secret, and a reuse,
// which leaves the project and its revision alone.
TEST_F(ImportEnvironmentTest, BlankValuesReplaceSecretsAndReusedKeysWriteNothing) {
  ASSERT_TRUE(vault().save(kP1, input("EMPTY_ONE", "was-set")));
  auto first = import_commit(import_scope("op-1", 1));
  // The blank displaces a stored secret, so the key is listed as replaced just as an overwrite
  // would be.
  first.replaced_keys = {"EMPTY_ONE"};
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-1", 1))));
  auto receipt = vault().commit_import_environment(std::move(first));
  ASSERT_TRUE(receipt) << outcome(receipt);
  EXPECT_FALSE(vault().get(kP1, "EMPTY_ONE").value()) << "a blank must delete the secret";
  EXPECT_EQ(receipt->blank_keys, std::vector<std::string>{"EMPTY_ONE"});

  // An operation staged without values that keeps everything as it is.
  auto empty = import_stage(import_scope("op-2", 2));
  empty.values.clear();
  ASSERT_EQ(outcome(vault().stage_import_environment(std::move(empty))), "ok");
  ImportEnvironmentCommit keep{import_scope("op-2", 2), "keep", {}, {}, {}, {}};
  // The operation has no staged values, so the selections carry no source and both keys must be
  // listed as reused.
  keep.selections = {{"API_KEY", {}}, {"EMPTY_ONE", {}}};
  keep.reused_keys = {"API_KEY", "EMPTY_ONE"};
  // A copy is spent on the refused attempt, because keep is completed and committed afterwards.
  // The refusal leaves op-2 staged.
  auto unmarked = keep;
  EXPECT_EQ(outcome(vault().commit_import_environment(std::move(unmarked))), "invalid_input")
      << "a kept blank must be listed blank";
  keep.blank_keys = {"EMPTY_ONE"};
  auto kept = vault().commit_import_environment(std::move(keep));
  ASSERT_TRUE(kept) << outcome(kept);
  // Nothing is written, so the receipt reports the same revision before and after, 2 and 2, where
  // a commit that saves would report 2 and 3.
  EXPECT_EQ(kept->prior_revision, 2);
  EXPECT_EQ(kept->revision, 2);
  EXPECT_TRUE(kept->saved_keys.empty());
  // EMPTY_ONE was passed as reused too, but a kept blank is reported only in blank_keys.
  EXPECT_EQ(kept->reused_keys, std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(kept->blank_keys, std::vector<std::string>{"EMPTY_ONE"});
  EXPECT_TRUE(
      vault().validate_import_environment_receipt(import_scope("op-2", 2), kept->receipt_ref));

  // A project that moved on after staging cannot take the commit.
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-3", 2))));
  // Moves the project from 2 to 3 while op-3 still expects 2.
  ASSERT_TRUE(vault().save(kP1, input("MOVED", "v")));
  EXPECT_EQ(outcome(vault().commit_import_environment(import_commit(import_scope("op-3", 2)))),
            "revision_conflict");
}

// Checks most limits in pairs, with the largest accepted size next to the smallest refused one, so
// that a boundary moved by one makes a case fail.
TEST_F(ImportEnvironmentTest, StagingEnforcesItsLimits) {
  const std::size_t mib = 1024 * 1024;
  // Turns a function that fills a value list into a change of the whole stage. The default values
  // are cleared first so that they don't count towards the limit under test. The closures capture
  // by value because they outlive the call that builds them.
  auto with_values = [](auto fill) {
    return [fill](ImportEnvironmentStage& s) {
      s.values.clear();
      fill(s.values);
    };
  };
  // Makes n different keys, K0, K1 and so on, with one-byte values, so only the number of keys can
  // reach a limit.
  auto many_keys = [](std::size_t n) {
    return [n](std::vector<ImportEnvironmentValue>& v) {
      for (std::size_t i = 0; i < n; ++i)
        v.push_back(import_value("K" + std::to_string(i), "v"));
    };
  };
  // Repeats one key under n different sources, which is allowed in itself, so only the number of
  // sources can reach a limit.
  auto many_sources = [](std::size_t n) {
    return [n](std::vector<ImportEnvironmentValue>& v) {
      for (std::size_t i = 0; i < n; ++i)
        v.push_back(import_value("K", "v", "src" + std::to_string(i)));
    };
  };
  // Eight values of exactly 1 MiB give 8,388,608 bytes, each still within the limit for a single
  // value. An extra of 1 adds a ninth one-byte value and makes 8,388,609, so only the total can be
  // refused. The key names come on top of the 8 MiB in the accepted case.
  auto total = [mib](std::size_t extra) {
    return [mib, extra](std::vector<ImportEnvironmentValue>& v) {
      for (int i = 0; i < 8; ++i)
        v.push_back(import_value("K" + std::to_string(i), std::string(mib, 'x')));
      if (extra != 0)
        v.push_back(import_value("EXTRA", std::string(extra, 'x')));
    };
  };
  struct Case {
    const char* what;
    // A std::function, not a function pointer, because the closures made by with_values carry
    // captured state.
    std::function<void(ImportEnvironmentStage&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"same key from two sources", with_values([](auto& v) {
         // A staged value is identified by key and source together, so the same key may be staged
         // from two sources and the choice is left to the commit.
         v.push_back(import_value("TOKEN", "a", "a"));
         v.push_back(import_value("TOKEN", "b", "b"));
       }),
       "ok"},
      {"keys differing in case", with_values([](auto& v) {
         // The sources differ, so the only thing wrong here is that the two names are equal except
         // for case.
         v.push_back(import_value("Token", "a"));
         v.push_back(import_value("TOKEN", "b", "other"));
       }),
       "invalid_input"},
      {"same key and source twice", with_values([](auto& v) {
         // Both values use the same default source, so the pair of key and source repeats even
         // though the values differ.
         v.push_back(import_value("TOKEN", "a"));
         v.push_back(import_value("TOKEN", "b"));
       }),
       "invalid_input"},
      {"not an environment name",
       with_values([](auto& v) { v.push_back(import_value("A-B", "a")); }), "invalid_input"},
      {"value with NUL",
       with_values([](auto& v) { v.push_back(import_value("K", std::string("a\0b", 3))); }),
       "invalid_input"},
      {"value not UTF-8", with_values([](auto& v) { v.push_back(import_value("K", "\xff")); }),
       "invalid_input"},
      {"value of 1 MiB",
       with_values([mib](auto& v) { v.push_back(import_value("K", std::string(mib, 'x'))); }),
       "ok"},
      {"value over 1 MiB",
       with_values([mib](auto& v) { v.push_back(import_value("K", std::string(mib + 1, 'x'))); }),
       "invalid_input"},
      {"8 MiB in all", with_values(total(0)), "ok"},
      {"over 8 MiB in all", with_values(total(1)), "invalid_input"},
      {"500 keys", with_values(many_keys(500)), "ok"},
      {"501 keys", with_values(many_keys(501)), "invalid_input"},
      {"16 sources", with_values(many_sources(16)), "ok"},
      {"17 sources", with_values(many_sources(17)), "invalid_input"},
      {"nothing at all",
       [](auto& s) {
         // An operation may be staged with no values, binding or proof; the scope alone is enough.
         s.values.clear();
         s.binding.clear();
         s.private_proof.clear();
       },
       "ok"},
      {"binding over 1 MiB", [mib](auto& s) { s.binding.assign(mib + 1, 'b'); }, "invalid_input"},
      {"private proof over 1 MiB", [mib](auto& s) { s.private_proof.assign(mib + 1, 'p'); },
       "invalid_input"},
      {"import reference of 128 bytes", [](auto& s) { s.scope.import_ref.assign(128, 'r'); }, "ok"},
      {"import reference of 129 bytes", [](auto& s) { s.scope.import_ref.assign(129, 'r'); },
       "invalid_input"},
      {"line feed in the operation id", [](auto& s) { s.scope.operation_id += "\n"; },
       "invalid_input"},
      {"C1 control in the submission", [](auto& s) { s.scope.submission_ref += "\xc2\x85"; },
       "invalid_input"},
      {"negative revision", [](auto& s) { s.scope.expected_revision = -1; }, "invalid_input"},
      {"empty project", [](auto& s) { s.scope.project_id.clear(); }, "invalid_input"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own operation id, limit-0, limit-1 and so on, since a second stage with
    // other content under an accepted id would be refused as a conflict. All of them expect
    // revision 0, which holds because staging does not move the revision.
    auto stage = import_stage(import_scope("limit-" + std::to_string(n++)));
    c.change(stage);
    EXPECT_EQ(outcome(vault().stage_import_environment(std::move(stage))), c.expected) << c.what;
  }
}

// Goes through the reasons a well-formed stage is refused: the id is taken by other content,
// another scope or another project, the expected revision is not the current one, or the project
// is deleted.
TEST_F(ImportEnvironmentTest, StagingRefusesConflictingRequests) {
  ASSERT_TRUE(vault().stage_import_environment(import_stage()));
  auto other = import_stage();
  // One changed value is enough to make this a different request under the same operation id.
  other.values[0].value = SecretValue::copy_of("changed");
  EXPECT_EQ(outcome(vault().stage_import_environment(std::move(other))), "revision_conflict");
  auto moved_scope = import_stage(import_scope("op-1", 0));
  // The values are the same as in the first stage; a single differing scope field already makes it
  // a conflict.
  moved_scope.scope.snapshot_proof_ref = "other-snapshot";
  EXPECT_EQ(outcome(vault().stage_import_environment(std::move(moved_scope))), "revision_conflict");
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage(import_scope("op-1", 0, "p2")))),
            "revision_conflict")
      << "an operation id belongs to one project";

  // One save puts p3 at revision 1, so a stage expecting 0 is refused and one expecting 1 is
  // taken. That the second uses the same id, op-3, also shows that the refused stage did not claim
  // it.
  ASSERT_TRUE(vault().save(SecretScope::project("p3"), input("A", "v")));
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage(import_scope("op-3", 0, "p3")))),
            "revision_conflict");
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage(import_scope("op-3", 1, "p3")))),
            "ok");

  // A project without a scope row gets one at revision 0.
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-9", 0, "p9"))));
  EXPECT_EQ(count("SELECT revision FROM secret_scopes WHERE kind='project' AND id='p9'"), 0);
  // Checked besides the revision, because reading a 0 does not prove that there is exactly one
  // row.
  EXPECT_EQ(count("SELECT count(*) FROM secret_scopes WHERE kind='project' AND id='p9'"), 1);

  ASSERT_TRUE(vault().delete_project("p9"));
  // Uses a fresh operation id, so the refusal comes from the deleted project and not from the
  // operation staged before.
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage(import_scope("op-9b", 0, "p9")))),
            "project_deleted");
  EXPECT_EQ(outcome(vault().read_import_environment(import_scope("op-9", 0, "p9"))),
            "project_deleted");
}

// Takes operations through abort from each state: staged, already aborted, revoked, committed and
// unknown.
TEST_F(ImportEnvironmentTest, AbortFollowsTheOperationsLife) {
  const auto scope = import_scope();
  ASSERT_TRUE(vault().stage_import_environment(import_stage()));
  auto aborted = vault().abort_import_environment(scope, "intent-1");
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // the operation exists. Both must be checked before the record is read.
  ASSERT_TRUE(aborted && *aborted) << outcome(aborted);
  // Refers into aborted, so that variable must stay unchanged while record is in use.
  const auto& record = std::get<ImportEnvironmentAbort>(**aborted);
  EXPECT_EQ(record.scope, scope);
  // The abort record keeps the binding given at staging and adds the intent given at the abort.
  EXPECT_EQ(record.binding, R"({"binding":1})");
  EXPECT_EQ(record.intent, "intent-1");
  EXPECT_EQ(record.attestation_ref.size(), 36u);
  EXPECT_FALSE(record.checked_at.empty());

  // The abort is final: the same intent is answered again, while another intent, an abort without
  // intent, a new stage and a commit are all refused.
  EXPECT_EQ(outcome(vault().abort_import_environment(scope, "intent-1")), "ok");
  EXPECT_EQ(outcome(vault().abort_import_environment(scope, "intent-2")), "revision_conflict");
  EXPECT_EQ(outcome(vault().abort_unissued_import_environment(scope)), "revision_conflict");
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage())), "revision_conflict");
  EXPECT_EQ(outcome(vault().commit_import_environment(import_commit())), "revision_conflict");
  // An aborted operation has no receipt, so validation reports secret_missing and not a conflict.
  EXPECT_EQ(outcome(vault().validate_import_environment_receipt(scope, "x")), "secret_missing");

  // Revoked operations carry no intent: an unissued abort repeats, and a later abort adds one.
  const auto second = import_scope("op-2");
  ASSERT_TRUE(vault().stage_import_environment(import_stage(second)));
  // Without an import reference the revocation covers operations of every import.
  ASSERT_EQ(outcome(vault().revoke_import_environments(std::nullopt)), "ok");
  auto unissued = vault().abort_unissued_import_environment(second);
  ASSERT_TRUE(unissued && *unissued) << outcome(unissued);
  EXPECT_FALSE(std::get<ImportEnvironmentAbort>(**unissued).intent);
  auto with_intent = vault().abort_import_environment(second, "late");
  ASSERT_TRUE(with_intent && *with_intent);
  // The revoked record had no intent, so this abort could still supply one; op-1 above refused a
  // second intent because it already had its own.
  EXPECT_EQ(std::get<ImportEnvironmentAbort>(**with_intent).intent, "late");

  // A committed operation cannot be aborted.
  const auto third = import_scope("op-3");
  ASSERT_TRUE(vault().stage_import_environment(import_stage(third)));
  ASSERT_TRUE(vault().commit_import_environment(import_commit(third)));
  // Both kinds of abort are refused here, unlike the abort in the first test, whose intent was
  // answered with the receipt.
  EXPECT_EQ(outcome(vault().abort_unissued_import_environment(third)), "revision_conflict");
  EXPECT_EQ(outcome(vault().abort_import_environment(third, "other")), "revision_conflict");

  // An unknown operation is nothing, and nothing is written for it.
  const auto unknown = import_scope("op-unknown");
  const auto rows = count("SELECT count(*) FROM import_environment_operations");
  auto read = vault().read_import_environment(unknown);
  auto abort = vault().abort_import_environment(unknown, "i");
  auto unissued_abort = vault().abort_unissued_import_environment(unknown);
  ASSERT_TRUE(read && abort && unissued_abort);
  // Succeeds only if all three calls returned an empty inner optional.
  EXPECT_FALSE(*read || *abort || *unissued_abort);
  EXPECT_EQ(count("SELECT count(*) FROM import_environment_operations"), rows);
}

TEST_F(ImportEnvironmentTest, RevocationAbortsAllSelectedOperationsOrNone) {
  // Revoking when there is nothing to revoke is a success, not an error.
  ASSERT_EQ(outcome(vault().revoke_import_environments(std::nullopt)), "ok");
  auto a = import_scope("op-a");
  auto b = import_scope("op-b");
  auto c = import_scope("op-c");
  // Puts b and c under a second import while a keeps the default reference, so revoking import-1
  // must reach a and leave b staged.
  b.import_ref = "import-2";
  c.import_ref = "import-2";
  for (const auto& s : {a, b, c})
    ASSERT_TRUE(vault().stage_import_environment(import_stage(s)));
  ASSERT_EQ(outcome(vault().revoke_import_environments("import-1")), "ok");
  EXPECT_TRUE(std::holds_alternative<ImportEnvironmentAbort>(*state_of(a)));
  EXPECT_TRUE(std::holds_alternative<ImportEnvironmentStage>(*state_of(b)));

  // One staged record that no longer opens stops the whole revocation.
  vault_.reset();
  {
    RawDb db(db_path(root_));
    // Only the ciphertext is copied over, so the row of op-b keeps a nonce that does not belong to
    // it and the record cannot be opened.
    db.exec(
        "UPDATE import_environment_operations SET ciphertext=(SELECT ciphertext FROM "
        "import_environment_operations WHERE operation_id='op-a') WHERE operation_id='op-b'");
  }
  reopen();
  EXPECT_EQ(outcome(vault().read_import_environment(b)), "corrupt_vault");
  EXPECT_EQ(outcome(vault().revoke_import_environments(std::nullopt)), "corrupt_vault");
  // The record of c is intact and could have been aborted, but it must stay staged because b made
  // the revocation fail.
  EXPECT_TRUE(std::holds_alternative<ImportEnvironmentStage>(*state_of(c)));
}

TEST_F(ImportEnvironmentTest, RecordsThatDisagreeWithTheirRowsAreCorrupt) {
  ASSERT_TRUE(vault().stage_import_environment(import_stage()));
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-2"))));
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-x", 0, "p2"))));
  // A wrong expected revision in the request is a conflict; corrupt_vault is kept for records that
  // do not fit their own row.
  EXPECT_EQ(outcome(vault().read_import_environment(import_scope("op-1", 1))), "revision_conflict");
  vault_.reset();
  {
    RawDb db(db_path(root_));
    // Changes only the plain state column. The sealed record still opens but describes a stage, so
    // the two disagree.
    db.exec("UPDATE import_environment_operations SET state='committed' WHERE operation_id='op-1'");
    // A ciphertext only opens in the row it was written for.
    db.exec(
        "UPDATE import_environment_operations SET ciphertext=(SELECT ciphertext FROM "
        "import_environment_operations WHERE operation_id='op-x'),nonce=(SELECT nonce FROM "
        "import_environment_operations WHERE operation_id='op-x') WHERE operation_id='op-2'");
  }
  reopen();
  EXPECT_EQ(outcome(vault().read_import_environment(import_scope())), "corrupt_vault");
  EXPECT_EQ(outcome(vault().read_import_environment(import_scope("op-2"))), "corrupt_vault");
  // The lookup needs no full scope, only project and operation id, yet it reports the same damage
  // as a read.
  EXPECT_EQ(outcome(vault().lookup_import_environment_operation("p1", "op-2")), "corrupt_vault");
}

// A fence marks an operation id as never issued. From then on the id cannot be staged, just as an
// id that was once staged can no longer be fenced.
TEST_F(ImportEnvironmentTest, FencesCloseOperationIdsForGood) {
  const ImportEnvironmentUnissuedSubject subject{"p1", "import-1", "op-f", R"({"b":1})"};
  auto fence = vault().fence_unissued_import_environment(subject);
  ASSERT_TRUE(fence) << outcome(fence);
  EXPECT_EQ(fence->subject, subject);
  EXPECT_EQ(fence->attestation_ref.size(), 36u);
  auto again = vault().fence_unissued_import_environment(subject);
  ASSERT_TRUE(again);
  // Equality covers the attestation reference too, so the repeat returns the stored fence and does
  // not make a new one.
  EXPECT_EQ(*again, *fence);

  // Applies one change to a copy of the fenced subject and tries to fence it again under the same
  // operation id.
  auto changed = [&](auto change) {
    auto s = subject;
    change(s);
    return outcome(vault().fence_unissued_import_environment(std::move(s)));
  };
  EXPECT_EQ(changed([](auto& s) { s.binding = "other"; }), "revision_conflict");
  EXPECT_EQ(changed([](auto& s) { s.import_ref = "other"; }), "revision_conflict");
  EXPECT_EQ(changed([](auto& s) { s.project_id = "p2"; }), "revision_conflict");
  EXPECT_EQ(outcome(vault().stage_import_environment(import_stage(import_scope("op-f")))),
            "revision_conflict");

  struct Case {
    const char* what;
    ImportEnvironmentUnissuedSubject subject;
    const char* expected;
  };
  // Each well-formed id is used once, so an accepted fence cannot turn a later case into a
  // conflict.
  const Case cases[] = {
      {"128-byte import ref", {"p1", std::string(128, 'i'), "op-g1", ""}, "ok"},
      {"129-byte import ref", {"p1", std::string(129, 'i'), "op-g2", ""}, "invalid_input"},
      {"1 MiB binding", {"p1", "i", "op-g3", std::string(1024 * 1024, 'b')}, "ok"},
      {"binding over 1 MiB",
       {"p1", "i", "op-g4", std::string(1024 * 1024 + 1, 'b')},
       "invalid_input"},
      {"line feed in operation id", {"p1", "i", "op\n", ""}, "invalid_input"},
      {"C1 control in operation id", {"p1", "i", "op\xc2\x85", ""}, "invalid_input"},
      {"bad project", {"", "i", "op-g5", ""}, "invalid_input"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(vault().fence_unissued_import_environment(c.subject)), c.expected) << c.what;

  // An operation that was ever staged, in any project, cannot be fenced.
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-s", 0, "p2"))));
  EXPECT_EQ(outcome(vault().fence_unissued_import_environment({"p1", "i", "op-s", ""})),
            "revision_conflict");
  // Aborting does not free the id: the fence is refused even for the project that owned the
  // operation.
  ASSERT_TRUE(vault().abort_import_environment(import_scope("op-s", 0, "p2"), "i"));
  EXPECT_EQ(outcome(vault().fence_unissued_import_environment({"p2", "i", "op-s", ""})),
            "revision_conflict");

  // The lookup knows operations, not fences.
  auto fenced = vault().lookup_import_environment_operation("p1", "op-f");
  ASSERT_TRUE(fenced);
  // A fenced id looks the same to the lookup as one never seen; both give an empty result without
  // an error.
  EXPECT_FALSE(*fenced);
  auto unknown = vault().lookup_import_environment_operation("p1", "op-none");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // The id exists but belongs to p2, and asking through p1 is a conflict, not an empty result.
  EXPECT_EQ(outcome(vault().lookup_import_environment_operation("p1", "op-s")),
            "revision_conflict");
  auto own = vault().lookup_import_environment_operation("p2", "op-s");
  ASSERT_TRUE(own && *own);
  EXPECT_TRUE(std::holds_alternative<ImportEnvironmentAbort>(**own));

  ASSERT_TRUE(vault().delete_project("p1"));
  EXPECT_EQ(outcome(vault().lookup_import_environment_operation("p1", "op-f")), "project_deleted");
  EXPECT_EQ(outcome(vault().fence_unissued_import_environment(subject)), "project_deleted");
  // Deleting the project removes its fence rows, those of op-f, op-g1 and op-g3, and the deleted
  // project then refuses to fence the same subject again.
  EXPECT_EQ(count("SELECT count(*) FROM import_environment_unissued WHERE project_id='p1'"), 0);
}

// Damages three fences in different ways: a record moved to another row, a ciphertext overwritten
// with zeros, and a record that opens but whose text is not accepted.
TEST_F(ImportEnvironmentTest, DamagedFencesAreCorrupt) {
  for (const char* op : {"op-1", "op-2"})
    ASSERT_TRUE(vault().fence_unissued_import_environment({"p1", "i", op, ""}));
  vault_.reset();
  {
    RawDb db(db_path(root_));
    // A fence copied under another operation id does not open there.
    db.exec(
        "UPDATE import_environment_unissued SET nonce=(SELECT nonce FROM "
        "import_environment_unissued WHERE operation_id='op-1'),ciphertext=(SELECT ciphertext "
        "FROM import_environment_unissued WHERE operation_id='op-1') WHERE operation_id='op-2'");
    // Must come after the copy above, which still needs the intact record of op-1. The length
    // stays the same, so only the content is wrong.
    db.exec(
        "UPDATE import_environment_unissued SET ciphertext=zeroblob(length(ciphertext)) WHERE "
        "operation_id='op-1'");
  }
  // A fence whose text holds an undeclared member, sealed with the vault's own key.
  {
    auto key = crypto::VaultKey::load(vault_dir(root_) / "master.key");
    ASSERT_TRUE(key);
    // Apart from the extra member, the subject equals the one requested for op-3 below, so a
    // mismatch of subjects cannot be the reason for the error.
    const std::string text =
        R"({"subject":{"projectId":"p1","importRef":"i","operationId":"op-3","binding":"",)"
        R"("extra":1},"attestationRef":"r","checkedAt":"t"})";
    // Project, record name and revision must be the ones the vault uses to open this row. With
    // others the record would fail to decrypt, and the test would pass without the text ever being
    // parsed.
    auto sealed = key->encrypt(SecretScope::project("p1"), "import-unissued:op-3", 0, text);
    ASSERT_TRUE(sealed);
    // Uses the SQLite interface directly because nonce and ciphertext are raw bytes and have to be
    // bound as blobs.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path(root_).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The statement names no columns, so the values depend on the order of the table's columns:
    // operation id, project, nonce, ciphertext.
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO import_environment_unissued VALUES('op-3','p1',?1,?2)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_blob(stmt, 1, sealed->nonce.data(), 12, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, sealed->ciphertext.data(),
                      static_cast<int>(sealed->ciphertext.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // with open statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  reopen();
  for (const char* op : {"op-1", "op-2", "op-3"}) {
    // Asks for the same subject each fence was made for. On an intact row this would return the
    // stored fence, so the error can only come from the damage.
    EXPECT_EQ(outcome(vault().fence_unissued_import_environment({"p1", "i", op, ""})),
              "corrupt_vault")
        << op;
  }
}

// The keys are staged and listed with a_key first but come back with B_KEY first, because B is
// byte 0x42 and a is 0x61. An order that ignores case would put a_key first.
TEST_F(ImportEnvironmentTest, BlankKeysComeBackInByteOrder) {
  auto stage = import_stage();
  stage.values.clear();
  stage.values.push_back(import_value("a_key", ""));
  stage.values.push_back(import_value("B_KEY", ""));
  ASSERT_TRUE(vault().stage_import_environment(std::move(stage)));
  ImportEnvironmentCommit commit{import_scope(),    "i", {{"a_key", {}}, {"B_KEY", {}}}, {}, {},
                                 {"a_key", "B_KEY"}};
  auto receipt = vault().commit_import_environment(std::move(commit));
  ASSERT_TRUE(receipt) << outcome(receipt);
  EXPECT_EQ(receipt->blank_keys, (std::vector<std::string>{"B_KEY", "a_key"}));
  EXPECT_EQ(vault().import_environment_blank_keys("p1").value(),
            (std::vector<std::string>{"B_KEY", "a_key"}));
  // A project the vault has never seen has no blank keys, which is not an error; a deleted project
  // and an empty id are.
  EXPECT_TRUE(vault().import_environment_blank_keys("p-none").value().empty());
  ASSERT_TRUE(vault().delete_project("p1"));
  EXPECT_EQ(outcome(vault().import_environment_blank_keys("p1")), "project_deleted");
  EXPECT_EQ(outcome(vault().import_environment_blank_keys("")), "invalid_input");
}

// Leaves one committed and one aborted operation behind, then searches the vault's files for the
// marker text, so that both ways an operation can end are covered.
TEST_F(ImportEnvironmentTest, NoStagedValueIsWrittenInClear) {
  ASSERT_TRUE(vault().stage_import_environment(import_stage()));
  ASSERT_TRUE(vault().stage_import_environment(import_stage(import_scope("op-2"))));
  ASSERT_TRUE(vault().commit_import_environment(import_commit()));
  ASSERT_TRUE(vault().abort_import_environment(import_scope("op-2"), "i"));
  // Reads every regular file below the temporary directory, not just the database, so the log and
  // other side files are searched as well. It compares raw bytes and collects the names of the
  // files that hold the marker.
  auto scan = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      if (entry.is_regular_file() && slurp(entry.path()).find(kStagedMarker) != std::string::npos)
        found.push_back(entry.path().filename().string());
    }
    return found;
  };
  // Run while the vault is open, when recent writes may still be in the log; the second scan looks
  // at the files left after closing.
  EXPECT_TRUE(scan().empty());
  vault_.reset();  // checkpoints the log into the database file
  EXPECT_TRUE(scan().empty());
}

}  // namespace
}  // namespace caldermoss::secret_vault
