#pragma once

// A built application with its own data directory, the post-shutdown slot and the update
// manager managed, for the maintenance code that runs inside a running copy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "maintenance/pending.hpp"
#include "test_support/test_support.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::maintenance {

class RunningAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", temp_.path().c_str(), 1);
    ::unsetenv("CALDERMOSS_CHECK_INSTALLED_PROFILE");
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    data_dir_ = temp_.path() / context->config.identifier;
    std::filesystem::create_directories(data_dir_);
    platform::Builder builder;
    builder.manage(pending_);
    builder.manage(updates_);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    app_.emplace(std::move(*app));
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  test_support::TempDir temp_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::shared_ptr<updates::update_manager::AppUpdateManager> updates_ =
      updates::update_manager::AppUpdateManager::create({"1.0.0"});
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::maintenance
