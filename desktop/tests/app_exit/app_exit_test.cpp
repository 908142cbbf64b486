/*
 * Checks how the process status follows from the requested status and the shutdown's outcome, then
 * drives a real application loop to see that one shutdown runs however many exits are requested.
 * For the second part a helper builds the app with a managed coordinator and runtime, queues the
 * requests from a main-thread task, and counts the exit events that the handler held back or let
 * pass.
 */
#include "app_exit/app_exit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "async_runtime/runtime.hpp"
#include "generated_context/context.hpp"

namespace caldermoss::app_exit {
namespace {

// A clean shutdown reports the request, or 0 when there was none. An unclean one lifts 0 or an
// absent request to 1 but keeps a non-zero request, so 7 stays 7.
TEST(ExitStatus, CleanReportsTheRequestUncleanNeverZero) {
  struct Case {
    std::optional<int> requested;
    bool clean;
    int status;
  };
  const Case cases[] = {
      {std::nullopt, true, 0},  {0, true, 0},  {1, true, 1},  {7, true, 7},
      {std::nullopt, false, 1}, {0, false, 1}, {1, false, 1}, {7, false, 7},
  };
  for (const auto& c : cases) {
    ShutdownOutcome outcome;
    outcome.docker_jobs_clean = c.clean;
    EXPECT_EQ(exit_status(c.requested, outcome), c.status)
        << c.requested.value_or(-1) << " clean=" << c.clean;
  }
  // The table leaves this flag at its default; clearing it must also give 1 when no status was
  // requested.
  ShutdownOutcome unrevoked;
  unrevoked.import_environments_revoked = false;
  EXPECT_EQ(exit_status(std::nullopt, unrevoked), 1);
}

struct Running {
  int status;
  // Exit events that were prevented, so the loop went on running.
  int refused;
  int let_through;
};

// Runs a real loop whose first task makes the given exit requests back to back.
Running run_with_requests(std::vector<std::optional<int>> requests) {
  auto context = generated_context::create_context();
  EXPECT_TRUE(context.has_value());
  platform::Builder builder;
  // Shared ownership lets the helper ask the coordinator how far it got after the loop has
  // returned.
  auto coordinator = std::make_shared<ApplicationExitCoordinator>();
  builder.manage(coordinator);
  auto runtime = std::make_shared<async_runtime::Runtime>();
  builder.manage(runtime);
  auto app = builder.build(std::move(*context));
  EXPECT_TRUE(app.has_value());
  app->run_on_main_thread([app = *app, requests] {
    for (auto r : requests)
      app.request_exit(r);
  });
  Running out{0, 0, 0};
  out.status = platform::run(*app, [&](platform::App& a, platform::RunEvent& event) {
    // The handler has to run before the count below, because it decides whether the event is
    // prevented.
    handle_run_event(a, event);
    if (event.kind() != platform::RunEvent::Kind::exit_requested)
      return;
    (event.prevented() ? out.refused : out.let_through)++;
  });
  EXPECT_TRUE(coordinator->started());
  EXPECT_TRUE(coordinator->finished());
  runtime->shutdown();
  return out;
}

TEST(HandleRunEvent, TheFirstRequestStartsOneShutdownThatExitsWithItsStatus) {
  // One request shows up as two exit events: the request itself, refused while the shutdown runs,
  // and one more that passes.
  auto plain = run_with_requests({std::nullopt});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.refused, 1);
  EXPECT_EQ(plain.let_through, 1);

  auto asked = run_with_requests({3});
  EXPECT_EQ(asked.status, 3);
}

TEST(HandleRunEvent, LaterRequestsWhileItRunsAreRefusedAndChangeNothing) {
  // Three requests make four exit events, three refused and one let through; neither 5 nor 0
  // replaces the status of the first request.
  auto twice = run_with_requests({std::nullopt, 5, 0});
  EXPECT_EQ(twice.status, 0) << "the first request's status wins";
  EXPECT_EQ(twice.refused, 3);
  EXPECT_EQ(twice.let_through, 1);
}

}  // namespace
}  // namespace caldermoss::app_exit
