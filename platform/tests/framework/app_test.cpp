/*
 * Builds applications with Builder and watches them from outside: what a command answers, in which
 * order the loop hands on events, and what windows, menus, schemes and plugins do when a step is
 * made to fail. Hooks are registered on a Builder, build turns it into an App or an error, and run
 * delivers what is waiting until an exit is accepted. An App is a handle, so lambdas capture
 * copies of it that act on the same application. Signal dispositions, environment variables and
 * stderr belong to the whole process, so a test that changes the environment also puts it back.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "framework/termination_signals.hpp"
#include "test_support.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::platform {
namespace {

using nlohmann::json;

// Managed state with a value, so that a test can tell the instance registered first (1) from a
// refused second one (2).
struct Counter {
  int value = 0;
};
// A type of its own for looking up state that nobody has registered yet.
struct Other {};

// One answer to an invoke: ok tells a resolve from a reject, and value holds the result or the
// error text.
struct Reply {
  bool ok = false;
  json value;
};

// Invokes from window main with app content and waits for the one answer.
Reply call(const App& app, std::string cmd, json args = json::object(), std::string window = "main",
           Origin origin = Origin::app()) {
  // Shared between this function and the callback, because an answer may still come after the wait
  // below has given up and needs a promise to go to.
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  InvokeMessage m{window, window, origin, std::move(cmd), Payload::json(args), {}};
  // A promise takes one value and throws on a second, so this helper relies on each invoke being
  // answered once.
  app.invoke(std::move(m), [p](bool ok, const json& v) { p->set_value({ok, v}); });
  // A command that is not answered becomes a failed Reply after ten seconds instead of hanging the
  // test.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {false, json("no answer in time")};
  return f.get();
}

// State is keyed by its type. On a Builder, manage returns the Builder for chaining, so a second
// value of one type shows only as a failed build; on a built App, manage returns false and the
// first value stays.
TEST(PlatformManagedState, BuilderTwiceFailsRunTimeKeepsFirst) {
  Builder twice;
  twice.manage(std::make_shared<Counter>()).manage(std::make_shared<Counter>());
  auto failed = twice.build(testing::make_context());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Counter"), std::string::npos);

  Builder b;
  b.manage(std::make_shared<Counter>(Counter{1}));
  auto app = b.build(testing::make_context());
  ASSERT_TRUE(app);
  EXPECT_EQ((*app->state<Counter>())->value, 1);
  EXPECT_FALSE(app->manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ((*app->state<Counter>())->value, 1);

  auto missing = app->state<Other>();
  ASSERT_FALSE(missing);
  // The text spells out the type with its namespaces, so moving Other elsewhere changes what is
  // expected here.
  EXPECT_EQ(missing.error(),
            state_not_registered_text("caldermoss::platform::(anonymous namespace)::Other"));
  EXPECT_TRUE(app->manage(std::make_shared<Other>()));
  EXPECT_TRUE(app->state<Other>());
}

// A resolver passes on its first answer and ignores later ones, and one destroyed without an
// answer reports the command as not found. The three blocks therefore give three replies in all.
TEST(PlatformResolver, AnswersOnceAndDroppedMeansNotFound) {
  std::vector<Reply> got;
  auto record = [&](bool ok, const json& v) { got.push_back({ok, v}); };
  {
    Resolver r("ping", record);
    r.resolve(json("pong"));
    r.reject("late");
    r.resolve(json(2));
    EXPECT_TRUE(r.answered());
  }
  { Resolver dropped("lost_command", record); }
  {
    Resolver moved_from("moved", record);
    // The move hands over the duty to answer. If moved_from kept it, its destruction would add a
    // fourth reply saying that the command was not found.
    Resolver keeper = std::move(moved_from);
    keeper.resolve(json(1));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].value, "pong");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].value, "Command lost_command not found");
  EXPECT_EQ(got[2].value, 1);
}

// Follows an invoke through the access check to the handler or a framework operation and back to
// one answer. The counter shows which calls got as far as the handler.
TEST(PlatformCommandPath, AccessCheckHandlerAndFrameworkOperations) {
  std::atomic<int> handled{0};
  Builder b;
  b.invoke_handler([&](Invoke call) {
    ++handled;
    if (call.message.command == "ping") {
      // The grants that let a call through travel with it, and ping has one.
      EXPECT_EQ(call.acl.size(), 1u);
      auto id = arg_string(call, "projectId");
      if (!id) {
        call.resolver.reject(id.error());
      } else {
        // Answered later from another thread.
        std::thread([r = std::move(call.resolver), v = *id]() mutable {
          r.resolve(json(v));
        }).join();
      }
      // True claims the command, whenever its answer comes. False leaves the resolver unanswered,
      // and its destruction tells the caller that the command was not found, as get_project shows
      // below.
      return true;
    }
    return false;  // get_project is granted but has no command
  });
  auto app = *b.build(testing::make_context());

  auto ok = call(app, "ping", {{"projectId", "p1"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, "p1");
  EXPECT_EQ(call(app, "ping").value,
            "invalid args `projectId` for command `ping`: missing required key `projectId`");
  EXPECT_EQ(call(app, "ping", {{"projectId", 3}}).value,
            "invalid args `projectId` for command `ping`: expected a string");
  EXPECT_EQ(call(app, "get_project").value, "Command get_project not found");

  // Four calls have reached the handler by now: three of ping and one of get_project. The six that
  // follow are refused for their name, window or origin and must leave the count at four.
  int before = handled;
  for (const char* name : {"Ping", "pin", "pingg", ""}) {
    EXPECT_EQ(call(app, name).value, not_allowed_text(name));
  }
  EXPECT_EQ(call(app, "ping", {{"projectId", "x"}}, "preview").value,
            "Command ping not allowed by ACL");
  EXPECT_EQ(
      call(app, "ping", {{"projectId", "x"}}, "main", Origin::remote("https://x.test/")).value,
      "Command ping not allowed by ACL");
  EXPECT_EQ(handled, before);  // refusals never reach the handler

  EXPECT_EQ(call(app, std::string(kAppVersionKey)).value, "0.9.0");
  EXPECT_EQ(call(app, std::string(kWindowTitleKey)).value, "Caldermoss");
  // The reply carries the listener's id, which unlisten needs together with the name of the same
  // event.
  auto id = call(app, std::string(kEventListenKey), {{"event", "caldermoss://sidecar-status"}});
  ASSERT_TRUE(id.ok);
  EXPECT_EQ(app.get_webview_window("main")->listened_events(),
            std::vector<std::string>{"caldermoss://sidecar-status"});
  EXPECT_TRUE(call(app, std::string(kEventUnlistenKey),
                   {{"event", "caldermoss://sidecar-status"}, {"eventId", id.value}})
                  .ok);
  EXPECT_TRUE(app.get_webview_window("main")->listened_events().empty());
  // This call passes the access check and fails on its argument, unlike the emit below, which has
  // no grant and is refused whatever its arguments are.
  auto dir = call(app, std::string(kPathResolveDirectoryKey), {{"directory", "nope"}});
  EXPECT_FALSE(dir.ok);
  EXPECT_EQ(call(app, "plugin:event|emit", {{"event", "x"}}).value,
            "Command plugin:event|emit not allowed by ACL");
}

// Framework operations check their own arguments, and each error names the argument and the
// command. A refused call still gives an ordinary answer, so the page is not left waiting.
TEST(PlatformCommandPath, FrameworkOperationArgumentErrors) {
  auto app = *Builder().build(testing::make_context());
  const std::string dir(kPathResolveDirectoryKey), listen(kEventListenKey),
      unlisten(kEventUnlistenKey);
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  // A missing, null or non-string directory gives one text, and a string that names no directory
  // another. Names are case-sensitive, so AppData is unknown although appData exists. The array
  // row holds a good name but no key to find it by.
  const Case cases[] = {
      {dir, json::object(),
       "invalid args `directory` for command `plugin:path|resolve_directory`: expected the name "
       "of a base directory"},
      {dir,
       {{"directory", nullptr}},
       "invalid args `directory` for command `plugin:path|resolve_directory`: expected the name "
       "of a base directory"},
      {dir,
       {{"directory", 3}},
       "invalid args `directory` for command `plugin:path|resolve_directory`: expected the name "
       "of a base directory"},
      {dir,
       {{"directory", "AppData"}},
       "invalid args `directory` for command `plugin:path|resolve_directory`: unknown base "
       "directory"},
      {dir, json::array({"appData"}),
       "invalid args `directory` for command `plugin:path|resolve_directory`: expected the name "
       "of a base directory"},
      {listen, json::object(),
       "invalid args `event` for command `plugin:event|listen`: expected an event name"},
      {listen,
       {{"event", "bad name"}},
       "invalid args `event` for command `plugin:event|listen`: expected an event name"},
      {unlisten,
       {{"event", "x"}},
       "invalid args `eventId` for command `plugin:event|unlisten`: expected a listener id"},
      {unlisten,
       {{"event", "x"}, {"eventId", -1}},
       "invalid args `eventId` for command `plugin:event|unlisten`: expected a listener id"},
      {unlisten,
       {{"eventId", 1}},
       "invalid args `event` for command `plugin:event|unlisten`: expected an event name"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value, c.error) << c.args.dump();
  }
  auto resolved = call(app, dir, {{"directory", "home"}});
  ASSERT_TRUE(resolved.ok) << resolved.value;
  EXPECT_FALSE(resolved.value.get<std::string>().empty());

  // A stale id of another event removes nothing.
  auto id = call(app, listen, {{"event", "a"}});
  ASSERT_TRUE(id.ok);
  // Removing nothing still answers ok; only the list of events shows that the listener for a is in
  // place.
  EXPECT_TRUE(call(app, unlisten, {{"event", "b"}, {"eventId", id.value}}).ok);
  EXPECT_EQ(app.get_webview_window("main")->listened_events(), std::vector<std::string>{"a"});
}

TEST(PlatformCommandPath, RawPayloadIsNotArguments) {
  Builder b;
  std::string text;
  b.invoke_handler([&](Invoke call) {
    EXPECT_TRUE(call.message.payload.is_raw());
    // A raw body has no keys to look up, so asking for an argument gives an error even though the
    // command itself passed the access check.
    text = arg_json(call, "x").error();
    return false;
  });
  auto app = *b.build(testing::make_context());
  InvokeMessage m{"main", "main", Origin::app(), "ping", Payload::raw({1, 2}), {}};
  app.invoke(std::move(m), [](bool, const json&) {});
  EXPECT_TRUE(text.starts_with("invalid args `x` for command `ping`:")) << text;
}

// An exit asked for during the set-up does not cut the start short: ready is delivered first and
// the request after it. The hook refuses status 0, the posted task then asks with 7, and that is
// what run returns.
TEST(PlatformRunLoop, SetupReadyExitRefusedThenAccepted) {
  std::vector<std::string> seen;
  Builder b;
  b.setup([&](App& app) -> std::expected<void, std::string> {
    seen.push_back("setup");
    app.exit(0);  // refused below
    // Posted rather than called, so this request comes after the one above has been refused.
    app.run_on_main_thread([app] { app.exit(7); });
    return {};
  });
  auto app = *b.build(testing::make_context());
  int requests = 0;
  int status = run(app, [&](App&, RunEvent& ev) {
    switch (ev.kind()) {
      case RunEvent::Kind::ready:
        seen.push_back("ready");
        break;
      case RunEvent::Kind::exit_requested:
        seen.push_back(fmt::format("exit_requested {}", ev.exit_code().value_or(-1)));
        // Only the first request is refused. Refusing the second as well would leave the loop with
        // nothing to end it.
        if (++requests == 1)
          ev.prevent_exit();
        break;
      case RunEvent::Kind::exit:
        seen.push_back(fmt::format("exit {}", ev.exit_code().value_or(-1)));
        break;
    }
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup", "ready", "exit_requested 0",
                                            "exit_requested 7", "exit 7"}));
  // Work posted once the loop is over is dropped, so the failure inside must not run.
  app.run_on_main_thread([] { FAIL() << "posted after the loop ended"; });
}

TEST(PlatformRunLoop, ExitFromAnotherThreadWithoutStatus) {
  auto app = *Builder().build(testing::make_context());
  // Declared outside the hook, so that ready is not held up by joining the thread, and after app,
  // so that the thread is joined before app is destroyed. An exit without a status ends the run
  // with 0.
  std::jthread t;
  int status = run(app, [&](App& a, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ready)
      t = std::jthread([a] { a.request_exit(std::nullopt); });
  });
  EXPECT_EQ(status, 0);
}

TEST(PlatformRunLoop, TerminationSignalIsAnExitRequest) {
  Builder b;
  b.exit_on_termination_signals();
  auto app = *b.build(testing::make_context());
  // Starts as -1, which differs from the empty status a signal brings, so the last check also
  // proves that the hook was called.
  std::optional<int> requested = -1;
  int status = run(app, [&](App&, RunEvent& ev) {
    // Raised once the loop is running and the signal is caught; under the default disposition
    // SIGTERM would end the test process.
    if (ev.kind() == RunEvent::Kind::ready)
      ::raise(SIGTERM);
    if (ev.kind() == RunEvent::Kind::exit_requested)
      requested = ev.exit_code();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(requested, std::nullopt);
}

// The loop puts back the dispositions it found, but not over one set while it ran: an exit that
// holds the signals ignored keeps them so until the process is gone.
TEST(PlatformRunLoop, TheLoopPutsBackOnlyTheSignalDispositionsThatAreStillItsOwn) {
  // With no new action given, sigaction only reports the current one and changes nothing.
  auto disposition = [](int signal) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
  };
  for (const bool ignored_meanwhile : {false, true}) {
    SCOPED_TRACE(ignored_meanwhile ? "ignored while the loop ran" : "left alone");
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    Builder b;
    b.exit_on_termination_signals();
    auto app = *b.build(testing::make_context());
    int status = run(app, [&](App& a, RunEvent& ev) {
      if (ev.kind() != RunEvent::Kind::ready)
        return;
      // Takes the place of the loop's own handlers while it runs. On its way out the loop finds
      // SIG_IGN where it had set its own and must leave it.
      if (ignored_meanwhile) {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
      }
      a.exit(0);
    });
    EXPECT_EQ(status, 0);
    // If nothing touched the signals meanwhile, the loop brings back SIG_DFL, which it found at
    // its start. If they were set to be ignored, SIG_IGN stays.
    const auto expected = ignored_meanwhile ? SIG_IGN : SIG_DFL;
    EXPECT_EQ(disposition(SIGINT), expected);
    EXPECT_EQ(disposition(SIGTERM), expected);
  }
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

// A watch made before the application catches a signal that comes before the loop runs, and
// one while the set-up is held: each is handed on at once, and the first becomes the loop's
// first exit request once it runs. After the loop a signal is still caught (it ends nothing),
// and only the watch's end puts the dispositions back.
TEST(PlatformRunLoop, AWatchMadeBeforeTheAppCatchesSignalsFromItsStart) {
  auto disposition = [](int signal) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
  };
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // Atomic, and polled below with eventually, because the callback need not have run by the time
  // raise returns.
  std::atomic<int> caught{0};
  auto signals = std::make_shared<TerminationSignals>([&] { ++caught; });
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(test_support::eventually([&] { return caught == 1; }));

  Builder b;
  // The test keeps its own share of the watch, which is why signals are still caught after run has
  // returned.
  b.exit_on_termination_signals(signals);
  b.setup([&](App&) -> std::expected<void, std::string> {
    ::raise(SIGINT);
    // Caught while the set-up still runs.
    if (!test_support::eventually([&] { return caught == 2; }))
      return std::unexpected("the signal during the set-up was not caught");
    return {};
  });
  auto app = *b.build(testing::make_context());
  std::vector<std::string> seen;
  int status = run(app, [&](App&, RunEvent& ev) {
    if (ev.kind() == RunEvent::Kind::ready)
      seen.push_back("ready");
    if (ev.kind() == RunEvent::Kind::exit_requested)
      seen.push_back(ev.exit_code() ? "exit " + std::to_string(*ev.exit_code()) : "exit");
  });
  EXPECT_EQ(status, 0);
  // Two signals came before the loop ran, yet there is one exit request, and it waits until after
  // ready. It carries no status, so the entry is a bare exit and run returns 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit"}));

  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(test_support::eventually([&] { return caught == 3; }));
  EXPECT_NE(disposition(SIGTERM), SIG_DFL);
  // Both app and the Builder are still in scope, yet dropping the test's share ends the watch, and
  // the default dispositions are back at once.
  signals.reset();
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
}

TEST(PlatformRunLoop, SetupFailureEndsWithStatus1) {
  Builder b;
  b.setup([](App&) -> std::expected<void, std::string> { return std::unexpected("no vault"); });
  auto app = *b.build(testing::make_context());
  bool ready = false;
  ::testing::internal::CaptureStderr();
  // The |= keeps a ready that came at any point, so a later event of another kind cannot hide it.
  // A failed set-up has to end the run before ready is sent.
  int status = run(app, [&](App&, RunEvent& ev) { ready |= ev.kind() == RunEvent::Kind::ready; });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(ready);
  EXPECT_EQ(err, std::string(kSetupFailurePrefix) + "no vault\n");
}

// Window operations return their failures instead of throwing. Events caused before the loop runs
// wait for it, while the window's state changes at once.
TEST(PlatformWindows, RevealPrimitivesFailuresAndEvents) {
  std::vector<std::string> events;
  Builder b;
  b.on_window_event([&](Window& w, const WindowEvent& ev) {
    if (ev.kind == WindowEvent::Kind::resized) {
      events.push_back(fmt::format("{} resized {}", w.label(), ev.width));
    }
  });
  auto app = *b.build(testing::make_context());
  auto main = app.get_webview_window("main");
  ASSERT_TRUE(main);
  // Labels are compared exactly, so Main finds nothing although main exists.
  EXPECT_FALSE(app.get_webview_window("Main"));
  EXPECT_FALSE(main->visible());
  EXPECT_TRUE(*main->is_maximized());
  EXPECT_EQ(main->url(), "index.html");

  main->set_state(std::nullopt, true, std::nullopt);
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->set_focus());
  EXPECT_TRUE(main->visible() && main->focused() && !main->minimized());

  // Makes this one operation return the given error; passing nullopt lifts it again.
  main->fail(WindowOp::show, "display gone");
  EXPECT_EQ(main->show().error().message, "display gone");
  main->fail(WindowOp::show, std::nullopt);
  EXPECT_TRUE(main->show());
  main->fail(WindowOp::is_maximized, "unknown");
  // Not dereferenced, unlike the check near the top: an empty result means that the question
  // failed, not that the window is not maximized.
  EXPECT_FALSE(main->is_maximized());
  main->fail(WindowOp::is_maximized, std::nullopt);

  auto preview = app.create_webview_window(testing::window("preview-1"));
  ASSERT_TRUE(preview);
  // A label already in use is refused, and so is one with a space in it.
  EXPECT_FALSE(app.create_webview_window(testing::window("preview-1")));
  EXPECT_FALSE(app.create_webview_window(testing::window("bad label")));

  // Each event keeps the size it was made with. By the time the first is delivered main is already
  // 1920 wide, but the event still says 1180.
  main->resize(1180, 760, false);
  preview->resize(10, 10);
  main->resize(1920, 1080, true);
  // Posted after the resizes, so they are delivered before the exit. Without an exit request run
  // would not return.
  app.run_on_main_thread([app] { app.exit(0); });
  run(app, {});
  // Delivered on the main thread, in order; the window reports its state as of now.
  EXPECT_EQ(events, (std::vector<std::string>{"main resized 1180", "preview-1 resized 10",
                                              "main resized 1920"}));
  EXPECT_TRUE(*main->is_maximized());
}

TEST(PlatformWindows, ScaleSizeNavigationAndDestructionWithTheirEvents) {
  // The Builder's hook fills seen with the events of all windows, while the listener on p fills
  // own. The destruction of q is therefore in the first list only.
  std::vector<std::string> seen, own;
  auto describe = [](const Window& w, const WindowEvent& ev) {
    return ev.kind == WindowEvent::Kind::resized
               ? fmt::format("{} resized {}x{}", w.label(), ev.width, ev.height)
               : fmt::format("{} {}", w.label(),
                             ev.kind == WindowEvent::Kind::destroyed ? "destroyed" : "other");
  };
  std::vector<std::string> loads;
  Builder b;
  b.on_window_event([&](Window& w, const WindowEvent& ev) { seen.push_back(describe(w, ev)); });
  b.on_page_load([&](Window& w, const PageLoadEvent& ev) {
    loads.push_back(fmt::format("{} {}", w.label(), ev.url));
  });
  auto app = *b.build(testing::make_context());
  auto w = *app.create_webview_window(testing::window("p"));
  w.listen([&](Window& win, const WindowEvent& ev) { own.push_back(describe(win, ev)); });
  EXPECT_EQ(*w.scale_factor(), 1.0);
  EXPECT_EQ(w.inner_size()->width, 800u);

  // Sizes are asked for in logical pixels and reported in physical ones.
  w.set_scale_factor(2);
  // At a scale of 2, 501 by 320 logical pixels become 1002 by 640 physical ones, and the resized
  // event carries the physical size.
  ASSERT_TRUE(w.set_size(501, 320));
  EXPECT_EQ(w.inner_size()->width, 1002u);
  EXPECT_EQ(w.inner_size()->height, 640u);
  w.fail(WindowOp::set_size, "busy");
  // A refused resize causes no event, which is why the lists at the end hold a single resized
  // entry for p.
  EXPECT_EQ(w.set_size(600, 600).error().message, "busy");
  w.fail(WindowOp::set_size, std::nullopt);

  w.fail(WindowOp::navigate, "no page");
  EXPECT_FALSE(w.navigate("forvale-x://localhost/a"));
  w.fail(WindowOp::navigate, std::nullopt);
  ASSERT_TRUE(w.navigate("forvale-x://localhost/b"));
  EXPECT_EQ(w.url(), "forvale-x://localhost/b");
  // One navigation calls the page-load hook twice with the same address. The refused one does not
  // call it at all, so the address ending in /a is missing.
  EXPECT_EQ(loads,
            (std::vector<std::string>{"p forvale-x://localhost/b", "p forvale-x://localhost/b"}));

  // A refused destruction leaves the window as it was.
  w.fail(WindowOp::destroy, "refused");
  EXPECT_EQ(w.destroy().error().message, "refused");
  EXPECT_TRUE(app.get_webview_window("p"));
  w.fail(WindowOp::destroy, std::nullopt);
  ASSERT_TRUE(w.destroy());
  // The label is gone from the application as soon as destroy returns, while the destroyed event
  // still waits for the loop. The handle w outlives the window, and its operations then give
  // errors.
  EXPECT_FALSE(app.get_webview_window("p"));
  EXPECT_TRUE(w.destroyed());
  EXPECT_EQ(w.inner_size().error().message, "the window no longer exists");
  EXPECT_FALSE(w.destroy());
  // A window nobody holds still has its destroyed event delivered.
  ASSERT_TRUE(app.create_webview_window(testing::window("q"))->destroy());

  // Before creation there is no window to set a failure on, so the application takes it. The
  // failed attempt does not use up its label: r can be created once the failure is lifted.
  app.fail_window_creation("no display");
  EXPECT_EQ(app.create_webview_window(testing::window("r")).error().message, "no display");
  app.fail_window_creation(std::nullopt);
  EXPECT_TRUE(app.create_webview_window(testing::window("r")));

  app.run_on_main_thread([app] { app.exit(0); });
  run(app, {});
  EXPECT_EQ(seen, (std::vector<std::string>{"p resized 1002x640", "p destroyed", "q destroyed"}));
  EXPECT_EQ(own, (std::vector<std::string>{"p resized 1002x640", "p destroyed"}));
}

TEST(PlatformWindows, RequestsForNewWindowsGoToTheHooksAndOpenNoWebView) {
  std::vector<std::string> asked;
  Builder b;
  b.on_new_window([&](App& app, Window& w, const std::string& url) {
    asked.push_back(fmt::format("{} {} {}", w.label(), url, app.webview_windows().size()));
  });
  auto app = *b.build(testing::make_context());
  app.get_webview_window("main")->request_new_window("https://example.test/a");
  // The 1 is the number of windows counted inside the hook, so main was still alone when it was
  // called. The hook runs within the request itself, as no loop is started here.
  EXPECT_EQ(asked, std::vector<std::string>{"main https://example.test/a 1"});
  EXPECT_EQ(app.webview_windows().size(), 1u);
}

TEST(PlatformWindows, EventsReachPagesAndNamesAreChecked) {
  auto app = *Builder().build(testing::make_context());
  auto preview = *app.create_webview_window(testing::window("preview"));
  std::vector<std::string> main_got, preview_got;
  app.get_webview_window("main")->add_page_listener([&](std::string_view e, const json& p) {
    main_got.push_back(fmt::format("{} {}", e, p.dump()));
  });
  // The id is kept because it is the only way to take this listener off again further down.
  auto id = preview.add_page_listener(
      [&](std::string_view e, const json&) { preview_got.emplace_back(e); });
  // The first emit reaches both pages, emit_to reaches main alone, and the last emit comes after
  // preview's listener was removed. So main hears three events and preview one.
  ASSERT_TRUE(app.emit("caldermoss://sidecar-status", {{"status", "healthy"}}));
  ASSERT_TRUE(app.emit_to("main", "app-update:changed", 1));
  preview.remove_page_listener(id);
  ASSERT_TRUE(app.emit("caldermoss://x", nullptr));
  // A name with a space in it and a label that no window has are both refused, and neither adds to
  // the lists.
  EXPECT_FALSE(app.emit("bad event", nullptr));
  EXPECT_FALSE(app.emit_to("nobody", "x", nullptr));
  EXPECT_EQ(main_got,
            (std::vector<std::string>{"caldermoss://sidecar-status {\"status\":\"healthy\"}",
                                      "app-update:changed 1", "caldermoss://x null"}));
  EXPECT_EQ(preview_got, std::vector<std::string>{"caldermoss://sidecar-status"});
}

// Menus and items are handles onto shared data, so the test edits the first submenu and then reads
// the result from the menu itself.
TEST(PlatformMenu, DefaultMenuAndOperations) {
  auto menu = Menu::default_for_platform("Caldermoss");
  auto top = menu.items();
  ASSERT_GE(top.size(), 2u);
  auto app_menu = top[0];
  EXPECT_EQ(*app_menu.text(), "Caldermoss");
  auto items = *app_menu.items();
  auto quit = items.back();
  EXPECT_EQ(quit.predefined_kind(), PredefinedKind::quit);
  EXPECT_EQ(*quit.text(),
            *MenuItem::predefined(PredefinedKind::quit, std::nullopt, "Caldermoss").text());
  // A text given explicitly wins over the one made from the application's name.
  EXPECT_EQ(*MenuItem::predefined(PredefinedKind::quit, "Leave", "x").text(), "Leave");

  // Changes through a listed submenu are changes of the menu.
  std::size_t pos = items.size() - 1;
  // With 6 items pos is 5. Taking quit out leaves 5, so the custom quit goes in at the end, and
  // the uninstall item put at the same place pushes it to 6. That makes 7 items, one more than
  // before.
  auto removed = *app_menu.remove_at(pos);
  ASSERT_TRUE(removed && removed->same_as(quit));
  ASSERT_TRUE(
      app_menu.insert(MenuItem::custom("forvale.quit", *quit.text(), true, "CmdOrCtrl+Q"), pos));
  ASSERT_TRUE(
      app_menu.insert(MenuItem::custom("forvale.uninstall", "Uninstall Caldermoss\u2026"), pos));
  auto after = *menu.items()[0].items();
  // The vector items is a snapshot from before the edits, so it still gives the old count to
  // compare with.
  ASSERT_EQ(after.size(), items.size() + 1);
  EXPECT_EQ(after[pos].id(), "forvale.uninstall");
  EXPECT_EQ(after[pos + 1].id(), "forvale.quit");
  EXPECT_EQ(after[pos + 1].accelerator(), "CmdOrCtrl+Q");
  EXPECT_TRUE(menu.find("forvale.quit"));

  EXPECT_FALSE(app_menu.insert(MenuItem::custom("x", "x"), after.size() + 1));
  // A position past the end makes insert fail, but remove_at succeeds with nothing removed: the
  // outer result is dereferenced and the item inside is empty.
  EXPECT_FALSE(*app_menu.remove_at(99));
  // Quit is a plain item and not a submenu, so it can neither list items nor take new ones.
  EXPECT_FALSE(quit.items());
  EXPECT_FALSE(quit.append(MenuItem::custom("y", "y")));
}

TEST(PlatformMenu, BuilderFailureFailsBuildAndEventsReachListeners) {
  Builder bad;
  // The menu is made while build runs, so an error from this function becomes the error of build,
  // with its message unchanged.
  bad.menu(
      [](App&) -> std::expected<Menu, Error> { return std::unexpected(Error{"unsafe menu"}); });
  auto failed = bad.build(testing::make_context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unsafe menu");

  std::vector<std::string> ids;
  Builder b;
  b.menu([](App& app) -> std::expected<Menu, Error> {
     return Menu::default_for_platform(*app.config().product_name);
   }).on_menu_event([&](App& app, const MenuEvent& ev) {
    ids.push_back(ev.id);
    if (ev.id == "forvale.quit")
      app.exit(0);
  });
  auto app = *b.build(testing::make_context());
  ASSERT_TRUE(app.menu());
  // Both items are activated before the loop starts. The exit that forvale.quit asks for is not
  // lost by coming early, and run ends with its status.
  app.activate_menu_item("forvale.help.problem");
  app.activate_menu_item("forvale.quit");
  EXPECT_EQ(run(app, {}), 0);
  EXPECT_EQ(ids, (std::vector<std::string>{"forvale.help.problem", "forvale.quit"}));
}

TEST(PlatformSchemes, LoadAppContentAndSchemes) {
  Builder b;
  // Sends the requested address back as the body, so the test can see what the handler was given.
  b.register_uri_scheme("forvale-html-preview", [](App&, const SchemeRequest& r) {
     return Response{200, {{"Content-Type", "text/html"}}, {r.url.begin(), r.url.end()}};
   }).register_async_uri_scheme("forvale-media", [](App&, SchemeRequest, SchemeResponder res) {
    // The responder can be moved to another thread and used there. Joining the thread means that
    // the answer is in got before load returns and that no two threads touch got at once.
    std::thread([res = std::move(res)]() mutable { res.respond(Response{206, {}, {1}}); }).join();
  });
  auto app = *b.build(testing::make_context());
  std::vector<Response> got;
  auto keep = [&](Response r) { got.push_back(std::move(r)); };
  ASSERT_TRUE(app.load("main", "/projects/42", keep));
  ASSERT_TRUE(app.load("main", "forvale-html-preview://localhost/p", keep));
  ASSERT_TRUE(app.load("main", "forvale-media://localhost/a.mp4", keep));
  // An address whose scheme has no handler and a window that does not exist are refused without
  // calling keep, so got stays at three answers.
  EXPECT_FALSE(app.load("main", "https://example.com/", keep));
  EXPECT_FALSE(app.load("nowhere", "/", keep));
  ASSERT_EQ(got.size(), 3u);
  // No scheme is named in /projects/42, so it is app content, and the index page answers for it.
  EXPECT_EQ(std::string(got[0].body.begin(), got[0].body.end()), testing::kIndexHtml);
  EXPECT_EQ(std::string(got[1].body.begin(), got[1].body.end()),
            "forvale-html-preview://localhost/p");
  EXPECT_EQ(got[2].status, 206);

  Builder twice;
  // Registering returns the Builder for chaining, so the clash of two handlers for one scheme
  // comes out only when build is called.
  twice.register_uri_scheme("x", {}).register_uri_scheme("x", {});
  EXPECT_FALSE(twice.build(testing::make_context()));
}

TEST(PlatformPaths, XdgAndDefaults) {
  auto env_of = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, because the returned function is called after env_of has
    // ended.
    return [vars](std::string_view n) -> std::optional<std::string> {
      auto it = vars.find(std::string(n));
      if (it == vars.end())
        return std::nullopt;
      return it->second;
    };
  };
  PathResolver xdg("com.example.app", env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}}));
  EXPECT_EQ(*xdg.app_data_dir(), "/d/com.example.app");
  // The app's config directory lies under the data directory here, while BaseDirectory::config
  // further down gives the plain .config directory.
  EXPECT_EQ(*xdg.app_config_dir(), "/d/com.example.app");
  PathResolver dflt("com.example.app",
                    env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative/ignored"}}));
  // A relative XDG_DATA_HOME is ignored, and the default below HOME is used instead.
  EXPECT_EQ(*dflt.app_data_dir(), "/home/u/.local/share/com.example.app");
  EXPECT_EQ(*dflt.resolve(BaseDirectory::config), "/home/u/.config");
  // With neither HOME nor an XDG variable set there is nothing to build a path from, so the result
  // is an error and not a made-up path.
  PathResolver none("com.example.app", env_of({}));
  EXPECT_FALSE(none.app_data_dir());
  EXPECT_EQ(parse_base_directory("appData"), BaseDirectory::app_data);
  EXPECT_FALSE(parse_base_directory("AppData"));
}

TEST(PlatformPlugins, OpenerDialogsNotifications) {
  std::vector<std::vector<std::string>> ran;
  Builder b;
  // Given in place of really starting a program: each argument list is recorded and reported as a
  // success.
  b.plugin(opener_plugin([&](std::vector<std::string> argv) -> std::expected<void, std::string> {
     ran.push_back(std::move(argv));
     return {};
   }))
      .plugin(dialog_plugin())
      .plugin(notification_plugin())
      .plugin(shell_plugin())
      .plugin(updater_plugin());
  auto app = *b.build(testing::make_context());
  auto opener = *app.state<Opener>();
  // The address is one element of the argument list, so the space in it does not split it.
  EXPECT_TRUE(opener->open_url("https://example.com/a b"));
  // An option in place of an address, a file address and a relative path are all refused before
  // the runner is called, so none of them shows up in ran.
  EXPECT_FALSE(opener->open_url("--help"));
  EXPECT_FALSE(opener->open_url("file:///etc/passwd"));
  EXPECT_FALSE(opener->open_path("relative/x"));
  // What gets opened is the folder that holds the file: the recorded argument is /home/u/project,
  // without file.txt.
  EXPECT_TRUE(opener->reveal_item_in_dir("/home/u/project/file.txt"));
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/a b"},
                                                        {"xdg-open", "/home/u/project"}}));

  auto dialogs = *app.state<Dialogs>();
  DialogRequest pick;
  pick.kind = DialogRequest::Kind::pick_folder;
  // Without a scripted answer a dialog counts as cancelled, so nothing waits for a user. The
  // scripted answer is taken by the next show.
  EXPECT_TRUE(dialogs->show(pick).cancelled);
  dialogs->script(DialogAnswer::picked({"/tmp/x"}));
  auto picked = dialogs->show(pick);
  EXPECT_FALSE(picked.cancelled);
  EXPECT_EQ(picked.paths, std::vector<std::filesystem::path>{"/tmp/x"});
  // Requests are recorded whether they were cancelled or answered.
  EXPECT_EQ(dialogs->shown().size(), 2u);

  auto notes = *app.state<Notifications>();
  EXPECT_TRUE(notes->send({"Done", "Import finished", std::nullopt}));
  notes->set_permission(NotificationPermission::denied);
  // With the permission denied, send fails and the notification is not counted as delivered.
  EXPECT_FALSE(notes->send({"x", "y", std::nullopt}));
  EXPECT_EQ(notes->delivered().size(), 1u);
}

// Lets an open held on the FIFO at `path` go once `deadline` has passed: a writer that comes and
// goes ends a reader's wait, so a reader that waits fails its test instead of hanging it.
class FifoRelease {
 public:
  FifoRelease(std::filesystem::path path, std::chrono::seconds deadline)
      : thread_([path = std::move(path), deadline](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          // The predicate stays false, so only the deadline or a stop request ends the wait. A
          // test that is done early therefore does not sit out the deadline.
          wake.wait_for(lock, stop, deadline, [] { return false; });
          while (!stop.stop_requested()) {
            // Opening a FIFO for writing without blocking fails at once when nobody reads, so this
            // thread cannot get stuck itself. With a reader waiting it succeeds, and the close
            // that follows gives the reader an end of file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
              ::close(fd);
            // Goes on every 100 ms, because another reader may come to the FIFO after the first
            // was let go.
            wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
          }
        }) {}

 private:
  // Its destructor requests the stop and joins, so the thread is gone when the object is.
  std::jthread thread_;
};

// What the next `count` dialogs answer: the label clicked, "cancelled", or "picked" and the paths.
std::vector<std::string> answered(Dialogs& dialogs, int count) {
  std::vector<std::string> seen;
  DialogRequest ask;
  ask.kind = DialogRequest::Kind::message;
  for (int i = 0; i < count; ++i) {
    const auto answer = dialogs.show(ask);
    if (answer.cancelled) {
      seen.emplace_back("cancelled");
    } else if (answer.button) {
      seen.push_back(*answer.button);
    } else {
      // Neither cancelled nor a button: the paths follow the word, and an answer without paths
      // leaves picked alone.
      std::string picked = "picked";
      for (const auto& path : answer.paths)
        picked += " " + path.string();
      seen.push_back(picked);
    }
  }
  return seen;
}

// A test's answers file that cannot be used says which file and what is wrong with it, once
// however many readers there are, and answers nothing. A FIFO nobody writes never holds up the
// start, a link is not followed, and a file is read only up to 1 MiB, by the strict reader.
TEST(PlatformPlugins, AnAnswersFileThatCannotBeUsedIsNamedOnceWithWhatIsWrong) {
  test_support::TempDir dir = test_support::short_temp_dir();
  const auto file = [&](const char* name) { return (dir / name).string(); };
  test_support::write_file(dir / "object.json", R"({"answers": ["Reset"]})");
  std::filesystem::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  std::string oversized = R"(["Reset"])";
  // One byte more than 1 MiB. Trailing spaces keep the JSON valid, so only the size can be the
  // reason for refusing it.
  oversized.resize(1024 * 1024 + 1, ' ');
  test_support::write_file(dir / "oversized.json", oversized);
  // The brackets balance, so the depth of 100000 is all that is wrong with it.
  test_support::write_file(dir / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  // The byte 0xFF does not occur in UTF-8. It is the twelfth byte of this file, the position the
  // message gives.
  test_support::write_file(dir / "invalid-utf8.json", "[\"Reset\", \"\xFF\"]");
  const FifoRelease release(dir / "fifo.json", std::chrono::seconds(30));
  test_support::write_file(dir / "answers.json", R"(["Reset"])");
  // The link leads to a usable answers file, so it is the link itself that must be refused.
  std::filesystem::create_symlink(dir / "answers.json", dir / "link.json");
  test_support::write_file(dir / "back\\slash.json", R"(["Reset"])");
  const unique_fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = file("socket.json");
  // The path has to be strictly shorter than the array: copy adds no terminator, and the zeroed
  // rest of the address supplies it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  // Binding is what creates the socket's file; nothing has to listen on it or connect to it.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::pair<const char*, std::string> cases[] = {
      {"absent.json", "was not found."},
      {"folder.json", "is not a regular file."},
      {"fifo.json", "is not a regular file."},
      {"socket.json", "is not a regular file."},
      {"link.json", "is a symbolic link."},
      {"back\\slash.json", "has a backslash in its name."},
      {"oversized.json", "is larger than 1 MiB."},
      {"deep.json", "is not valid JSON: the JSON nests deeper than 64 levels."},
      {"invalid-utf8.json", "is not valid JSON: a string is not well-formed UTF-8 (near byte 12)."},
      {"object.json", "is not a JSON array."},
  };
  for (const auto& [name, wrong] : cases) {
    ::setenv("CALDERMOSS_TEST_DIALOG_ANSWERS", file(name).c_str(), 1);
    ::testing::internal::CaptureStderr();
    // Both applications read the same unusable file within one capture, so the single line
    // expected below shows that the second one did not repeat the warning.
    auto first = *Builder().plugin(dialog_plugin()).build(testing::make_context());
    auto second = *Builder().plugin(dialog_plugin()).build(testing::make_context());
    const std::string written = ::testing::internal::GetCapturedStderr();
    ::unsetenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
    EXPECT_EQ(written,
              fmt::format("[warn] Ignoring the dialog answers: {} {}\n", file(name), wrong))
        << name;
    for (auto* app : {&first, &second})
      EXPECT_EQ(answered(**app->state<Dialogs>(), 1), std::vector<std::string>{"cancelled"})
          << name;
  }
  {
    SCOPED_TRACE("an empty value");
    ::setenv("CALDERMOSS_TEST_DIALOG_ANSWERS", "", 1);
    ::testing::internal::CaptureStderr();
    auto app = *Builder().plugin(dialog_plugin()).build(testing::make_context());
    const std::string written = ::testing::internal::GetCapturedStderr();
    ::unsetenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
    EXPECT_EQ(written,
              "[warn] Ignoring the dialog answers: CALDERMOSS_TEST_DIALOG_ANSWERS is empty.\n");
    EXPECT_EQ(answered(**app.state<Dialogs>(), 1), std::vector<std::string>{"cancelled"});
  }
}

// A file up to the size limit answers every reader with the whole script, in order.
TEST(PlatformPlugins, AnAnswersFileUpToTheLimitAnswersEachReader) {
  test_support::TempDir dir;
  // Holds the forms an entry can take: a string is the button clicked, null cancels, and an array
  // gives the picked paths.
  std::string script = R"(["Reset", null, ["/a", "/b"], 7])";
  // Padded to exactly 1 MiB, the largest size accepted; one byte more is refused in the test
  // above.
  script.resize(1024 * 1024, ' ');
  test_support::write_file(dir / "answers.json", script);
  ::setenv("CALDERMOSS_TEST_DIALOG_ANSWERS", (dir / "answers.json").c_str(), 1);
  ::testing::internal::CaptureStderr();
  auto first = *Builder().plugin(dialog_plugin()).build(testing::make_context());
  auto second = *Builder().plugin(dialog_plugin()).build(testing::make_context());
  const std::string written = ::testing::internal::GetCapturedStderr();
  ::unsetenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
  EXPECT_EQ(written, "");
  // Each application starts at the first entry, so the place in the script belongs to its own
  // Dialogs and is not shared in the process.
  for (auto* app : {&first, &second}) {
    // A number picks nothing; past the end every dialog is cancelled.
    EXPECT_EQ(
        answered(**app->state<Dialogs>(), 5),
        (std::vector<std::string>{"Reset", "cancelled", "picked /a /b", "picked", "cancelled"}));
  }
}

// The handler a desktop uses may stay in the foreground while it starts a browser. The link
// counts as opened once the handler runs; the handler is left alone, also after the opener is gone.
TEST(PlatformPlugins, TheOpenerStartsTheHandlerDetachedAndLeavesItRunning) {
  caldermoss::test_support::TempDir dir;
  const auto log = dir / "handler.log";
  const auto handler = dir / "xdg-open";
  // The script logs its process id and its first argument, then waits for a 12-second sleep. The
  // trap logs TERM, HUP and INT, so sending one of them to the handler would leave a trace.
  caldermoss::test_support::write_file(
      handler, "#!/bin/sh\ntrap 'echo signalled >> " + log.string() + "; exit 1' TERM HUP INT\n" +
                   "echo \"$$ $1\" >> " + log.string() + "\nsleep 12 &\nwait\n");
  ::chmod(handler.c_str(), 0755);
  const char* path = std::getenv("PATH");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = path ? path : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);

  std::expected<void, std::string> opened;
  std::chrono::steady_clock::duration took{};
  {
    // Lives only in this block, so the opener has been destroyed before the handler is looked at.
    Opener opener;
    const auto began = std::chrono::steady_clock::now();
    opened = opener.open_url("https://example.com/x");
    took = std::chrono::steady_clock::now() - began;
  }
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The handler runs for about 12 seconds, so a return within one shows that open_url does not
  // wait for it to end.
  EXPECT_LT(took, std::chrono::seconds(1));
  // The newline is the last thing echo writes, so a log that has one holds the whole line and not
  // half a process id.
  ASSERT_TRUE(caldermoss::test_support::eventually(
      [&] { return caldermoss::test_support::read_file(log).find('\n') != std::string::npos; }));
  const std::string line = caldermoss::test_support::read_file(log);
  // Parsing stops at the space after the number, so the address behind it does no harm.
  const pid_t pid = std::stoi(line);
  EXPECT_EQ(line.substr(line.find(' ') + 1), "https://example.com/x\n");
  // Signal 0 is not delivered; the call only tells whether the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Read before the kill below, which goes to the whole process group so that the sleeping child
  // ends too.
  EXPECT_EQ(caldermoss::test_support::read_file(log).find("signalled"), std::string::npos);
  ::kill(-::getpgid(pid), SIGKILL);
}

TEST(PlatformPlugins, AHandlerThatCannotStartIsTheOpenersFailure) {
  EXPECT_TRUE(start_detached({"true"}));
  // Whether the handler then succeeds is not ours to see.
  EXPECT_TRUE(start_detached({"false"}));
  // A program that does not exist and an empty argument list are failures that can be told at the
  // start, so they are reported.
  EXPECT_FALSE(start_detached({"/nonexistent/program"}));
  EXPECT_FALSE(start_detached({}));
}

TEST(PlatformBuilder, InitializationScriptAndFailingPlugin) {
  Builder b;
  b.append_initialization_script(";a();").append_initialization_script(";b();");
  // The scripts are joined in the order they were added and with nothing between them, so each has
  // to bring its own semicolons.
  EXPECT_EQ(b.initialization_script(), ";a();;b();");
  auto app = *b.build(testing::make_context());
  EXPECT_EQ(app.initialization_script(), ";a();;b();");

  Builder bad;
  bad.plugin(Plugin{"broken", [](App&) -> std::expected<void, Error> {
                      return std::unexpected(Error{"no socket"});
                    }});
  auto failed = bad.build(testing::make_context());
  ASSERT_FALSE(failed);
  // The error from the plugin is wrapped with the plugin's name, so a failed build says which
  // plugin stopped it.
  EXPECT_EQ(failed.error().message, "the broken plugin could not start: no socket");
}

}  // namespace
}  // namespace caldermoss::platform
