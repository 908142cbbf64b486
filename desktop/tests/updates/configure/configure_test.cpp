/*
 * Drives the step that turns a built application into an update configuration and registered
 * preferences. The fixture points the data directory and the trust override at a temporary
 * directory, and app() then builds an application for one environment name. Tests rewrite the
 * override file or plant a preferences record before calling the code under test, then read the
 * result back through the application's state and the shared manager. app() also fills in
 * data_dir, so it has to run before a test uses that path.
 */
#include "updates/configure/configure.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "generated_context/context.hpp"
#include "product/operations/service/operations.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/preferences/update_preferences.hpp"
#include "updates/worker/update_worker.hpp"

namespace caldermoss::updates {
namespace {

namespace fs = std::filesystem;
using error::UpdateError;
using update_manager::AppUpdateManager;
using update_preferences::UpdatePreferences;
namespace fixture = update_fixture;

class UpdateSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv(std::string(catalog_trust::kOverrideVariable).c_str(), override_file().c_str(), 1);
    // Starts each test from a valid override. Tests that need a faulty trust document or key ring
    // write the same path again, passing their edited JSON by pointer.
    fixture::write_override(override_file(), "https://updates.test", dir / "ca.pem");
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv(std::string(catalog_trust::kOverrideVariable).c_str());
  }
  fs::path override_file() const { return dir.path() / "update-config.json"; }

  // The application with product operations of `environment` (none for no state at all) and
  // the update manager, as the builder registers them.
  platform::App app(std::optional<std::string> environment) {
    platform::Builder builder;
    // With no environment the product operations are never registered, so the code under test
    // meets a missing state rather than an empty name.
    if (environment) {
      builder.manage(std::make_shared<product_operations::ProductOperations>(
          product_operations::ProductOperations{{*environment, std::nullopt}}));
    }
    // The fixture keeps its own reference to the manager, which lets a test read the snapshot
    // after configure has worked on it through the application.
    builder.manage(manager);
    auto built = builder.build(generated_context::create_context().value()).value();
    data_dir = built.path().app_data_dir().value();
    fs::create_directories(data_dir);
    // Sets owner-only access explicitly, because the mode create_directories leaves depends on the
    // umask.
    fs::permissions(data_dir, fs::perms(0700));
    return built;
  }

  test_support::TempDir dir;
  fs::path data_dir;
  // The running version 1.3.9 lies below the 1.4.0 that the tests offer, so that release counts as
  // an update.
  std::shared_ptr<AppUpdateManager> manager =
      AppUpdateManager::create(update_manager::ManagerOptions{"1.3.9"});
};

TEST_F(UpdateSetUp, TheEnvironmentIsExactlyOneOfTwoNames) {
  EXPECT_EQ(update_worker::environment_named("production"),
            catalog_contracts::Environment::production);
  EXPECT_EQ(update_worker::environment_named("staging"), catalog_contracts::Environment::staging);
  // The match is exact: case, abbreviation, the empty string and a trailing space each make the
  // name unknown.
  for (const char* name : {"Production", "STAGING", "prod", "", "production "})
    EXPECT_EQ(update_worker::environment_named(name), std::nullopt) << name;

  // A missing state and an unrecognised name end in the same error.
  EXPECT_EQ(update_worker::configuration(app(std::nullopt)).error(), UpdateError::unavailable);
  EXPECT_EQ(update_worker::configuration(app("Production")).error(), UpdateError::unavailable);
  const auto configured = update_worker::configuration(app("staging"));
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->directory, data_dir);
  EXPECT_EQ(configured->trust.base, "https://updates.test");
  EXPECT_FALSE(configured->trust.production);
}

TEST_F(UpdateSetUp, ConfigurationErrorsComeFromTrustAndRing) {
  json::Value trust = fixture::trust_configuration();
  // The rest of the trust document stays valid, so the refusal can come from the schema version
  // alone.
  trust["schemaVersion"] = 2;
  fixture::write_override(override_file(), "https://updates.test", dir / "ca.pem", &trust);
  EXPECT_EQ(update_worker::configuration(app("production")).error(), UpdateError::trust_invalid);

  json::Value ring = fixture::discovery_key_ring();
  // Emptying one environment's list leaves the document well formed. Production then has no key
  // and is unavailable, while staging still configures from the same file, so a ring is judged for
  // the environment in use.
  ring["production"] = json::Value::array();
  fixture::write_override(override_file(), "https://updates.test", dir / "ca.pem", nullptr, &ring);
  EXPECT_EQ(update_worker::configuration(app("production")).error(), UpdateError::unavailable);
  EXPECT_TRUE(update_worker::configuration(app("staging")));
}

TEST_F(UpdateSetUp, ConfigureRegistersThePreferencesAndSeedsTheManager) {
  auto application = app("production");
  fs::create_directory(data_dir / "app-updates");
  fs::permissions(data_dir / "app-updates", fs::perms(0700));
  const auto record = data_dir / "app-updates" / "preferences.json";
  // The two times differ on purpose: 1200 is the last attempt and 1234 the last completed check,
  // so the snapshot assertion below shows which of them reached the manager.
  test_support::write_file(
      record, R"({"schemaVersion":1,"revision":3,"autoDownload":true,"deferredVersion":null,)"
              R"("automaticDownloadSuppressedVersion":null,"lastAttemptAt":1200,)"
              R"("lastCheckedAt":1234,"actualCheckResult":"up_to_date","failureCode":null})");
  fs::permissions(record, fs::perms(0600));

  std::vector<std::pair<fs::path, bool>> asked;
  // Stands in for the lookup of a stored selection and notes its arguments. The selection it
  // returns has a version and a commit but no catalog digest.
  configure(application, [&](const fs::path& directory, bool production) {
    asked.emplace_back(directory, production);
    return std::optional<discovery_check::Selection>(
        discovery_check::Selection{"1.4.0", std::string(fixture::kSourceCommit), std::nullopt});
  });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(data_dir, true));

  // app() registers no preferences, so finding this state proves that configure added it.
  const auto preferences = application.state<UpdatePreferences>();
  ASSERT_TRUE(preferences);
  const auto policy = (*preferences)->view().value();
  EXPECT_TRUE(policy.channel_configured);
  EXPECT_TRUE(policy.preferences_available);
  EXPECT_EQ(policy.available_version, "1.4.0");
  EXPECT_EQ(policy.failure_code, std::nullopt);
  EXPECT_EQ(manager->snapshot()->last_checked_at, 1234u);
}

TEST_F(UpdateSetUp, AFailedConfigurationShowsInThePreferencesAlone) {
  json::Value trust = fixture::trust_configuration();
  // The bad key belongs to staging although the application runs as production: a fault anywhere
  // in the trust document rejects it for both environments.
  trust["environments"]["staging"]["catalogKeys"][0]["keyId"] = "-bad";
  fixture::write_override(override_file(), "https://updates.test", dir / "ca.pem", &trust);
  auto application = app("production");
  bool asked = false;
  configure(application, [&](const fs::path&, bool) {
    asked = true;
    return std::optional<discovery_check::Selection>{};
  });
  EXPECT_FALSE(asked) << "the store is not consulted without a configuration";
  const auto policy = application.state<UpdatePreferences>().value()->view().value();
  EXPECT_FALSE(policy.channel_configured);
  EXPECT_EQ(policy.failure_code, UpdateError::trust_invalid);
  EXPECT_EQ(policy.actual_check_result, update_preference_store::CheckResult::unavailable);
  // This test writes no preferences record itself, so the file must come from the code under test
  // even though configuration failed.
  EXPECT_TRUE(fs::exists(data_dir / "app-updates" / "preferences.json"));

  // A build without an update channel shows no reason at all.
  auto unconfigured = app("beta");
  // An unknown environment also leaves the channel unconfigured, but unlike the trust fault above
  // it must not surface as a failure code. The selection callback is left out here.
  configure(unconfigured);
  const auto quiet = unconfigured.state<UpdatePreferences>().value()->view().value();
  EXPECT_FALSE(quiet.channel_configured);
  EXPECT_EQ(quiet.failure_code, std::nullopt);
}

}  // namespace
}  // namespace caldermoss::updates
