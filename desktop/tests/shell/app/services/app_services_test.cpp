#include "shell/app/services/app_services.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"
#include "secret/secret_buffer.hpp"
#include "secret_window/secret_window.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::app_services {
namespace {

using secret_vault_handle::SecretVault;

// An application of the generated context whose data directory lies in a temporary directory.
class SecretServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    data_ = dir_.path() / context->config.identifier;
    std::filesystem::create_directories(data_);
    context_.emplace(std::move(*context));
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Whether another open of the vault's lock file could take it now.
  bool lock_is_free() const {
    const int fd = ::open((data_ / "secret-vault.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return taken;
  }

  test_support::TempDir dir_;
  std::filesystem::path data_;
  std::optional<platform::Context> context_;
};

TEST_F(SecretServices, RegisterOneVaultForEveryServiceAndKeepTheFirstRegistration) {
  platform::Builder builder;
  auto app = builder.build(std::move(*context_));
  ASSERT_TRUE(app.has_value());
  manage_secret_services(*app);

  auto vault = app->state<SecretVault>();
  ASSERT_TRUE(vault.has_value());
  EXPECT_TRUE((*vault)->available());
  auto service = app->state<project_secrets::service::ProjectSecretService>();
  ASSERT_TRUE(service.has_value());
  EXPECT_TRUE(app->state<platform::SecretWindowPresenter>().has_value());
  // The service works through the same worker the registered handle has.
  EXPECT_EQ((*service)->list_project_secrets("p1")->size(), 0u);
  EXPECT_EQ((*vault)->active_jobs(), 0u);

  // A second call keeps what the first registered (its own open finds the vault in use).
  manage_secret_services(*app);
  EXPECT_EQ(app->state<SecretVault>()->get(), vault->get());
  EXPECT_EQ(app->state<project_secrets::service::ProjectSecretService>()->get(), service->get());
  EXPECT_FALSE(lock_is_free());
}

TEST_F(SecretServices, TheVaultIsReleasedWithTheApplication) {
  {
    platform::Builder builder;
    auto app = builder.build(std::move(*context_));
    ASSERT_TRUE(app.has_value());
    manage_secret_services(*app);
    ASSERT_TRUE(app->state<SecretVault>().has_value());
    EXPECT_FALSE(lock_is_free()) << "held while the application lives";
  }
  // Nothing the services hold keeps the application, and so the worker, alive.
  EXPECT_TRUE(lock_is_free());
}

TEST_F(SecretServices, APresenterShowsOnTheThreadThatRegisteredIt) {
  auto window = std::make_shared<platform::HeadlessSecretWindow>();
  auto runtime = std::make_shared<async_runtime::Runtime>();
  platform::Builder builder;
  builder.setup([&](platform::App& app) -> std::expected<void, std::string> {
    manage_secret_services(app, window);
    auto presenter = app.state<platform::SecretWindowPresenter>();
    if (!presenter)
      return std::unexpected(presenter.error());
    // Shown from a worker, as a command would, then the loop is ended.
    runtime->spawn([app, presenter = *presenter] {
      std::string value = "hunter2";
      auto shown = presenter->show("API_KEY", secret::SecretString::take(value));
      app.exit(shown ? 0 : 2);
    });
    return {};
  });
  auto app = builder.build(std::move(*context_));
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(platform::run(*app, [](platform::App&, platform::RunEvent&) {}), 0);
  runtime->shutdown();
  ASSERT_EQ(window->count(), 1u);
  const auto showings = window->showings();
  EXPECT_EQ(showings[0].layout.message, "API_KEY");
  EXPECT_EQ(showings[0].value_size, 7u);
  EXPECT_EQ(showings[0].thread, std::this_thread::get_id());
}

TEST_F(SecretServices, AVaultThatCannotBeOpenedIsRegisteredUnavailable) {
  // A file where the data directory should be: the vault cannot be made there.
  std::filesystem::remove(data_);
  test_support::write_file(data_, "not a directory");
  platform::Builder builder;
  auto app = builder.build(std::move(*context_));
  ASSERT_TRUE(app.has_value());
  manage_secret_services(*app);
  auto vault = app->state<SecretVault>();
  ASSERT_TRUE(vault.has_value());
  EXPECT_FALSE((*vault)->available());
  auto operation = (*vault)->begin_native_operation();
  ASSERT_FALSE(operation.has_value());
  EXPECT_EQ(operation.error(), "Saved credentials are unavailable.");
  EXPECT_TRUE(app->state<project_secrets::service::ProjectSecretService>().has_value());
}

TEST(ResourceDirectory, IsTheShareDirectoryBesideTheExecutablesDirectory) {
  // The tests run from the same bin directory as the app, so they resolve the same place.
  const auto expected =
      std::filesystem::path(CALDERMOSS_BIN_DIR).parent_path() / "share" / "caldermoss";
  EXPECT_EQ(resource_directory(), expected);
}

}  // namespace
}  // namespace caldermoss::app_services
