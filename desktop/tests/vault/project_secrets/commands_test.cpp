/*
 * Exercises the save, list, show and delete commands for project secrets against a vault on disk,
 * a sidecar answering the routes set here and a headless window. Each test calls start() before
 * its first command; a test that needs the vault in a special state opens it beforehand, and
 * start() then keeps that one. Save and show look the project up at the sidecar, and the window
 * opens on the main loop's thread while the command waits on the test's. Commands fail with a text
 * rather than a code, so the tests compare whole messages.
 */
#include "vault/project_secrets/commands/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../handle/lock_holder.hpp"
#include "sidecar_fixture.hpp"

namespace caldermoss::project_secrets::commands {
namespace {

using nlohmann::json;
using secret::SecretString;

// Taken from the service's constant, so a new wording there needs no change here.
const std::string kValueNotShown(service::kValueNotShownText);

class ProjectSecretCommands : public testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // Project p1 exists; gone answers 404, and the message member of that body is the text the
    // commands pass on as their error.
    routes(json::array({route("GET", "/projects/p1", 200, {{"id", "p1"}}),
                        route("GET", "/projects/gone", 404,
                              {{"error", "not_found"}, {"message", "Project not found."}})}));
  }

  // Opens the vault (unless a test did), starts the agent service and wires the window.
  void start(platform::HeadlessSecretWindowOptions window_options = {.keep_values = true,
                                                                     .while_open = {}}) {
    if (!vault)
      vault = SecretVault::open(data_dir());
    service = service::ProjectSecretService::create(*vault);
    window = std::make_shared<platform::HeadlessSecretWindow>(std::move(window_options));
    presenter = std::make_unique<platform::SecretWindowPresenter>(
        [this](std::function<void()> task) { main.post(std::move(task)); }, main.id(), window);
    start_sidecar();
  }

  std::expected<caldermoss::json::Value, std::string> save(
      std::string project, std::string key, std::string_view value,
      std::optional<std::string> description = {}) {
    // The project id reaches the command only inside the SaveTurn, which is made afresh for each
    // call.
    return save_project_secret(*vault, *service, *supervisor,
                               SaveTurn(*service, std::move(project)), std::move(key),
                               SecretString::copy_of(value), std::move(description));
  }
  std::expected<caldermoss::json::Value, std::string> show(std::string project, std::string key) {
    return show_project_secret_value(*vault, *service, *supervisor, *presenter, std::move(project),
                                     std::move(key));
  }

  // Declared ahead of the presenter, whose callback posts to it, so the loop is destroyed after
  // the presenter.
  testing::MainLoop main;
  std::optional<SecretVault> vault;
  std::shared_ptr<service::ProjectSecretService> service;
  std::shared_ptr<platform::HeadlessSecretWindow> window;
  std::unique_ptr<platform::SecretWindowPresenter> presenter;
};

TEST_F(ProjectSecretCommands, SaveListAndShowAValue) {
  start();
  auto saved = save("p1", "API_KEY", "  sk-live  ", " primary key ");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["projectId"], "p1");
  EXPECT_EQ((*saved)["key"], "API_KEY");
  EXPECT_EQ((*saved)["description"], "primary key");
  EXPECT_TRUE((*saved)["createdAt"].is_string());
  std::vector<std::string> members;
  for (auto it = saved->begin(); it != saved->end(); ++it)
    members.push_back(it.key());
  // Compared in iteration order, so the answer must keep the order its members were added in;
  // sorted by name, createdAt would come first.
  EXPECT_EQ(members, (std::vector<std::string>{"projectId", "key", "description", "createdAt",
                                               "updatedAt"}));
  // Searched without the spaces around it, so the value would be found whether or not it had been
  // trimmed.
  EXPECT_EQ(saved->dump().find("sk-live"), std::string::npos);

  auto listed = list_project_secrets(*service, "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["secrets"].size(), 1u);
  EXPECT_EQ((*listed)["secrets"][0], *saved);

  // A save without a description keeps the one the key had.
  auto resaved = save("p1", "API_KEY", "second", "   ");
  ASSERT_TRUE(resaved);
  EXPECT_EQ((*resaved)["description"], "primary key");

  auto shown = show("p1", "API_KEY");
  ASSERT_TRUE(shown) << shown.error();
  // The answer is a bare true: the value itself goes to the window and not back to the caller.
  EXPECT_TRUE(shown->is_boolean() && shown->get<bool>());
  auto showings = window->showings();
  ASSERT_EQ(showings.size(), 1u);
  EXPECT_EQ(showings[0].layout.message, "API_KEY");
  EXPECT_EQ(showings[0].layout.informative,
            "Close this window to hide the value. Changes are made with Edit.");
  EXPECT_EQ(showings[0].layout.buttons, (std::vector<std::string_view>{"Close"}));
  ASSERT_TRUE(showings[0].value);
  EXPECT_TRUE(showings[0].value->equals("second"));
  EXPECT_EQ(showings[0].thread, main.id());
  EXPECT_EQ(vault->active_operations(), 0u);
  // Two saves and one show make three lookups; the list between them asks the sidecar nothing.
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{"/projects/p1", "/projects/p1", "/projects/p1"}));
}

TEST_F(ProjectSecretCommands, ArgumentFailuresAnswerTheRuleTexts) {
  start();
  const std::string reserved(validation::kReservedSuffix);
  struct Case {
    std::string project, key, value, text;
  };
  // Each row breaks one rule. A value of only blanks counts as missing, and the last row has a
  // good key and value, so the project lookup is what refuses it.
  const std::vector<Case> cases = {
      {"p1", "PATH", "x", "PATH" + reserved},
      {"p1", "my key", "x", std::string(validation::kKeyGrammarText)},
      {"p1", "API_KEY", " \t ", "API_KEY is required."},
      {"gone", "API_KEY", "x", "Project not found."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(save(c.project, c.key, c.value).error(), c.text) << c.key;
  ASSERT_TRUE(save("p1", "API_KEY", "x"));
  // Differs from the saved API_KEY only in case, and is refused with the vault's message for
  // invalid input.
  EXPECT_EQ(save("p1", "api_key", "y").error(),
            secret_vault::message(secret_vault::VaultError::invalid_input));
  EXPECT_EQ(list_project_secrets(*service, " ").error(), "projectId is required.");
  // The reserved check ignores case, but the text repeats the key as it was typed.
  EXPECT_EQ(show("p1", "path").error(), "path" + reserved);
  EXPECT_EQ(window->count(), 0u);
}

TEST_F(ProjectSecretCommands, DeleteAnswersTheListAfterIt) {
  start();
  ASSERT_TRUE(save("p1", "A_KEY", "a"));
  ASSERT_TRUE(save("p1", "B_KEY", "b"));
  auto after = delete_project_secret(*vault, *service, "p1", "A_KEY");
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ((*after)["secrets"].size(), 1u);
  EXPECT_EQ((*after)["secrets"][0]["key"], "B_KEY");
  // Deleting a key that was never saved is no error: it answers the same list as before.
  auto unchanged = delete_project_secret(*vault, *service, "p1", "NOT_SAVED");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *after);
}

TEST_F(ProjectSecretCommands, ShowFailuresNeverOpenTheWindow) {
  start();
  // A missing key gets the general text, not the vault's own reason; an unknown project gets the
  // sidecar's message.
  EXPECT_EQ(show("p1", "NEVER_SAVED").error(), kValueNotShown);
  EXPECT_EQ(show("gone", "API_KEY").error(), "Project not found.");
  EXPECT_EQ(window->count(), 0u);
}

TEST_F(ProjectSecretCommands, TheOperationLastsUntilTheWindowCloses) {
  std::uint64_t during = 0;
  // The hook runs while the window is open; nullopt lets the showing succeed, and a string makes
  // it fail. The count is read only after show() has returned.
  start({.keep_values = false, .while_open = [&]() -> std::optional<std::string> {
           during = vault->active_operations();
           return std::nullopt;
         }});
  ASSERT_TRUE(save("p1", "API_KEY", "v"));
  ASSERT_TRUE(show("p1", "API_KEY"));
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(vault->active_operations(), 0u);
  auto showings = window->showings();
  ASSERT_EQ(showings.size(), 1u);
  EXPECT_FALSE(showings[0].value);  // nothing kept unless asked
  // The size is recorded even when the value is not kept: one byte for "v".
  EXPECT_EQ(showings[0].value_size, 1u);
}

TEST_F(ProjectSecretCommands, AWindowFailureIsTheNotShownText) {
  start({.keep_values = false,
         .while_open = []() -> std::optional<std::string> { return "no display"; }});
  // The hook's "no display" does not reach the caller, who gets the fixed text instead.
  ASSERT_TRUE(save("p1", "API_KEY", "v"));
  EXPECT_EQ(show("p1", "API_KEY").error(), kValueNotShown);
}

TEST_F(ProjectSecretCommands, AVaultHeldByAnotherInstanceIsUnavailable) {
  // The lock must be taken before the open below, which would otherwise get it and leave the vault
  // available.
  caldermoss::testing::LockHolder holder(data_dir());
  vault = SecretVault::open(data_dir());
  start();
  const std::string unavailable = "Saved credentials are unavailable.";
  EXPECT_EQ(save("p1", "API_KEY", "v").error(), unavailable);
  EXPECT_EQ(delete_project_secret(*vault, *service, "p1", "API_KEY").error(), unavailable);
  EXPECT_EQ(show("p1", "API_KEY").error(), unavailable);
  // Listing goes through the service alone and reports the vault's in_use message, while the other
  // three answer the text of a refused native operation.
  EXPECT_EQ(list_project_secrets(*service, "p1").error(),
            "The local vault is in use. Close the other Caldermoss instance or migration tool.");
  // The refusal comes before the project lookup, so the sidecar is never asked.
  EXPECT_TRUE(requested_paths().empty());
}

TEST_F(ProjectSecretCommands, RestartPreparationClosesTheGates) {
  start();
  // Shows that saving works while the gates are open, so the failures below come from closing
  // them.
  ASSERT_TRUE(save("p1", "API_KEY", "v"));
  ASSERT_TRUE(vault->native_admission()->close());
  ASSERT_TRUE(vault->job_admission()->close());
  const std::string preparing = "Caldermoss is preparing to restart.";
  EXPECT_EQ(save("p1", "API_KEY", "v").error(), preparing);
  EXPECT_EQ(delete_project_secret(*vault, *service, "p1", "API_KEY").error(), preparing);
  EXPECT_EQ(show("p1", "API_KEY").error(), preparing);
  // Listing begins no native operation, so it is the closed job gate that stops it, with
  // storage_io and not the restart text.
  EXPECT_EQ(list_project_secrets(*service, "p1").error(),
            secret_vault::message(secret_vault::VaultError::storage_io));
}

}  // namespace
}  // namespace caldermoss::project_secrets::commands
