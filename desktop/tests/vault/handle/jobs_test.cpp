/*
 * Calls the vault job functions directly on an open Vault, on the test's own thread, with no
 * worker or handle in between. The fixture opens a new store in a temporary directory before each
 * test, and the tests fill it, read it back through another job or the Vault itself, and compare
 * error codes as well as values. One helper goes round the vault and writes to its database file,
 * so it closes the vault first and opens it again afterwards.
 */
#include "vault/handle/jobs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "test_support/test_support.hpp"

namespace caldermoss::secret_vault_handle::jobs {
namespace {

using secret_vault::SecretScope;

class VaultJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Vault::open(dir.path() / "data");
    ASSERT_TRUE(opened);
    vault.emplace(std::move(*opened));
  }
  void save(std::string_view project, std::string_view key, std::string_view value) {
    ASSERT_TRUE(
        project_secret_save(*vault, project, SecretInput(key, SecretValue::copy_of(value))));
  }
  // What an environment import leaves for a key it stored blank: a mark, and no value.
  void mark_blank(std::string_view project, std::string_view key) {
    // Closed first, so that no vault connection is open on the database during the insert and the
    // open below meets no lock of ours.
    vault.reset();
    sqlite3* db = nullptr;
    const auto path = dir.path() / "data" / "secret-vault" / "secrets.sqlite3";
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The values go in by position, project then key, so the table must have just these two
    // columns in this order.
    const std::string sql = "INSERT INTO import_environment_blanks VALUES('" +
                            std::string(project) + "','" + std::string(key) + "')";
    // EXPECT rather than ASSERT: a failed insert must still reach the close below, where ASSERT
    // would return with the connection open.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto opened = Vault::open(dir.path() / "data");
    ASSERT_TRUE(opened);
    vault.emplace(std::move(*opened));
  }
  // Declared before the vault and so destroyed after it: the store is closed by the time its
  // directory goes.
  test_support::TempDir dir;
  std::optional<Vault> vault;
};

TEST_F(VaultJobs, KeysImportedBlankShowAsEmptyValues) {
  save("p1", "API_KEY", "x");
  mark_blank("p1", "EMPTY");
  auto value = value_for_view(*vault, std::nullopt, "p1", "EMPTY");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->empty());
  auto blanks = blank_environment_keys(*vault, "p1");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(*blanks, (std::vector<std::string>{"EMPTY"}));
}

TEST_F(VaultJobs, ValueForViewAnswersTheValueOrWhyNot) {
  save("p1", "API_KEY", "  spaced  ");
  auto listed = project_secret_list(*vault, "p1");
  ASSERT_TRUE(listed);

  auto value = value_for_view(*vault, std::nullopt, "p1", "API_KEY");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->equals("  spaced  "));
  EXPECT_TRUE(value_for_view(*vault, listed->revision, "p1", "API_KEY"));

  EXPECT_EQ(value_for_view(*vault, std::nullopt, "p1", "NEVER_SAVED").error(),
            VaultError::secret_missing);
  // One below the listed revision is a view from before the last change. The key exists, so only
  // the revision can refuse it.
  EXPECT_EQ(value_for_view(*vault, listed->revision - 1, "p1", "API_KEY").error(),
            VaultError::revision_conflict);
  ASSERT_TRUE(project_removal(*vault, "p1"));
  EXPECT_EQ(value_for_view(*vault, std::nullopt, "p1", "API_KEY").error(),
            VaultError::project_deleted);
}

TEST_F(VaultJobs, RevalidationAndCaptureStateFollowTheScopeRevision) {
  save("p1", "A", "1");
  auto listed = project_secret_list(*vault, "p1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(snapshot_revalidation(*vault, "p1", listed->revision));

  std::vector<SecretInput> inputs;
  inputs.emplace_back("B", SecretValue::copy_of("2"));
  ASSERT_TRUE(capture_save(*vault, "p1", "req-1", std::move(inputs), {}, listed->revision));
  auto state = capture_state(*vault, "p1", "req-1");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->saved);

  // Deletes A, not the captured B, yet the capture no longer counts as saved: any change to the
  // scope's revision is enough.
  ASSERT_TRUE(project_secret_delete(*vault, "p1", "A"));
  EXPECT_EQ(snapshot_revalidation(*vault, "p1", listed->revision).error(),
            VaultError::revision_conflict);
  state = capture_state(*vault, "p1", "req-1");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->saved);
  EXPECT_FALSE(capture_state(*vault, "p1", "other")->saved);
}

TEST_F(VaultJobs, CredentialStagingNeverOverwritesARevision) {
  ASSERT_TRUE(credential_stage(*vault, "c1", SecretValue::copy_of("first"), 2));
  EXPECT_EQ(credential_stage(*vault, "c1", SecretValue::copy_of("second"), 2).error(),
            VaultError::revision_conflict);
  auto stored = vault->get(SecretScope::connection("c1"), "auth:2");
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->value.equals("first"));
  EXPECT_TRUE(credential_status(*vault, "c1", 2)->credentials_configured);
  EXPECT_FALSE(credential_status(*vault, "c1", 3)->credentials_configured);
}

TEST_F(VaultJobs, CredentialCleanupKeepsTheKeptRevisionAndOtherEntries) {
  for (std::uint64_t n : {1u, 2u, 3u})
    ASSERT_TRUE(credential_stage(*vault, "c1", SecretValue::copy_of("e"), n));
  ASSERT_TRUE(executable_registration(*vault, "c1", executable_name("tool"),
                                      SecretValue::copy_of("/bin/tool")));
  // Keeping 2 removes auth:1 and auth:3, so newer revisions go as well as older ones.
  ASSERT_TRUE(credential_cleanup(*vault, "c1", 2));
  auto listed = vault->list(SecretScope::connection("c1"));
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& m : listed->secrets)
    names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"auth:2", "executable:tool"}));

  // Repair goes further than cleanup and empties the scope, the executable entry included.
  ASSERT_TRUE(connection_repair(*vault, "c1"));
  EXPECT_TRUE(vault->list(SecretScope::connection("c1"))->secrets.empty());
}

TEST_F(VaultJobs, ProviderKeyReadKnowsOnlyItsProviders) {
  ASSERT_TRUE(vault->save(SecretScope::provider("openai"),
                          SecretInput("api_key", SecretValue::copy_of("sk-test"))));
  auto key = provider_key_read(*vault, "openai");
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE((*key)->value.equals("sk-test"));
  // The star unwraps the expected, so this tests the optional inside: a known provider with no key
  // is a success holding nothing, while an unknown one is an error.
  EXPECT_FALSE(*provider_key_read(*vault, "expo"));
  EXPECT_EQ(provider_key_read(*vault, "gemini").error(), VaultError::invalid_input);
}

}  // namespace
}  // namespace caldermoss::secret_vault_handle::jobs
