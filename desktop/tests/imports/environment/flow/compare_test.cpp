// Comparing the values read from files with the project's stored values, in the vault.

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "imports/environment/actions/environment_actions.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::environment_actions {
namespace {

namespace et = environment_types;
using environment_flow_fixture::authority;
using environment_flow_fixture::ref;
using environment_private::EnvironmentAuthority;

environment_selection::Selection selection(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  environment_selection::Selection s;
  s.authority = authority();
  environment_selection::SelectedFile file;
  file.proof.file_ref = ref(100);
  std::uint32_t line = 0;
  for (const auto& [key, value] : entries) {
    file.entries.push_back({key, secret::SecretString::copy_of(value), ++line});
    s.inspection.keys.push_back({key, ref(100), line, et::Classification::credential,
                                 et::RequirementState::found, et::Comparison::unavailable});
  }
  s.files.push_back(std::move(file));
  return s;
}

class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string project = authority().project_id;
    ASSERT_TRUE(secrets->save_project_secret(project, "API_KEY",
                                             secret::SecretString::copy_of("abc123"), {}));
    ASSERT_TRUE(
        secrets->save_project_secret(project, "OTHER", secret::SecretString::copy_of("zzz"), {}));
  }
  EnvironmentAuthority at_revision() {
    EnvironmentAuthority a = authority();
    auto revision = vault.execute([&](secret_vault::Vault& v) {
      return v.scope_revision(secret_vault::SecretScope::project(a.project_id));
    });
    EXPECT_TRUE(revision);
    a.expected_vault_revision = static_cast<std::uint64_t>(*revision);
    return a;
  }

  test_support::TempDir dir;
  secret_vault_handle::SecretVault vault = secret_vault_handle::SecretVault::open(dir.path());
  std::shared_ptr<project_secrets::service::ProjectSecretService> secrets =
      project_secrets::service::ProjectSecretService::create(vault);
};

TEST_F(CompareTest, StoredValuesAgainstTheFiles) {
  auto s = selection({{"API_KEY", "abc123"}, {"OTHER", "yyy"}, {"NEW", "1"}});
  ASSERT_TRUE(compare_values(*secrets, at_revision(), s));
  EXPECT_EQ(s.inspection.keys[0].comparison, et::Comparison::identical);
  EXPECT_EQ(s.inspection.keys[1].comparison, et::Comparison::different);
  EXPECT_EQ(s.inspection.keys[2].comparison, et::Comparison::absent);
}

TEST_F(CompareTest, Refusals) {
  auto s = selection({{"API_KEY", "abc123"}});
  // The project's values moved on since the agent service looked.
  EnvironmentAuthority stale = at_revision();
  stale.expected_vault_revision += 1;
  EXPECT_EQ(compare_values(*secrets, stale, s).error(), kValuesUnconfirmed);
  EXPECT_EQ(s.inspection.keys[0].comparison, et::Comparison::unavailable);

  // A key whose value the selection does not hold cannot be compared.
  auto missing = selection({{"API_KEY", "abc123"}});
  missing.files[0].entries.clear();
  EXPECT_EQ(compare_values(*secrets, at_revision(), missing).error(), kValuesUnconfirmed);

  const EnvironmentAuthority current = at_revision();
  ASSERT_TRUE(secrets->delete_project_secrets_after_commit(current.project_id));
  EXPECT_EQ(compare_values(*secrets, current, s).error(),
            "Stored project secrets cannot be changed or used after project deletion.");
}

TEST_F(CompareTest, StagedValuesAndTheirRevocation) {
  environment_stage::Staged staged;
  staged.stage.scope = {authority().import_ref,
                        authority().project_id,
                        ref(700),
                        ref(800),
                        ref(301),
                        ref(302),
                        static_cast<std::int64_t>(at_revision().expected_vault_revision)};
  staged.stage.binding = "{}";
  staged.stage.private_proof = "[]";
  staged.stage.values.push_back({"API_KEY", secret::SecretString::copy_of("typed"), std::nullopt});
  const auto scope = staged.stage.scope;
  auto state = [&] {
    auto read =
        vault.execute([&](secret_vault::Vault& v) { return v.read_import_environment(scope); });
    EXPECT_TRUE(read);
    return read ? std::move(*read) : std::nullopt;
  };
  auto copy = [&] {
    environment_stage::Staged c;
    c.stage.scope = staged.stage.scope;
    c.stage.binding = staged.stage.binding;
    c.stage.private_proof = staged.stage.private_proof;
    for (const auto& v : staged.stage.values)
      c.stage.values.push_back(v.clone());
    return c;
  };

  // Suspended after the stage was built: nothing is written.
  std::stop_source stopped;
  stopped.request_stop();
  const std::stop_token cancelled = stopped.get_token();
  EXPECT_EQ(stage_values(*secrets, copy(), cancelled).error(), kValuesUnconfirmed);
  EXPECT_FALSE(state());

  const std::stop_token clear;
  ASSERT_TRUE(stage_values(*secrets, copy(), clear));
  auto staged_state = state();
  ASSERT_TRUE(staged_state);
  EXPECT_TRUE(std::holds_alternative<secret_vault::ImportEnvironmentStage>(*staged_state));

  // The next run revokes it before anything else may touch it.
  auto next_run = environment_native::NativeImportEnvironment::create(vault);
  ASSERT_TRUE(next_run->recover_staged());
  auto after = state();
  EXPECT_FALSE(after && std::holds_alternative<secret_vault::ImportEnvironmentStage>(*after));
}

}  // namespace
}  // namespace caldermoss::imports::environment_actions
