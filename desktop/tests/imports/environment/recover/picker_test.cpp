// The environment file chooser runs on the application's main thread and answers a command's
// task through its one reply.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "generated_context/context.hpp"
#include "imports/environment/actions/environment_picker.hpp"

namespace caldermoss::imports::environment_picker {
namespace {

namespace fs = std::filesystem;

struct Answers {
  Picked picked;
  Picked off_main;
  std::vector<platform::DialogRequest> shown;
};

// Runs the application's loop here while a task thread asks for the chooser once.
Answers pick_once(platform::DialogAnswer scripted) {
  auto dialogs = std::make_shared<platform::Dialogs>();
  dialogs->script(std::move(scripted));
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  Answers out;
  std::jthread task;
  builder.setup([&](platform::App& app) -> std::expected<void, std::string> {
    task = std::jthread([&, app] {
      out.off_main = show(app, *dialogs);
      out.picked = pick(app, dialogs, {});
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  EXPECT_EQ(platform::run(*app, {}), 0);
  task = {};
  out.shown = dialogs->shown();
  // The loop is gone: nothing can show the chooser any more.
  EXPECT_EQ(pick(*app, dialogs, {}).error(), kNotOpened);
  return out;
}

TEST(EnvironmentPicker, ChosenFilesComeBackFromTheMainThread) {
  const std::vector<fs::path> chosen = {"/work/p/.env", "/work/p/.env.local"};
  const Answers a = pick_once(platform::DialogAnswer::picked(chosen));
  ASSERT_TRUE(a.picked) << a.picked.error();
  ASSERT_TRUE(*a.picked);
  EXPECT_EQ(**a.picked, chosen);
  ASSERT_EQ(a.shown.size(), 1u);
  EXPECT_EQ(a.shown[0].kind, platform::DialogRequest::Kind::pick_files);
  EXPECT_EQ(a.shown[0].title, "Choose environment files");
  // Shown anywhere but the main thread, the chooser refuses without opening.
  ASSERT_FALSE(a.off_main);
  EXPECT_EQ(a.off_main.error(), "The file chooser is unavailable.");
}

TEST(EnvironmentPicker, CancelAndTooManyFiles) {
  const Answers cancelled = pick_once(platform::DialogAnswer::cancel());
  ASSERT_TRUE(cancelled.picked);
  EXPECT_FALSE(*cancelled.picked);

  std::vector<fs::path> seventeen;
  for (int i = 0; i < 17; ++i)
    seventeen.emplace_back("/work/p/.env." + std::to_string(i));
  const Answers many = pick_once(platform::DialogAnswer::picked(seventeen));
  ASSERT_FALSE(many.picked);
  EXPECT_EQ(many.picked.error(), "Choose at most 16 environment files.");
}

}  // namespace
}  // namespace caldermoss::imports::environment_picker
