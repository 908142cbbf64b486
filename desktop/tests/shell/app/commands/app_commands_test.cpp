/*
 * Drives the command handler with invoke messages and checks the reply each one gets. The test's
 * own bodies are bound under command names in kTable, the fixture builds an app and a handler over
 * that table, and call() makes an invoke whose resolver reports to an Answers, where the tests
 * read it. Bodies that must be held back wait on the latch behind g_release, which a test sets
 * before it dispatches and counts down afterwards. The last test leaves the fixture aside and
 * checks the application's own command table.
 */
#include "shell/app/commands/app_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "test_support/process_limit.hpp"

namespace caldermoss::app_commands {
namespace {

using command_binding::bind;
using command_binding::bind_synchronous;
using command_binding::Call;
using nlohmann::json;
using namespace std::chrono_literals;

// How long wait_one waits before it reports a missing answer. Only a failing test spends it in
// full, so it can be generous without slowing the others.
constexpr auto kAnswerLimit = 10s;

// A service held by the app rather than sent by the page. count takes it by const reference, and
// its entry in kTable lists only the label argument.
struct Counter {
  int value = 0;
};

}  // namespace
}  // namespace caldermoss::app_commands

namespace caldermoss::command_binding {
// Gives the Counter parameter the name that the refusal uses when no such service is registered.
// The specialization must be seen before kTable binds count, and it has to stand in the primary
// template's namespace, which is why the test's namespaces are closed and opened again around it.
template <>
struct service_parameter<app_commands::Counter> {
  static constexpr std::string_view name = "counter";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::app_commands {
namespace {

// The latch that wait_then_answer and take_ticket block on. It points at a local of the running
// test, so a test sets it before dispatching either command, and collects their answers before
// that local goes out of scope.
std::latch* g_release = nullptr;

// The order in which Ticket parameters were taken, and on which thread.
std::mutex g_tickets_mutex;
// Guarded by g_tickets_mutex, as is the thread id below. It outlives a single test, so a test that
// compares it clears it first.
std::vector<std::string> g_tickets;
// Overwritten by each ticket, so it holds the thread of the latest one only.
std::thread::id g_ticket_thread;

// A parameter that records when it is taken, as a queue's place would be.
struct Ticket {
  std::string label;
  // Makes the parameter from the whole call and the parameter's name, where Range below sees just
  // the JSON value of its argument. An error returned here is the text of the refusal.
  static std::expected<Ticket, std::string> from_call(const Call& call, std::string_view name) {
    // A label that is missing or not a string leaves here, before anything is recorded, so a
    // refused call takes no place in g_tickets.
    CALDERMOSS_TRY(label, platform::arg_string(call.invoke(), name));
    // Held to the end of the function, so the label and the thread id change together for a reader
    // that takes the same mutex.
    std::lock_guard lock(g_tickets_mutex);
    g_tickets.push_back(label);
    g_ticket_thread = std::this_thread::get_id();
    return Ticket{label};
  }
};

// An argument type with its own JSON form, a two-element array: [1, 9] becomes from 1 and to 9.
struct Range {
  int from = 0;
  int to = 0;
  static std::expected<Range, std::string> from_json_arg(const caldermoss::json::Value& value) {
    // The array test comes first because the size and index tests mean what they should only for
    // an array. [1] fails on its size and [1, "a"] on its second element. The two numbers are not
    // compared, so [9, 1] is accepted.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_integer() ||
        !value[1].is_number_integer())
      return std::unexpected("expected [from, to]");
    return Range{value[0].get<int>(), value[1].get<int>()};
  }
};

// Bound twice in kTable, as the asynchronous get_project and the synchronous get_feedback_context,
// so that the same body can be seen to answer both ways.
json echo_project(std::string project_id) {
  return json{{"projectId", project_id}};
}

// Blocks its thread until the test counts the latch down. It has to be bound asynchronously: run
// inside the handler, it would keep the test from ever reaching the count_down it waits for.
json wait_then_answer() {
  g_release->wait();
  return json("done");
}

// The sum is right only if both the service and the argument arrived: the fixture's Counter of 40
// and the label "ab" give 40 + 2 = 42.
int count(const Counter& counter, std::string label) {
  return counter.value + static_cast<int>(label.size());
}

// The error side of the result becomes a failed answer carrying this text unchanged, without the
// "invalid args" wording that parameter failures get.
std::expected<json, std::string> user_error() {
  return std::unexpected("Something went wrong.");
}

// Leaves by exception instead of returning an error, which the dispatcher has to turn into an
// answer by itself.
json throws() {
  throw std::runtime_error("boom");
}

// The ticket is made before this body is entered, so it is already in g_tickets while the body
// waits here. Returning the label lets the test match each answer to its call.
std::string take_ticket(Ticket ticket) {
  g_release->wait();
  return ticket.label;
}

// The values as the body received them.
json typed(std::uint16_t small, std::int64_t big, bool flag, std::optional<std::string> note,
           secret::SecretString secret, Range range, std::optional<std::uint32_t> limit,
           std::vector<std::string> tags, std::optional<std::vector<std::string>> ids) {
  // Empty optionals are written as null, so a limit of 0 stays distinct from no limit. The secret
  // is revealed to let the test compare its exact text.
  return json{{"small", small},
              {"big", big},
              {"flag", flag},
              {"note", note ? json(*note) : json(nullptr)},
              {"secret", secret.reveal()},
              {"range", {range.from, range.to}},
              {"limit", limit ? json(*limit) : json(nullptr)},
              {"tags", tags},
              {"ids", ids ? json(*ids) : json(nullptr)}};
}

enum class Shade : std::uint8_t { light, dark };
// One name for each enumerator, in the order they are declared, with the last enumerator as the
// template argument. A new shade needs both its name here and a new last value.
inline constexpr auto kShadeNames = named_enum::name_table<Shade::dark>({"light", "dark"});
// The argument's value is not used; its type alone picks this overload, so the parameter has no
// name.
constexpr const auto& enum_names(Shade) {
  return kShadeNames;
}

// Takes one required and one optional enumeration, so the cases can tell a refused name from an
// absent one.
json shades(Shade shade, std::optional<Shade> other) {
  return json{{"shade", named_enum::to_string(shade)},
              {"other", other ? json(named_enum::to_string(*other)) : json(nullptr)}};
}

json values(caldermoss::json::Value given, std::optional<caldermoss::json::Value> maybe) {
  // The given value is dumped and parsed again to become the test's own json type. The optional
  // one stays as its dumped text, so the string x comes back with its quotes, as "\"x\"", while an
  // empty optional comes back as null.
  return json{{"given", json::parse(given.dump())},
              {"maybe", maybe ? json(maybe->dump()) : json()}};
}

// The calling window, and whether the runtime asked the body to stop.
json caller(platform::Window window, std::stop_token stop) {
  // Neither parameter is listed in kTable, since neither is an argument sent by the page.
  return json{{"window", window.label()}, {"stopRequested", stop.stop_requested()}};
}

// Names come from the command list; the bodies are the test's own.
constexpr std::array kTable{
    bind<&echo_project>("get_project", {"projectId"}),
    bind<&wait_then_answer>("get_cost_report"),
    bind_synchronous<&echo_project>("get_feedback_context", {"projectId"}),
    bind_synchronous<&count>("get_home_overview", {"label"}),
    bind_synchronous<&user_error>("list_projects"),
    bind<&throws>("archive_project"),
    bind<&take_ticket>("get_task_changes", {"label"}),
    bind<&caller>("get_task_worktree"),
    bind_synchronous<&shades>("get_theme_preferences", {"shade", "other"}),
    bind_synchronous<&values>("get_user_profile", {"given", "maybe"}),
    bind_synchronous<&typed>("get_project_tasks", {"small", "big", "flag", "note", "secret",
                                                   "range", "limit", "tags", "ids"}),
};

// One reply as the resolver delivered it. With ok set, value is the command's result; otherwise it
// is the text of the refusal.
struct Answer {
  bool ok;
  json value;
};

// Collects the replies made through reply_fn. An asynchronous command may reply from another
// thread while the test reads, so the vector is touched only under the mutex. Replies are appended
// rather than overwritten, which lets count() tell one from several.
class Answers {
 public:
  // The returned function keeps a pointer to this object, so an Answers must stay where it is, and
  // stay alive, until its call has been answered.
  platform::ReplyFn reply_fn() {
    return [this](bool ok, const json& value) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, value});
      // Notified while the lock is held. A waiting test cannot return from wait_one and destroy
      // this object until the lock is released, and by then notify_all is done with the condition
      // variable.
      cv_.notify_all();
    };
  }
  // The first answer; a failed expectation, not a hang, when none comes in time.
  Answer wait_one() {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that came before the wait began, when no further notification
    // would follow, and wakeups without an answer.
    if (!cv_.wait_for(lock, kAnswerLimit, [this] { return !answers_.empty(); })) {
      ADD_FAILURE() << "no answer in time";
      return {false, json("no answer")};
    }
    // Copied and left in place, so a test may call wait_one again for the same answer, once for ok
    // and once for value.
    return answers_.front();
  }
  // Does not wait. It tells what has arrived by now, which is how a test sees whether a reply came
  // before the handler returned; zero does not mean that none will come.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// Gives each test a fresh app, runtime and handler over kTable. A derived fixture can leave the
// Counter out by clearing with_counter_ in its constructor.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = generated_context::create_context();
    ASSERT_TRUE(context.has_value());
    platform::Builder builder;
    // The link is taken while there is still a builder to install it in, and the handler made at
    // the end of SetUp is given this same link. Services too have to be registered before build.
    link_ = app_link::install(builder);
    // Read once, here. Changing the flag after SetUp has no effect on the app already built.
    if (with_counter_)
      builder.manage(std::make_shared<Counter>(Counter{40}));
    auto app = builder.build(std::move(*context));
    ASSERT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
    handler_ = handler(runtime_, link_, kTable);
  }
  // Runs while the link, the app and the handler still exist, because members are destroyed only
  // after TearDown.
  void TearDown() override { runtime_->shutdown(); }

  // Builds an invoke as if the page in the window "main" had sent it. The name goes to both the
  // message and the resolver. The resolver replies into answers, which must therefore outlive the
  // call. Arguments default to an empty object, for commands that take none.
  platform::Invoke call(std::string name, Answers& answers, json args = json::object()) {
    platform::InvokeMessage message{
        "main", "main", platform::Origin::app(), name, platform::Payload::json(args), {}};
    return platform::Invoke{std::move(message), platform::Resolver(name, answers.reply_fn()), {}};
  }

  // Each call's answer: a success where an object is expected, else the refusal text.
  void expect_answers(const std::string& command, const std::vector<std::pair<json, json>>& cases) {
    for (const auto& [args, expected] : cases) {
      // A new collector for each case, since wait_one returns the first answer it ever got and
      // would otherwise repeat that of the first case.
      Answers answers;
      ASSERT_TRUE(handler_(call(command, answers, args)));
      auto answer = answers.wait_one();
      // The expected value's type decides which outcome is wanted: an object means success and a
      // string means refusal. The helper therefore suits only commands that succeed with an
      // object; a successful string answer would be reported as a mismatch.
      EXPECT_EQ(answer.ok, expected.is_object()) << args.dump();
      EXPECT_EQ(answer.value, expected) << args.dump();
    }
  }

  bool with_counter_ = true;
  // Declared ahead of the link, the app and the handler, so it is destroyed after them.
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<app_link::AppLink> link_;
  std::optional<platform::App> app_;
  platform::CommandHandler handler_;
};

TEST_F(Dispatch, SynchronousCommandsHaveAnsweredWhenTheHandlerReturns) {
  Answers answers;
  ASSERT_TRUE(handler_(call("get_feedback_context", answers, {{"projectId", "p1"}})));
  // Counted before wait_one is called, because wait_one would also accept an answer that came
  // late. One answer at this point means that the handler itself delivered it.
  ASSERT_EQ(answers.count(), 1u);
  EXPECT_TRUE(answers.wait_one().ok);
  EXPECT_EQ(answers.wait_one().value, (json{{"projectId", "p1"}}));

  Answers failed;
  ASSERT_TRUE(handler_(call("list_projects", failed)));
  ASSERT_EQ(failed.count(), 1u);
  EXPECT_FALSE(failed.wait_one().ok);
  EXPECT_EQ(failed.wait_one().value, "Something went wrong.");

  Answers counted;
  ASSERT_TRUE(handler_(call("get_home_overview", counted, {{"label", "ab"}})));
  EXPECT_EQ(counted.wait_one().value, 42);
}

TEST_F(Dispatch, AsynchronousCommandsAnswerWhenTheirTaskEnds) {
  std::latch release(1);
  g_release = &release;
  Answers answers;
  ASSERT_TRUE(handler_(call("get_cost_report", answers)));
  EXPECT_EQ(answers.count(), 0u) << "the handler must not wait for the task";
  // Another call is not held up behind the first.
  Answers second;
  ASSERT_TRUE(handler_(call("get_project", second, {{"projectId", "p2"}})));
  EXPECT_EQ(second.wait_one().value, (json{{"projectId", "p2"}}));
  // Released only after the second call was answered. Released any earlier, the first task might
  // have ended already, and the second answer would no longer show that the two ran side by side.
  release.count_down();
  // Waiting here also keeps the local latch alive until the body has got past its wait on it.
  auto answer = answers.wait_one();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "done");
}

// At the user's process limit, with no worker free, an asynchronous call is answered with why
// it did not run; the synchronous ones run as ever.
TEST_F(Dispatch, AnAsynchronousCallNoThreadCanBeMadeForIsAnsweredWithTheLimit) {
  // A runtime with no worker yet, so that the call needs a thread of its own.
  const auto runtime = std::make_shared<async_runtime::Runtime>();
  // Shares the fixture's link and table, so the runtime is the only difference from handler_.
  const auto at_limit = handler(runtime, link_, kTable);
  // The outcome comes back as text rather than through expectations inside the callback: an empty
  // string is a pass, and anything else says what went wrong.
  const auto report =
      test_support::as_a_user_at_its_process_limit([&](const std::function<void()>& limit) {
        // The limit is put in force only now, after the app, the runtime and the handler have been
        // made without it.
        limit();
        Answers refused;
        if (!at_limit(call("get_project", refused, {{"projectId", "p1"}})))
          return std::string("released unanswered");
        // Counted rather than waited for: with no thread to run on, the refusal has to come from
        // the handler itself before it returns.
        if (refused.count() != 1)
          return std::string("not answered by the time the handler returned");
        const auto answer = refused.wait_one();
        if (answer.ok || answer.value != json("the user's process limit was reached"))
          return "answered " + answer.value.dump();
        // Still under the limit. A synchronous body needs no thread of its own, so this call must
        // be answered in full by the time the handler returns.
        Answers served;
        (void)at_limit(call("get_feedback_context", served, {{"projectId", "p2"}}));
        if (served.count() != 1 || served.wait_one().value != json{{"projectId", "p2"}})
          return std::string("a synchronous call was not served");
        return std::string();
      });
  // Where the limit could not be brought about, the test is skipped with the reason, so that it
  // does not pass without having checked anything.
  if (!report.skipped.empty())
    GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failed, "");
}

TEST_F(Dispatch, OnlyTheExactNameMatches) {
  // Near misses of bound names: another case, another separator, a letter short, a letter over,
  // nothing, a leading space, and a longer name with a suffix. get_projec begins a bound name and
  // get_projectt begins with one, so matching on a prefix in either direction would be caught.
  for (const char* name : {"Get_project", "get-project", "get_projec", "get_projectt", "",
                           " get_project", "get_project_tasks_x"}) {
    Answers answers;
    // False tells the caller that no command of this table took the call.
    EXPECT_FALSE(handler_(call(name, answers))) << name;
    // Released unanswered: whatever the page gets comes from the framework, not a command.
    if (answers.count() > 0) {
      EXPECT_FALSE(answers.wait_one().ok);
      EXPECT_EQ(answers.wait_one().value, platform::not_found_text(name)) << name;
    }
  }
}

TEST_F(Dispatch, ArgumentsReachTheBodyAsTheirTypes) {
  Answers answers;
  // The values sit where a careless conversion would show. 65535 is the largest 16-bit unsigned
  // value, -5 needs a sign, and a limit of 0 must not be read as absent. The spaces around the
  // secret must survive, and null for note and ids must arrive as empty optionals.
  ASSERT_TRUE(handler_(call("get_project_tasks", answers,
                            {{"small", 65535},
                             {"big", -5},
                             {"flag", true},
                             {"note", nullptr},
                             {"secret", "  s3cret "},
                             {"range", {1, 9}},
                             {"limit", 0},
                             {"tags", {"a", "b"}},
                             {"ids", nullptr}})));
  auto answer = answers.wait_one();
  // On failure this prints the refusal, which names the argument that was not accepted.
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, (json{{"small", 65535},
                                {"big", -5},
                                {"flag", true},
                                {"note", nullptr},
                                {"secret", "  s3cret "},
                                {"range", {1, 9}},
                                {"limit", 0},
                                {"tags", {"a", "b"}},
                                {"ids", nullptr}}));
}

TEST_F(Dispatch, TheBodyGetsTheCallingWindowAndAStopToken) {
  Answers answers;
  ASSERT_TRUE(handler_(call("get_task_worktree", answers)));
  EXPECT_EQ(answers.wait_one().value, (json{{"window", "main"}, {"stopRequested", false}}));

  Answers elsewhere;
  auto invoke = call("get_task_worktree", elsewhere);
  // The label is changed after call() has filled in "main", so the message names a window the app
  // does not have. The refusal names the window parameter in the same form as a bad argument,
  // although the page never sends it.
  invoke.message.window_label = "gone";
  ASSERT_TRUE(handler_(std::move(invoke)));
  EXPECT_EQ(elsewhere.wait_one().value,
            "invalid args `window` for command `get_task_worktree`: the call did not come from a "
            "window");
}

TEST_F(Dispatch, ParameterFailuresAreTheFrameworkTextsAndTheBodyDoesNotRun) {
  // Accepted as it stands, so a case that changes one argument can be refused for that argument
  // alone. json::array() is spelled out because empty braces would not make an empty array.
  const json good = {{"small", 1},    {"big", 1},        {"flag", false}, {"note", "n"},
                     {"secret", "s"}, {"range", {1, 2}}, {"limit", 7},    {"tags", json::array()},
                     {"ids", {"x"}}};
  // Works on a copy, so the cases do not affect one another.
  const auto with = [&](const char* key, json value) {
    json args = good;
    args[key] = std::move(value);
    return args;
  };
  // Removes the key altogether, which for a required argument gives a different text from a value
  // of the wrong type.
  const auto without = [&](const char* key) {
    json args = good;
    args.erase(key);
    return args;
  };
  // The texts below go on from this opening backtick, which is why each begins with a bare
  // parameter name.
  const std::string prefix = "invalid args `";
  // The numeric cases lie one step outside their ranges: 65536 and -1 for 16 bits, 4294967296
  // (2^32) and -1 for 32 bits. A null inside ids is refused, although null for the whole of ids
  // counts as absent. In the last case both big and small are wrong, and small is reported because
  // it comes first in the parameter list, whatever order the JSON object has.
  const std::vector<std::pair<json, std::string>> cases = {
      {with("small", 65536),
       "small` for command `get_project_tasks`: expected an integer from 0 to 65535"},
      {with("small", -1),
       "small` for command `get_project_tasks`: expected an integer from 0 to 65535"},
      {with("big", 1.5), "big` for command `get_project_tasks`: expected a signed 64-bit integer"},
      {with("flag", "yes"), "flag` for command `get_project_tasks`: expected a boolean"},
      {with("note", 3), "note` for command `get_project_tasks`: expected a string"},
      {with("secret", 3), "secret` for command `get_project_tasks`: expected a string"},
      {with("range", {1}), "range` for command `get_project_tasks`: expected [from, to]"},
      {without("flag"), "flag` for command `get_project_tasks`: missing required key `flag`"},
      {with("limit", 4294967296),
       "limit` for command `get_project_tasks`: expected an integer from 0 to 4294967295"},
      {with("limit", -1),
       "limit` for command `get_project_tasks`: expected an integer from 0 to 4294967295"},
      {with("tags", {"a", 1}),
       "tags` for command `get_project_tasks`: expected an array of strings"},
      {with("tags", "a"), "tags` for command `get_project_tasks`: expected an array of strings"},
      {without("tags"), "tags` for command `get_project_tasks`: missing required key `tags`"},
      {with("ids", {nullptr}),
       "ids` for command `get_project_tasks`: expected an array of strings"},
      // The first failing argument is the one reported.
      {with("big", "x")
           .patch(json::array({{{"op", "replace"}, {"path", "/small"}, {"value", "x"}}})),
       "small` for command `get_project_tasks`: expected an integer from 0 to 65535"},
  };
  for (const auto& [args, text] : cases) {
    Answers answers;
    ASSERT_TRUE(handler_(call("get_project_tasks", answers, args)));
    auto answer = answers.wait_one();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, prefix + text) << args.dump();
  }
  // Absent optional arguments are no failure.
  Answers absent;
  // Leaves out the three optional parameters, note, limit and ids, and keeps the required ones, so
  // that success here shows their absence alone is accepted.
  json few = without("note");
  few.erase("limit");
  few.erase("ids");
  ASSERT_TRUE(handler_(call("get_project_tasks", absent, few)));
  EXPECT_TRUE(absent.wait_one().ok);

  // An asynchronous command answers a parameter failure without running its body.
  Answers missing;
  // Sent with the default empty object, so the required projectId is missing.
  ASSERT_TRUE(handler_(call("get_project", missing)));
  EXPECT_EQ(missing.wait_one().value,
            "invalid args `projectId` for command `get_project`: missing required key "
            "`projectId`");
}

TEST_F(Dispatch, EnumerationsAreTakenByNameOrAsAUnitObject) {
  // Shared by the refusals of shade. The one for other is written out in full, since it names a
  // different parameter.
  const std::string refused = "invalid args `shade` for command `get_theme_preferences`: ";
  // A shade may be a string, or an object with one key whose value is null. {"dark": 1} is refused
  // for its value, and an object with two keys or none for its size. Names match by exact case, so
  // "Dark" is unknown. For the optional other, absence and null both give an empty value, but an
  // unknown name is still refused rather than taken as absent.
  const std::vector<std::pair<json, json>> cases = {
      {{{"shade", "dark"}}, {{"shade", "dark"}, {"other", nullptr}}},
      {{{"shade", {{"light", nullptr}}}, {"other", {{"dark", nullptr}}}},
       {{"shade", "light"}, {"other", "dark"}}},
      {{{"shade", "light"}, {"other", nullptr}}, {{"shade", "light"}, {"other", nullptr}}},
      {{{"shade", "Dark"}}, refused + "unknown variant `Dark`, expected one of `light`, `dark`"},
      {{{"shade", {{"dim", nullptr}}}},
       refused + "unknown variant `dim`, expected one of `light`, `dark`"},
      {{{"shade", 1}}, refused + "invalid type, expected string or map"},
      {{{"shade", {{"dark", 1}}}}, refused + "invalid type, expected unit variant"},
      {{{"shade", {{"dark", nullptr}, {"light", nullptr}}}},
       refused + "invalid value, expected map with a single key"},
      {{{"shade", json::object()}}, refused + "invalid value, expected map with a single key"},
      {json::object(), refused + "missing required key `shade`"},
      {{{"shade", "dark"}, {"other", "dusk"}},
       "invalid args `other` for command `get_theme_preferences`: unknown variant `dusk`, expected "
       "one of `light`, `dark`"},
  };
  expect_answers("get_theme_preferences", cases);
}

TEST_F(Dispatch, AnyJsonValueIsTakenAsItCameNullIncluded) {
  // For the required given, null is a value like any other and only a missing key is refused. For
  // the optional maybe, a missing key and null come out the same. The nested object shows that
  // structure passes through, and 0 that a falsy value is not mistaken for absence.
  const std::vector<std::pair<json, json>> cases = {
      {{{"given", nullptr}}, {{"given", nullptr}, {"maybe", nullptr}}},
      {{{"given", {{"b", 1}, {"a", {2}}}}, {"maybe", "x"}},
       {{"given", {{"b", 1}, {"a", {2}}}}, {"maybe", "\"x\""}}},
      {{{"given", 0}, {"maybe", nullptr}}, {{"given", 0}, {"maybe", nullptr}}},
      {json::object(),
       "invalid args `given` for command `get_user_profile`: missing required key `given`"},
  };
  expect_answers("get_user_profile", cases);
}

// The same fixture with no Counter registered, so that commands needing it can be seen to fail.
class DispatchWithoutServices : public Dispatch {
 protected:
  // Set in the constructor because the test framework calls SetUp after construction, and SetUp is
  // where the flag is read.
  DispatchWithoutServices() { with_counter_ = false; }
};

TEST_F(DispatchWithoutServices, AMissingServiceNamesItsParameterAfterTheArgumentsAreChecked) {
  // Both parameters of count would fail here. The service comes first in its signature, yet the
  // argument is the one reported, so arguments are checked before services are looked up.
  Answers bad_argument;
  ASSERT_TRUE(handler_(call("get_home_overview", bad_argument, {{"label", 1}})));
  EXPECT_EQ(bad_argument.wait_one().value,
            "invalid args `label` for command `get_home_overview`: expected a string");

  // With a sound label, the missing service is all that is left to refuse.
  Answers unregistered;
  ASSERT_TRUE(handler_(call("get_home_overview", unregistered, {{"label", "a"}})));
  EXPECT_FALSE(unregistered.wait_one().ok);
  // The type's name is asked for rather than spelled out, so the test does not depend on how it is
  // written. "counter" is the name given by the service_parameter specialization.
  EXPECT_EQ(unregistered.wait_one().value,
            platform::state_not_registered_text(platform::detail::type_name(typeid(Counter)),
                                                "counter", "get_home_overview"));
}

TEST_F(Dispatch, ParametersAreTakenWhenTheCallIsDispatched) {
  {
    std::lock_guard lock(g_tickets_mutex);
    // Tickets from an earlier test in the same process would break the comparison with sent.
    g_tickets.clear();
  }
  std::latch release(1);
  g_release = &release;
  // Built at its full size and never grown: each reply function points at its own element, and an
  // Answers holds a mutex, so it cannot be moved.
  std::vector<Answers> answers(20);
  std::vector<std::string> sent;
  // Sends the labels t0 to t19. No body can finish yet, so each handler call must return without
  // waiting for the one it started.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    sent.push_back("t" + std::to_string(i));
    ASSERT_TRUE(handler_(call("get_task_changes", answers[i], {{"label", sent.back()}})));
  }
  {
    // Every place is taken, in order and on this thread, while every body still waits.
    std::lock_guard lock(g_tickets_mutex);
    EXPECT_EQ(g_tickets, sent);
    EXPECT_EQ(g_ticket_thread, std::this_thread::get_id());
  }
  // One count_down opens the latch for the bodies already waiting and for those that have yet to
  // start.
  release.count_down();
  // Each answer must carry the label of its own call. Collecting them all also keeps the latch
  // alive until the last body has finished with it.
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i].wait_one().value, sent[i]);
}

TEST_F(Dispatch, AThrowingBodyStillAnswersOnce) {
  Answers answers;
  ASSERT_TRUE(handler_(call("archive_project", answers)));
  auto answer = answers.wait_one();
  EXPECT_FALSE(answer.ok);
  // A fixed text: the exception's own "boom" does not reach the page.
  EXPECT_EQ(answer.value, "The command stopped unexpectedly.");
}

// Works on the real table from commands(), so it needs neither an app nor a runtime.
TEST(CommandTable, EveryFeatureCommandIsBoundOnceAndSorted) {
  std::vector<std::string_view> names;
  for (const auto& binding : commands())
    names.push_back(binding.name.value);
  // Looks for a neighbouring pair whose left name is greater than or equal to the right one.
  // Finding none means that the names rise strictly, which rules out duplicates and disorder in a
  // single pass: equal neighbours would be caught by the equal part, swapped ones by the greater
  // part.
  EXPECT_TRUE(std::ranges::adjacent_find(names, std::ranges::greater_equal{}) == names.end())
      << "a command is bound twice or the table is out of order";
  // The whole list is compared, so adding, removing or renaming a command needs the same change
  // here, in its sorted place. The order is by character code, with the underscore before the
  // small letters: get_project_task_workspace_snapshot comes before get_project_tasks.
  EXPECT_EQ(
      names,
      (std::vector<std::string_view>{
          "acknowledge_removal", "acknowledge_ui_navigation", "add_user_project_note",
          "append_live_voice_events", "archive_project", "attach_pm_chat_project_resource",
          "authorize_mcp_connection", "begin_app_update_preparation", "cancel_app_update",
          "cancel_app_update_preparation", "cancel_assistant_execution_request",
          "cancel_external_agent_provider_run", "cancel_file_processor_run",
          "cancel_human_input_form", "cancel_phone_test_app", "cancel_pm_chat_turn",
          "cancel_project_creation_request", "cancel_project_office_preview", "cancel_project_task",
          "cancel_provider_install", "cancel_resource_office_preview", "cancel_runtime_setup",
          "cancel_secret_capture_request", "capture_product_diagnostic", "check_app_update",
          "choose_forvale_workspace_root", "classify_project_delivery", "cleanup_task_worktree",
          "clear_active_project_context", "close_html_preview", "close_live_voice_backend",
          "close_preference_preview", "close_realtime_voice_research", "complete_task_worktree",
          "complete_workspace_checkpoint", "confirm_app_update_preparation",
          "confirm_assistant_execution_request", "continue_project_creation_request",
          "convert_project_office_preview", "convert_resource_office_preview",
          "create_github_repository", "create_live_voice_session", "create_project",
          "create_project_task", "create_realtime_voice_session", "create_task_worktree",
          "create_workspace_checkpoint", "delegate_live_voice_work", "delete_gemini_api_key",
          "delete_project", "delete_project_note", "delete_project_plan_stage",
          "delete_project_preview_spec", "delete_project_secret", "delete_project_task",
          "delete_provider_api_key", "delete_resource_file", "discard_task_worktree",
          "disconnect_github_project", "discover_preference_sources", "download_app_update",
          "enqueue_task_run", "export_cost_report", "export_project_deliveries",
          "get_active_project_context", "get_activity_timeline", "get_agent_activity_session",
          "get_agent_bundle_migration_audit", "get_agent_instruction_bundle_status",
          "get_agent_prompt_renderer_status", "get_agent_run_context_materializer_status",
          "get_agent_runtime_settings", "get_app_update_policy", "get_app_update_preparation",
          "get_app_update_release_notes", "get_app_update_status", "get_browser_qa_screenshot",
          "get_claude_code_update_status", "get_codex_cli_update_status", "get_cost_report",
          "get_design_reference", "get_execution_settings", "get_external_agent_provider_status",
          "get_external_agent_run_record", "get_feedback_context", "get_file_processor_run_record",
          "get_file_processor_status", "get_file_tool_status",
          "get_forvale_notification_permission", "get_forvale_workspace_root",
          "get_gemini_key_status", "get_github_auth_session", "get_github_auth_status",
          "get_github_project_status", "get_github_task_publication", "get_home_overview",
          "get_human_input_form", "get_image_generation_settings", "get_latest_agent_activity",
          "get_latest_agent_activity_batch", "get_local_storage_status", "get_managed_preview_font",
          "get_media_environment", "get_media_generation_settings", "get_mobile_qa_screenshot",
          "get_native_preview", "get_notification_preferences", "get_notification_target",
          "get_onboarding_preferences", "get_onboarding_system_check", "get_personalization",
          "get_pm_chat_attachment_preview", "get_pm_chat_preferences",
          "get_pm_chat_prompt_diagnostics", "get_pm_chat_status", "get_pm_chat_thread",
          "get_product_diagnostics_context", "get_product_operations_preferences", "get_project",
          "get_project_delivery_settings", "get_project_environment_requirements",
          "get_project_execution_graph", "get_project_execution_plan_run", "get_project_guidelines",
          "get_project_import_environment", "get_project_import_workflow",
          "get_project_import_workflow_files", "get_project_preview",
          "get_project_provider_recovery", "get_project_task",
          "get_project_task_workspace_snapshot", "get_project_tasks",
          "get_project_workspace_git_readiness", "get_provider_availability",
          "get_provider_execution_profiles", "get_provider_install_run",
          "get_provider_install_status", "get_provider_key_status", "get_provider_readiness",
          "get_provider_sign_in_status", "get_removal_target", "get_resource_file_preview",
          "get_resource_processing_status", "get_resource_processor_preferences",
          "get_resource_thumbnail", "get_runtime_setup_status", "get_secret_capture_request",
          "get_sidecar_health", "get_task_activity_image", "get_task_artifact_image",
          "get_task_changes", "get_task_execution_capacity", "get_task_provider_recovery",
          "get_task_worktree", "get_task_worktree_for_run", "get_terminal_status",
          "get_theme_preferences", "get_user_profile", "get_voice_preferences",
          "get_workspace_checkpoint", "get_workspace_checkpoint_for_run",
          "inspect_project_import_environment", "install_app_update",
          "invoke_realtime_voice_tool_call", "keep_github_project_local",
          "launch_external_agent_provider_run", "launch_file_processor_run",
          "launch_provider_install", "launch_reviewed_provider_task",
          "list_assistant_execution_requests", "list_forvale_notifications",
          "list_hitl_pending_actions", "list_media_generations", "list_pending_github_projects",
          "list_pm_chat_attachments", "list_pm_chat_threads", "list_project_creation_requests",
          "list_project_deliveries", "list_project_delivery_recovery_candidates",
          "list_project_files", "list_project_imports", "list_project_note_revisions",
          "list_project_notes", "list_project_previews", "list_project_secrets",
          "list_project_task_runs", "list_project_task_worktrees", "list_projects",
          "list_removal_receipts", "list_task_results", "manage_local_speech",
          "manage_mcp_connections", "manage_pm_chat_command_access", "manage_pm_chat_message_queue",
          "mark_forvale_notifications_read", "mcp_connection_credential_status",
          "mcp_connection_pick_executable", "mcp_connection_remove_credential",
          "mcp_connection_save_credential", "merge_task_worktree", "mount_html_preview",
          "open_api_key_page", "open_discovered_download", "open_form_review_file",
          "open_github_auth_page", "open_github_repository", "open_github_task_pull_request",
          "open_help_destination", "open_html_preview", "open_human_input_reference",
          "open_mcp_catalog_documentation", "open_media_playback", "open_phone_test_app_build_page",
          "open_pm_chat_attachment", "open_pm_chat_attachment_playback", "open_pm_chat_link",
          "open_project_delivery", "open_project_file", "open_project_file_playback",
          "open_project_note_link", "open_project_preview_url", "open_project_workspace",
          "open_provider_install_docs", "open_provider_sign_in_docs", "open_resource_file",
          "open_resource_html_preview", "open_resource_link", "open_secret_provider_settings",
          "open_system_dependency_docs", "open_task_change_playback", "open_together_api_key_page",
          "park_task_worktree", "pause_project_execution_plan_run",
          "pause_project_execution_plan_task", "prepare_phone_test_app",
          "prepare_project_import_operation", "preview_form_testing_file",
          "preview_preference_source", "process_resource_file", "push_github_project",
          "read_project_file", "read_resource_html_preview", "read_task_change_file",
          "recheck_project_workspace", "reconcile_project_import_environment",
          "record_product_activity", "record_realtime_voice_screen_context_event",
          "record_realtime_voice_tool_call_turn", "record_realtime_voice_transcript_turn",
          "record_realtime_voice_usage", "recover_project_deliveries", "recover_task_provider",
          "refresh_image_generation_readiness", "refresh_media_generation_readiness",
          "refresh_project_preview", "refresh_provider_availability",
          "refresh_provider_model_catalogs", "refresh_task_worktree", "remove_pm_chat_attachment",
          "remove_voice_memory_proposal", "reopen_hitl_request", "repair_agent_skill_dependency",
          "repair_mcp_connection_cleanup", "repair_runtime_setup",
          // Maintenance requests.
          "request_app_maintenance", "request_forvale_notification_permission",
          "request_project_import", "request_project_import_environment", "reset_html_preview",
          "resize_html_preview", "resize_provider_sign_in_session", "resize_terminal_session",
          "resolve_project_creation_request", "resolve_project_import_conversation",
          "restart_current_app_after_update_preparation", "restore_project",
          "resume_project_execution_plan_run", "resume_project_execution_plan_task",
          "resume_project_import_environment", "resume_task_completion",
          "retry_github_task_publication", "retry_hitl_resume",
          "retry_pm_chat_attachment_preparation", "retry_project_delivery",
          "retry_resource_processing", "retry_resource_publication", "retry_runtime_setup",
          "retry_sidecar_startup", "reveal_form_testing_file", "reveal_pm_chat_attachment",
          "reveal_project_delivery", "reveal_published_resource_file", "reveal_removal_files",
          "reveal_resource_file", "reveal_task_worktree", "review_project_execution_plan_additions",
          "review_project_version", "revoke_media_playback",
          "run_agent_run_context_materializer_smoke_check", "run_file_metadata_tool_smoke_check",
          "run_file_processor_smoke_check", "run_local_storage_smoke_check",
          "save_agent_runtime_settings", "save_app_update_preferences", "save_execution_settings",
          "save_gemini_api_key", "save_image_generation_settings", "save_media_generation_settings",
          "save_notification_preferences", "save_onboarding_preferences", "save_personalization",
          "save_pm_chat_preferences", "save_product_operations_preferences",
          "save_project_delivery_settings", "save_project_guidelines",
          "save_project_import_environment", "save_project_import_environment_review",
          "save_project_secret", "save_project_version", "save_provider_api_key",
          "save_resource_processor_preferences", "save_theme_preferences", "save_user_profile",
          "save_voice_memory_proposal", "save_voice_preferences", "search_project_files",
          "search_workspace", "select_preference_file", "select_provider_installation",
          "send_pm_chat_claude_turn", "send_pm_chat_codex_turn", "send_pm_chat_preview_turn",
          "send_test_notification", "set_active_project", "set_pm_chat_thread_project",
          "set_project_note_archived", "set_project_note_pinned", "settle_removal",
          "share_pm_chat_attachments", "show_project_import_environment_value",
          "show_project_secret_value", "sign_out_provider_account", "start_github_auth",
          "start_live_voice_backend", "start_native_preview", "start_phone_signing_setup",
          "start_pm_chat_thread", "start_project_execution_plan_run", "start_project_preview",
          "start_project_preview_stack", "start_provider_sign_in_session", "start_terminal_session",
          "stop_github_auth", "stop_native_preview", "stop_project_execution_plan_run",
          "stop_project_preview", "stop_project_preview_stack", "stop_provider_sign_in_session",
          "stop_terminal_session", "submit_human_input_form", "submit_secret_capture_request",
          "suspend_project_import_environment_request", "test_gemini_api_key",
          "test_mcp_connection", "test_provider_api_key", "undo_learned_preference",
          "unmount_html_preview", "update_claude_code", "update_codex_cli",
          "update_live_voice_screen_context", "update_phone_signing_setup", "update_project",
          "update_project_import_workflow", "update_project_note", "update_project_task",
          "update_project_task_dependencies", "upload_pm_chat_attachment", "upload_resource_file",
          "upsert_project_preview", "use_default_forvale_workspace_root",
          "write_provider_sign_in_input", "write_terminal_input",
          // environment imports
      }));
  // find returns a pointer that is null when the name is not in the table, so it is asserted
  // before it is followed.
  const auto* prepare = find(commands(), "prepare_project_import_operation");
  ASSERT_NE(prepare, nullptr);
  // The list of names would not show a command changing from synchronous to asynchronous, so the
  // shape of this one is checked separately.
  EXPECT_EQ(prepare->shape, command_binding::Shape::synchronous);
}

}  // namespace
}  // namespace caldermoss::app_commands
