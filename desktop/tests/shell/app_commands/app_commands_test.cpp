/*
 * Drives the command dispatcher with a small table of test runners. The fixture builds an
 * application from the generated context, installs the app link and makes a handler from kTable.
 * Each test wraps a command name and JSON arguments in an Invoke and hands it to that handler. The
 * reply travels through the Resolver's callback into an Answers object, possibly from another
 * thread, where the test counts it or waits for it.
 */
#include "shell/app_commands/app_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"

namespace caldermoss::app_commands {
namespace {

// The fixture never registers this type as state, so looking it up takes the failure path.
struct Counter {
  int value = 0;
};

// Runners are plain function pointers and cannot capture, so the latch reaches wait_then_answer
// through this global. It must be set before get_cost_report is dispatched and points at a local
// of the test.
std::latch* g_release = nullptr;

Reply echo_project(Call& call) {
  auto project = call.arg<std::string>("projectId");
  if (!project)
    return Call::fail(project.error());
  return nlohmann::json{{"projectId", *project}};
}

// Blocks its thread until the latch opens; a handler that ran this body inline would never return
// to the test.
Reply wait_then_answer(Call&) {
  g_release->wait();
  return nlohmann::json("done");
}

Reply needs_counter(Call& call) {
  auto counter = call.state<Counter>("counter");
  if (!counter)
    return Call::fail(counter.error());
  return nlohmann::json((*counter)->value);
}

// Returns its error as bare JSON, not through Call::fail, and the page must receive that value
// unchanged.
Reply user_error(Call&) {
  return std::unexpected(nlohmann::json("Something went wrong."));
}

Reply throws(Call&) {
  throw std::runtime_error("boom");
}

// Names come from the command list; the runners are the test's own.
const Binding kTable[] = {
    {"get_project", Shape::asynchronous, &echo_project},
    {"get_cost_report", Shape::asynchronous, &wait_then_answer},
    {"get_feedback_context", Shape::synchronous, &echo_project},
    {"get_home_overview", Shape::synchronous, &needs_counter},
    {"list_projects", Shape::synchronous, &user_error},
    {"archive_project", Shape::asynchronous, &throws},
};

struct Answer {
  bool ok;
  nlohmann::json value;
};

// Gathers replies under a mutex. The callback holds a plain pointer to this object, so the object
// must outlive every reply still to come.
class Answers {
 public:
  platform::ReplyFn reply_fn() {
    return [this](bool ok, const nlohmann::json& value) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, value});
      cv_.notify_all();
    };
  }
  // Leaves the answer in place, so repeated calls return the same first one. There is no time
  // limit: a reply that never comes hangs the test.
  Answer wait_one() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !answers_.empty(); });
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    // The link is installed on the builder, so this has to come before build.
    link_ = app_link::install(builder);
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
    handler_ = handler(runtime_, link_, kTable);
  }
  void TearDown() override { runtime_->shutdown(); }

  // Makes a call as the main window's own page would. Without args the payload is an empty object,
  // so reading a parameter from it fails as missing.
  platform::Invoke call(std::string name, Answers& answers,
                        nlohmann::json args = nlohmann::json::object()) {
    platform::InvokeMessage message{
        "main", "main", platform::Origin::app(), name, platform::Payload::json(args), {}};
    return platform::Invoke{std::move(message), platform::Resolver(name, answers.reply_fn()), {}};
  }

  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<app_link::AppLink> link_;
  std::optional<platform::App> app_;
  platform::CommandHandler handler_;
};

TEST_F(Dispatch, SynchronousCommandsHaveAnsweredWhenTheHandlerReturns) {
  Answers answers;
  ASSERT_TRUE(handler_(call("get_feedback_context", answers, {{"projectId", "p1"}})));
  // Counted before wait_one, so a reply that is still outstanding fails here instead of being
  // waited for.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_TRUE(answers.wait_one().ok);
  EXPECT_EQ(answers.wait_one().value, (nlohmann::json{{"projectId", "p1"}}));

  Answers failed;
  ASSERT_TRUE(handler_(call("list_projects", failed)));
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_FALSE(failed.wait_one().ok);
  EXPECT_EQ(failed.wait_one().value, "Something went wrong.");
}

TEST_F(Dispatch, AsynchronousCommandsAnswerWhenTheirTaskEnds) {
  std::latch release(1);
  g_release = &release;
  Answers answers;
  ASSERT_TRUE(handler_(call("get_cost_report", answers)));
  // Not a race: the body is held at the latch, so no answer can exist yet.
  EXPECT_EQ(answers.count(), 0u) << "the handler must not wait for the task";
  // Another call is not held up behind the first.
  Answers second;
  ASSERT_TRUE(handler_(call("get_project", second, {{"projectId", "p2"}})));
  EXPECT_EQ(second.wait_one().value, (nlohmann::json{{"projectId", "p2"}}));
  // Must precede the wait on answers, or both sides would block for good.
  release.count_down();
  auto answer = answers.wait_one();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "done");
}

TEST_F(Dispatch, OnlyTheExactNameMatches) {
  // The near misses differ in case, separator, length or a leading space; "get_projec" and
  // "get_projectt" would expose a prefix match in either direction.
  for (const char* name : {"Get_project", "get-project", "get_projec", "get_projectt", "",
                           " get_project", "get_project_tasks"}) {
    Answers answers;
    EXPECT_FALSE(handler_(call(name, answers))) << name;
    // Released unanswered: whatever the page gets comes from the framework, not a command.
    if (answers.count() > 0) {
      EXPECT_FALSE(answers.wait_one().ok);
      EXPECT_EQ(answers.wait_one().value, platform::not_found_text(name)) << name;
    }
  }
}

TEST_F(Dispatch, ParameterFailuresAreTheAnswerAndTheBodyDoesNotRun) {
  Answers wrong_type;
  ASSERT_TRUE(handler_(call("get_feedback_context", wrong_type, {{"projectId", 42}})));
  const std::string text = wrong_type.wait_one().value.get<std::string>();
  // A result of 0 from rfind with position 0 means the text starts with that prefix.
  EXPECT_EQ(text.rfind("invalid args", 0), 0u) << text;
  EXPECT_NE(text.find("projectId"), std::string::npos) << text;

  Answers missing;
  ASSERT_TRUE(handler_(call("get_feedback_context", missing)));
  EXPECT_FALSE(missing.wait_one().ok);
  EXPECT_NE(missing.wait_one().value.get<std::string>().find("projectId"), std::string::npos);

  Answers unregistered;
  ASSERT_TRUE(handler_(call("get_home_overview", unregistered)));
  EXPECT_FALSE(unregistered.wait_one().ok);
  EXPECT_EQ(unregistered.wait_one().value,
            platform::state_not_registered_text(platform::detail::type_name(typeid(Counter)),
                                                "counter", "get_home_overview"));
}

TEST_F(Dispatch, AThrowingBodyStillAnswersOnce) {
  Answers answers;
  ASSERT_TRUE(handler_(call("archive_project", answers)));
  // An exception that escaped without a reply would leave this waiting for ever.
  auto answer = answers.wait_one();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "The command stopped unexpectedly.");
}

}  // namespace
}  // namespace caldermoss::app_commands
