// The Compose run in this process against the fake daemon, with a first budget whose clock a
// test moves on.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_docker/fake_docker.hpp"
#include "git_fixture/git_fixture.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "previews/docker/run/docker_run.hpp"
#include "previews/docker/source/docker_source.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_run {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using source_fault::InspectionLimits;

// One id serves as job, project, preview and launch reference.
constexpr const char* kJob = "0b6f3c2a-9d8e-4f1a-b7c6-5e4d3a2b1c0d";

TEST(DockerRunBudget, WhatFollowsThePullsIsNotBoundByTheTimeTheyUsed) {
  test_support::TempDir temp;
  // Resolves links in the temporary path, so the paths handed on below name the real directories.
  const auto base = fs::canonical(temp.path());
  const auto app = base / "app";
  fs::create_directories(app);
  fs::permissions(app, fs::perms::owner_all);
  const auto checkout_path = app / "project-previews" / "preview-1";
  git_fixture::make_repository(checkout_path, {{"index.html", "hi\n"}});
  fake_docker::FakeDocker docker(base / "docker");
  docker.export_environment();
  docker.set_registry_image("example/web:1", Json::object());

  const auto job = *docker_registry::request(docker_registry::root_of(app), {kJob, kJob, kJob});
  fs::create_directory(job / "payload");
  fs::permissions(job / "payload", fs::perms::owner_all);
  auto payload = *SourceDirectory::open_matching(job / "payload", file_access::identities_equal);
  struct stat st {};
  ::stat(checkout_path.c_str(), &st);
  // checkout compares device and inode with the directory it opens, so they are read once the
  // repository is in its final place.
  const docker_source::Workspace workspace{checkout_path, std::to_string(st.st_dev),
                                           std::to_string(st.st_ino), ""};
  auto checkout = *docker_source::checkout(workspace, app);

  GitProcess slot;
  // Selecting the daemon gets a control of its own, so it uses up nothing of the budget under
  // test.
  auto probe = *InspectionControl::create(std::stop_token{}, InspectionLimits{});
  auto daemon = docker_platform::DockerDaemon::selected(slot, probe);
  ASSERT_TRUE(daemon) << daemon.error().user_text();

  const auto configuration =
      docker_types::DockerPreview::read(R"({"services":[{"name":"web","image":"example/web:1",)"
                                        R"("command":[],"environment":{},"dependsOn":[],)"
                                        R"("healthCommand":[],"temporaryDirectories":[]}],)"
                                        R"("endpoint":{"service":"web","port":8080}})")
          .value();
  StreamLaunch launch;
  launch.intent.launchRef = kJob;
  launch.program = daemon->executable.string();
  launch.environment.emplace("PORT", secret::SecretString::copy_of("18080"));

  // The first budget's clock jumps past its deadline while the pull runs, as after a long build.
  std::atomic<bool> late{false};
  // This clock moves when advance is called, so the test needs no real waiting.
  async_runtime::ManualClock clock;
  auto control = *InspectionControl::create(std::stop_token{}, InspectionLimits{}, clock);
  InputChannel inputs(8);
  EventChannel events(16);
  // run blocks this thread and the event channel is bounded at 16, so another thread has to drain
  // it. The reader is declared after the channel, clock and flag it uses, so it is joined before
  // they are destroyed.
  std::jthread reader([&](std::stop_token stop) {
    while (auto event = events.receive(stop)) {
      // The first output marks the pull as under way. exchange returns the old value, so later
      // output does not move the clock again.
      if (std::holds_alternative<docker_contract::DockerEvent::Stdout>(event->kind) &&
          !late.exchange(true))
        clock.advance(std::chrono::seconds(901));
    }
  });

  const DockerRun run{job, payload, checkout, configuration, *daemon, launch};
  auto status = run.run(inputs, control, slot, events);
  // Ends the reader's loop once the events are used up.
  events.close();
  // Without the jump the run would pass and prove nothing about the budget.
  ASSERT_TRUE(late.load());
  ASSERT_TRUE(status) << status.error().user_text();
  EXPECT_EQ(*status, 0);
  // A finished run must leave no container behind.
  EXPECT_EQ(docker.containers(), Json::array());
}

}  // namespace
}  // namespace caldermoss::previews::docker_run
