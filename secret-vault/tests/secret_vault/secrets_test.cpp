/*
 * Exercises reading, writing, deleting and capturing secrets through an open vault, with a fresh
 * vault in its own temporary directory for every test. The recurring subject is the scope
 * revision: writes raise it, refused calls leave it alone, and callers pass the revision they last
 * saw to detect a change in between. States that the calls used here do not produce, such as
 * blanks and damaged receipts, are put in through a second, raw SQLite connection while the vault
 * stays open. Most tests then compare three views of the same data: the returned value, the listed
 * metadata and the rows in the database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret_vault/vault.hpp"
#include "test_support.hpp"

namespace caldermoss::secret_vault {
namespace {

using namespace testing;

const SecretScope kOpenAi = SecretScope::provider("openai");
const SecretScope kP1 = SecretScope::project("p1");

// Lookups return two layers: the outer one holds an error, the inner one is empty when the name is
// not stored. Tests therefore write *vault().get(...) to check for absence and ** to reach a
// stored receipt.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Vault::open(root_.path());
    // A fatal failure here makes the framework skip the test body, so vault() is not called on an
    // empty optional.
    ASSERT_TRUE(opened) << serialized_name(opened.error());
    vault_.emplace(std::move(*opened));
  }

  Vault& vault() { return *vault_; }

  // A failed save marks the test as failed but lets it go on with default metadata. The error is
  // read only while the failure message is built, so a successful result is never asked for one.
  SecretMetadata save(const SecretScope& scope, std::string_view name, std::string_view value) {
    auto saved = vault().save(scope, input(name, value));
    EXPECT_TRUE(saved) << name << ": " << serialized_name(saved.error());
    return saved ? *saved : SecretMetadata{};
  }
  // Returns -1 when the listing fails, a number no scope has, so a comparison with an expected
  // revision fails as well.
  std::int64_t revision(const SecretScope& scope) {
    auto listed = vault().list(scope);
    EXPECT_TRUE(listed);
    return listed ? listed->revision : -1;
  }
  std::string value(const SecretScope& scope, std::string_view name) {
    auto got = vault().get(scope, name);
    EXPECT_TRUE(got && *got) << name;
    return got && *got ? std::string((*got)->value.reveal()) : std::string();
  }
  // What an environment import leaves for a key committed with an empty value.
  void add_blank(std::string_view project, std::string_view name) {
    // The temporary connection closes at the end of the statement. The row goes in behind the
    // vault's back, so the scope revision does not move, and the revision numbers in the tests
    // count on that.
    RawDb(db_path(root_))
        .exec("INSERT INTO import_environment_blanks VALUES('" + std::string(project) + "','" +
              std::string(name) + "')");
  }
  std::vector<SecretInput> inputs(std::initializer_list<std::pair<const char*, const char*>> l) {
    std::vector<SecretInput> out;
    for (auto [n, v] : l)
      out.push_back(input(n, v));
    return out;
  }

  // Declared before the vault so that it is destroyed after it: the vault closes its files before
  // the directory goes away.
  TempDir root_;
  std::optional<Vault> vault_;
};

TEST_F(SecretsTest, UnwrittenScopeIsEmptyAtRevisionZero) {
  auto listed = vault().list(kOpenAi);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->secrets.empty());
  EXPECT_EQ(listed->revision, 0);
  // A missing name is a successful answer with nothing in it, not an error.
  EXPECT_FALSE(*vault().get(kOpenAi, "api_key"));
  EXPECT_FALSE(*vault().metadata(kOpenAi, "api_key"));
  // An unsupported provider or an empty project identifier can be put into a scope object. It is
  // the vault call that refuses it, instead of answering with an empty scope.
  EXPECT_EQ(vault().get(SecretScope::provider("github"), "x").error(), VaultError::invalid_input);
  EXPECT_EQ(vault().list(SecretScope::project("")).error(), VaultError::invalid_input);
}

TEST_F(SecretsTest, SaveRaisesTheScopeAndReadsBack) {
  const auto first = save(kOpenAi, "api_key", "sk-1");
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(first.created_at.ends_with("Z"));
  EXPECT_EQ(value(kOpenAi, "api_key"), "sk-1");
  // Lookup is case-sensitive: api_key is stored, API_KEY is not.
  EXPECT_FALSE(*vault().get(kOpenAi, "API_KEY"));

  save(kOpenAi, "a", "x");
  save(kOpenAi, "B", "y");
  auto listed = vault().list(kOpenAi);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->revision, 3);
  std::vector<std::string> names;
  for (const auto& m : listed->secrets)
    names.push_back(m.name);
  // Names are ordered by byte value, so uppercase B (0x42) comes before lowercase a (0x61), and a
  // comes before api_key because it is a prefix of it.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "api_key"}));
  // The two later saves raised the scope to 3 but left this secret's metadata, with its own
  // revision 1, as it was.
  EXPECT_EQ(listed->secrets[2], first);
  // Scopes are independent.
  EXPECT_EQ(revision(SecretScope::provider("gemini")), 0);
}

TEST_F(SecretsTest, ResaveKeepsCreationAndDescriptionAndClearsValidation) {
  SecretInput described = input("api_key", "sk-1");
  described.description = "main key";
  // A creation time far in the past makes the later check that the update time differs independent
  // of the clock's resolution.
  described.created_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(vault().save(kOpenAi, std::move(described)));
  // The number is the secret's own revision, so that a validation result can only be recorded for
  // the value that was tested.
  ASSERT_TRUE(vault().mark_validated(kOpenAi, "api_key", 1, "2024-05-01T10:00:00Z", "gpt"));
  auto marked = *vault().metadata(kOpenAi, "api_key");
  EXPECT_EQ(marked->last_validated_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(marked->validated_model, "gpt");

  // This save passes no description and no creation time. Both are carried over from the stored
  // row, while the validation marks are dropped because they belonged to the old value.
  const auto second = save(kOpenAi, "api_key", "sk-2");
  EXPECT_EQ(second.revision, 2);
  EXPECT_EQ(second.created_at, "2020-01-01T00:00:00Z");
  EXPECT_NE(second.updated_at, second.created_at);
  EXPECT_EQ(second.description, "main key");
  EXPECT_FALSE(second.last_validated_at);
  EXPECT_FALSE(second.validated_model);
  EXPECT_EQ(value(kOpenAi, "api_key"), "sk-2");

  // The value checked at revision 1 has since been replaced by revision 2, so a late validation
  // result is refused instead of marking the new value.
  EXPECT_EQ(vault().mark_validated(kOpenAi, "api_key", 1, "t", std::nullopt).error(),
            VaultError::revision_conflict);
  ASSERT_TRUE(vault().mark_validated(kOpenAi, "api_key", 2, "t", std::nullopt));
  EXPECT_EQ((*vault().metadata(kOpenAi, "api_key"))->last_validated_at, "t");
  EXPECT_EQ(vault().clear_validation(kOpenAi, "api_key", 1).error(), VaultError::revision_conflict);
  ASSERT_TRUE(vault().clear_validation(kOpenAi, "api_key", 2));
  EXPECT_FALSE((*vault().metadata(kOpenAi, "api_key"))->last_validated_at);
  // A name that is not stored gives the same conflict as a stale revision, not a separate error
  // for missing names.
  EXPECT_EQ(vault().mark_validated(kOpenAi, "missing", 2, "t", std::nullopt).error(),
            VaultError::revision_conflict);
  // Validation marks never move the scope.
  EXPECT_EQ(revision(kOpenAi), 2);
}

TEST_F(SecretsTest, StaleExpectedRevisionWritesNothing) {
  save(kOpenAi, "api_key", "sk-1");
  save(kOpenAi, "api_key", "sk-2");
  // The scope is at 2 after two saves, so a writer that last saw 1 must be refused. The same input
  // with 2 then succeeds and becomes revision 3.
  auto stale = vault().save_at_revision(kOpenAi, input("api_key", "sk-3"), 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), VaultError::revision_conflict);
  EXPECT_EQ(revision(kOpenAi), 2);
  EXPECT_EQ(value(kOpenAi, "api_key"), "sk-2");
  auto current = vault().save_at_revision(kOpenAi, input("api_key", "sk-3"), 2);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision, 3);
}

// The revision moves from 1 for the save to 2 for the unknown name, 3 for TOKEN and 4 for the
// blank. The blank added directly to the table does not count.
TEST_F(SecretsTest, DeleteRaisesTheScopeEvenForAMissingName) {
  save(kP1, "TOKEN", "t");
  add_blank("p1", "EMPTY");
  ASSERT_TRUE(vault().delete_secret(kP1, "NEVER_SAVED"));
  EXPECT_EQ(revision(kP1), 2);
  ASSERT_TRUE(vault().delete_secret(kP1, "TOKEN"));
  EXPECT_FALSE(*vault().get(kP1, "TOKEN"));
  // Deleting covers blanks too: the name has no stored secret, yet its row must go from the blanks
  // table.
  ASSERT_TRUE(vault().delete_secret(kP1, "EMPTY"));
  EXPECT_EQ(RawDb(db_path(root_)).integer("SELECT count(*) FROM import_environment_blanks"), 0);
  EXPECT_EQ(revision(kP1), 4);
}

TEST_F(SecretsTest, ProjectNamesAreEnvironmentNamesUniqueIgnoringCase) {
  save(kP1, "API_KEY", "one");
  add_blank("p1", "BLANK");
  struct Case {
    SecretScope scope;
    std::string name;
    bool ok;
  };
  // The order matters. The refused names are tried while API_KEY is a secret and BLANK still a
  // blank, and the last entry then turns the blank into a secret, which is why no blank rows
  // remain afterwards.
  const Case cases[] = {
      {kP1, "api_key", false},  // differs from a secret only in case
      {kP1, "blank", false},    // differs from a blank only in case
      {kP1, "MY-KEY", false},   // not an environment name
      {kP1, "1KEY", false},
      {kOpenAi, "my-key", true},  // other scopes take any clean name
      {SecretScope::connection("c"), "Any Name", true},
      {kP1, "API_KEY", true},  // the same name replaces
      {kP1, "BLANK", true},    // a value replaces the blank
  };
  for (const auto& c : cases) {
    auto saved = vault().save(c.scope, input(c.name, "v"));
    EXPECT_EQ(saved.has_value(), c.ok) << c.name;
    if (!saved) {
      EXPECT_EQ(saved.error(), VaultError::invalid_input) << c.name;
    }
  }
  EXPECT_EQ(RawDb(db_path(root_)).integer("SELECT count(*) FROM import_environment_blanks"), 0);
  // One for the first save, one for replacing API_KEY and one for BLANK make 3. The two saves in
  // other scopes do not count here.
  EXPECT_EQ(revision(kP1), 3);  // the refused saves left no trace
}

TEST_F(SecretsTest, DeletedProjectIsATombstone) {
  const auto never = SecretScope::project("never");
  // Deleting a project that was never written still leaves a row, at revision 1 and marked
  // deleted, so that its identifier cannot be used later.
  ASSERT_TRUE(vault().delete_project("never"));
  RawDb db(db_path(root_));
  EXPECT_EQ(db.integer("SELECT revision FROM secret_scopes WHERE id='never'"), 1);
  EXPECT_EQ(db.integer("SELECT deleted FROM secret_scopes WHERE id='never'"), 1);

  save(kP1, "TOKEN", "t");
  add_blank("p1", "EMPTY");
  // Leaves a receipt for the deletion to remove. It stores no new value, so the project stays at
  // revision 1.
  ASSERT_TRUE(vault().save_capture("p1", "req", {}, {"TOKEN"}, 1));
  ASSERT_TRUE(vault().delete_project("p1"));
  // Deleting again succeeds and changes nothing: the revision checked below is 2, from the save
  // and the first deletion.
  ASSERT_TRUE(vault().delete_project("p1"));
  for (const char* table : {"secrets", "secret_capture_receipts", "import_environment_blanks"})
    EXPECT_EQ(db.integer(std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(db.integer("SELECT revision FROM secret_scopes WHERE id='p1'"), 2);

  // Both kinds of tombstone, with and without earlier content, must answer alike. The deleted
  // state is reported before the name is considered, so even a name that never existed gives
  // project_deleted.
  for (const auto& scope : {never, kP1}) {
    EXPECT_EQ(vault().save(scope, input("TOKEN", "again")).error(), VaultError::project_deleted);
    EXPECT_EQ(vault().get(scope, "NEVER_EXISTED").error(), VaultError::project_deleted);
    EXPECT_EQ(vault().metadata(scope, "TOKEN").error(), VaultError::project_deleted);
    EXPECT_EQ(vault().list(scope).error(), VaultError::project_deleted);
    EXPECT_EQ(vault().delete_secret(scope, "TOKEN").error(), VaultError::project_deleted);
    EXPECT_EQ(vault().materialize_project(scope.id(), std::nullopt).error(),
              VaultError::project_deleted);
  }
  // The plain receipt lookup just finds no row. The lookup for a current receipt also checks the
  // project itself and therefore reports the deletion.
  EXPECT_FALSE(*vault().capture_receipt("p1", "req"));
  EXPECT_EQ(vault().current_capture_receipt("p1", "req").error(), VaultError::project_deleted);
}

TEST_F(SecretsTest, MaterializeProjectReadsOneConsistentSnapshot) {
  // Without an expected revision an unwritten project is a valid empty snapshot at revision 0.
  auto empty = vault().materialize_project("p1", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->metadata.revision, 0);
  EXPECT_TRUE(empty->values.empty());

  save(kP1, "ZED", "z");
  save(kP1, "ALPHA", "a");
  add_blank("p1", "BLANK");
  auto snapshot = vault().materialize_project("p1", 2);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->values.size(), 2u);  // blanks are not part of it
  // ALPHA was saved second but comes first, because values are keyed in name order.
  EXPECT_EQ(snapshot->values.begin()->first, "ALPHA");
  EXPECT_TRUE(snapshot->values.at("ZED").equals("z"));
  EXPECT_EQ(snapshot->metadata.secrets.front().name, "ALPHA");
  // The project is at 2, so a caller that planned for 1 gets a conflict instead of newer values.
  EXPECT_EQ(vault().materialize_project("p1", 1).error(), VaultError::revision_conflict);
}

TEST_F(SecretsTest, CaptureSavesValuesAndReceiptTogether) {
  save(kP1, "REUSED", "r");
  add_blank("p1", "EMPTY");
  // ALPHA is both a new input and a reused key, which is allowed and counts once. The two new
  // values share a single step from revision 1 to 2.
  auto snapshot = vault().save_capture("p1", "req-1", inputs({{"ZETA", "z"}, {"ALPHA", "a"}}),
                                       {"REUSED", "EMPTY", "ALPHA"}, 1);
  ASSERT_TRUE(snapshot) << serialized_name(snapshot.error());
  EXPECT_EQ(snapshot->metadata.revision, 2);
  ASSERT_EQ(snapshot->metadata.secrets.size(), 3u);  // no metadata for the blank
  EXPECT_EQ(snapshot->metadata.secrets[0].name, "ALPHA");
  EXPECT_EQ(snapshot->metadata.secrets[0].revision, 2);
  EXPECT_EQ(snapshot->metadata.secrets[1].revision, 1);  // REUSED keeps its own
  // The reused blank has no metadata but does appear among the values, as an empty one.
  EXPECT_TRUE(snapshot->values.at("EMPTY").empty());
  EXPECT_TRUE(snapshot->values.at("REUSED").equals("r"));

  // The receipt lists new, reused and blank keys together, sorted and without the repeated ALPHA,
  // next to the revision after the capture.
  const CaptureReceipt expected{{"ALPHA", "EMPTY", "REUSED", "ZETA"}, 2};
  EXPECT_EQ(**vault().capture_receipt("p1", "req-1"), expected);
  EXPECT_EQ(**vault().current_capture_receipt("p1", "req-1"), expected);

  // Deleting an unrelated name raises the project to 3. The receipt for revision 2 is then no
  // longer current, but it can still be read as history.
  ASSERT_TRUE(vault().delete_secret(kP1, "UNRELATED"));
  EXPECT_EQ(vault().current_capture_receipt("p1", "req-1").error(), VaultError::revision_conflict);
  EXPECT_EQ(**vault().capture_receipt("p1", "req-1"), expected);

  // A second submission for the same request replaces its receipt.
  ASSERT_TRUE(vault().save_capture("p1", "req-1", inputs({{"ONLY", "o"}}), {}, 3));
  // The new receipt holds ONLY and revision 4, with nothing merged from the first submission, and
  // the row count below confirms a replacement.
  EXPECT_EQ(**vault().current_capture_receipt("p1", "req-1"), (CaptureReceipt{{"ONLY"}, 4}));
  EXPECT_EQ(RawDb(db_path(root_)).integer("SELECT count(*) FROM secret_capture_receipts"), 1);
  EXPECT_FALSE(*vault().capture_receipt("p1", "other-request"));
  EXPECT_FALSE(*vault().current_capture_receipt("p1", "other-request"));
}

TEST_F(SecretsTest, RefusedSubmissionsLeaveNoTrace) {
  save(kP1, "KEPT", "k");
  struct Case {
    std::string label;
    std::string request;
    std::vector<std::pair<const char*, const char*>> inputs;
    std::vector<std::string> reused;
    std::int64_t expected;
    VaultError error;
  };
  // The project stands at revision 1 from the one save above, so every case but the stale one
  // passes 1 and fails for the reason in its label.
  const Case cases[] = {
      {"empty request identifier", "", {{"NEW", "n"}}, {}, 1, VaultError::invalid_input},
      {"stale revision", "r", {{"NEW", "n"}}, {}, 0, VaultError::revision_conflict},
      {"case clash with a reused key",
       "r",
       {{"TOKEN", "t"}},
       {"token"},
       1,
       VaultError::invalid_input},
      {"reused key stored nowhere",
       "r",
       {{"NEW", "n"}},
       {"MISSING"},
       1,
       VaultError::secret_missing},
      {"reused key not an environment name", "r", {}, {"BAD-KEY"}, 1, VaultError::invalid_input},
      {"input repeated", "r", {{"NEW", "n"}, {"NEW", "m"}}, {}, 1, VaultError::invalid_input},
      {"input without a value", "r", {{"NEW", ""}}, {}, 1, VaultError::invalid_input},
  };
  for (const auto& c : cases) {
    // Built anew for each case because save_capture takes the inputs over, while the table itself
    // is const.
    std::vector<SecretInput> in;
    for (auto [n, v] : c.inputs)
      in.push_back(input(n, v));
    auto result = vault().save_capture("p1", c.request, std::move(in), c.reused, c.expected);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
    // The submission is all or nothing: NEW must be absent even where it was valid itself and
    // another key caused the refusal.
    EXPECT_EQ(revision(kP1), 1) << c.label;
    EXPECT_FALSE(*vault().metadata(kP1, "NEW")) << c.label;
    EXPECT_FALSE(*vault().metadata(kP1, "TOKEN")) << c.label;
    EXPECT_EQ(RawDb(db_path(root_)).integer("SELECT count(*) FROM secret_capture_receipts"), 0)
        << c.label;
  }
  // Only reused keys: the revision stays and the receipt names them.
  auto reused = vault().save_capture("p1", "r", {}, {"KEPT"}, 1);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->metadata.revision, 1);
  EXPECT_EQ(revision(kP1), 1);
  EXPECT_EQ(**vault().current_capture_receipt("p1", "r"), (CaptureReceipt{{"KEPT"}, 1}));
}

TEST_F(SecretsTest, DamagedReceiptIsCorrupt) {
  save(kP1, "KEPT", "k");
  ASSERT_TRUE(vault().save_capture("p1", "r", {}, {"KEPT"}, 1));
  // An object, an array holding a number, an unclosed array and text after the array. Each must be
  // reported as damage, not taken for a missing receipt or read in part.
  for (const char* text : {"{\"KEPT\":1}", "[1]", "[\"KEPT\"", "[\"A\"] x"}) {
    RawDb(db_path(root_))
        .exec(std::string("UPDATE secret_capture_receipts SET submitted_keys='") + text + "'");
    EXPECT_EQ(vault().capture_receipt("p1", "r").error(), VaultError::corrupt_vault) << text;
  }
}

TEST_F(SecretsTest, SubsetReturnsExactlyTheAskedKeys) {
  save(kP1, "ZED", "z");
  save(kP1, "ALPHA", "a");
  add_blank("p1", "EMPTY");
  // Asked in the order ZED, EMPTY, ALPHA, the result still comes sorted. Unlike the full snapshot,
  // it includes a blank when that key is asked for.
  auto subset = vault().materialize_project_subset("p1", 2, {"ZED", "EMPTY", "ALPHA"});
  ASSERT_TRUE(subset) << serialized_name(subset.error());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *subset)
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ALPHA", "EMPTY", "ZED"}));
  EXPECT_TRUE(subset->at("EMPTY").empty());
  EXPECT_TRUE(subset->at("ZED").equals("z"));

  // Revision 0 is right for a project that was never written, so the call gets past the revision
  // check and fails on the missing key.
  EXPECT_EQ(vault().materialize_project_subset("p2", 0, {"ANY"}).error(),
            VaultError::secret_missing);
  EXPECT_TRUE(vault().materialize_project_subset("p2", 0, {}).error() == VaultError::invalid_input);
  save(kP1, "ZED", "z2");
  EXPECT_EQ(vault().materialize_project_subset("p1", 2, {"ZED"}).error(),
            VaultError::revision_conflict);
  add_blank("p1", "ZED");  // both a blank and a value: the store is inconsistent
  // Revision 3 is current here, so the conflict from the previous check is ruled out and the
  // double entry itself is what gets reported.
  EXPECT_EQ(vault().materialize_project_subset("p1", 3, {"ZED"}).error(),
            VaultError::corrupt_vault);
}

TEST_F(SecretsTest, SubsetRefusesBadRequests) {
  save(kP1, "TOKEN", "t");
  // The keys K0 to K500 are distinct and well formed, which leaves their number as the only thing
  // wrong.
  std::vector<std::string> too_many;
  for (int i = 0; i < 501; ++i)
    too_many.push_back("K" + std::to_string(i));
  struct Case {
    std::string label;
    std::string project;
    std::int64_t expected;
    std::vector<std::string> keys;
  };
  // Several of these lists also name keys that are not stored. The expected error is still
  // invalid_input, so the request is checked before anything is looked up.
  const Case cases[] = {
      {"no keys", "p1", 1, {}},
      {"501 keys", "p1", 1, too_many},
      {"repeated key", "p1", 1, {"TOKEN", "TOKEN"}},
      {"keys equal ignoring case", "p1", 1, {"TOKEN", "token"}},
      {"negative revision", "p1", -1, {"TOKEN"}},
      {"key with a dot", "p1", 1, {"TOKEN", "A.B"}},
      {"empty project", "", 1, {"TOKEN"}},
  };
  for (const auto& c : cases) {
    auto result = vault().materialize_project_subset(c.project, c.expected, c.keys);
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), VaultError::invalid_input) << c.label;
  }

  // 500 keys is the most one call takes.
  {
    // One transaction covers all the rows, which spares a commit per insert, and the connection
    // closes at the end of the block before the vault reads.
    RawDb db(db_path(root_));
    db.exec("BEGIN");
    for (int i = 0; i < 499; ++i)
      db.exec("INSERT INTO import_environment_blanks VALUES('p1','K" + std::to_string(i) + "')");
    db.exec("COMMIT");
  }
  // K0 to K498 are 499 keys, and TOKEN makes 500. The direct inserts did not raise the project, so
  // the expected revision is still 1.
  std::vector<std::string> five_hundred(too_many.begin(), too_many.begin() + 499);
  five_hundred.push_back("TOKEN");
  auto full = vault().materialize_project_subset("p1", 1, five_hundred);
  ASSERT_TRUE(full) << serialized_name(full.error());
  EXPECT_EQ(full->size(), 500u);
}

}  // namespace
}  // namespace caldermoss::secret_vault
