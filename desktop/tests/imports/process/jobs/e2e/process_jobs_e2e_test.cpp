// An imported-command job requested by an agent-service line, through the real `app`.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../grant/grant_fixture.hpp"
#include "app_harness/app_harness.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
namespace fixture = imports::grant_fixture;

constexpr const char* kReady = "/project-imports/process/native/ready";
constexpr const char* kClaim = "/project-imports/process/native/claim";
constexpr const char* kAppend = "/project-imports/process/native/append";

class ProcessJobsApp : public AgentServiceTest {
 protected:
  void launch(const json& routes = json::array()) {
    std::ofstream(events_file()).close();
    std::filesystem::create_directories(grants());
    test_support::write_file(routes_file(), routes.dump());
    child.emplace(std::vector<std::string>{},
                  box.env(true, {"DEV_SIDECAR_EVENTS=" + events_file().string(),
                                 "DEV_SIDECAR_PROCESS_GRANTS=" + grants().string(),
                                 "DEV_SIDECAR_ROUTES=" + routes_file().string()}));
    auto connected = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(connected.has_value()) << child->stderr_text();
    bridge.emplace(std::move(*connected));
    wait_healthy(*bridge);
  }
  void write_line(const std::string& line) {
    std::ofstream out(events_file(), std::ios::app);
    out << line << '\n';
  }
  // From the log itself: the ready request is one of them.
  std::vector<json> requests_to(const char* path) const {
    std::vector<json> out;
    for (const auto& r : test_support::read_json_lines(box.agent_log())) {
      if (r.value("path", "") == path)
        out.push_back(r);
    }
    return out;
  }
  // What the agent service was asked for, for a failure's message.
  std::string paths() const {
    std::string out;
    for (const auto& r : test_support::read_json_lines(box.agent_log()))
      out += " " + r.value("path", std::string("-"));
    return out;
  }
  std::filesystem::path events_file() const { return box.root() / "events.jsonl"; }
  std::filesystem::path grants() const { return box.root() / "grants"; }
  std::filesystem::path routes_file() const { return box.root() / "routes.json"; }
  // Waits for the ready request and grants job `kJob` to this instance.
  void grant_job() {
    ASSERT_TRUE(test_support::eventually([&] { return !requests_to(kReady).empty(); }));
    const json ready = json::parse(requests_to(kReady)[0]["body"].get<std::string>());
    test_support::write_file(grants() / (fixture::kJob + ".json"),
                             fixture::grant(fixture::kJob, ready["nativeGeneration"]).dump());
  }

  // Ends the app as a crash would, with the agent service it leaves behind.
  void kill_run() {
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    ASSERT_TRUE(child->wait(kExitTimeout).has_value());
    for (pid_t pid : agent_services_of(::getpid())) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  static std::string requested(const std::string& job) {
    return R"({"type":"project.import.process_requested","jobRef":")" + job + R"("})";
  }

  Sandbox box;
  std::optional<Child> child;
  std::optional<Bridge> bridge;
};

TEST_F(ProcessJobsApp, ARequestedJobIsClaimedAndItsEndDelivered) {
  ASSERT_NO_FATAL_FAILURE(launch());
  // The ready request names this instance's native generation, which the grant must carry.
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to(kReady).empty(); }));
  const json ready = json::parse(requests_to(kReady)[0]["body"].get<std::string>());
  ASSERT_EQ(ready.size(), 1u);
  const std::string native = ready["nativeGeneration"];
  test_support::write_file(grants() / (fixture::kJob + ".json"),
                           fixture::grant(fixture::kJob, native).dump());

  write_line(R"({"type":"project.import.process_requested","jobRef":")" + fixture::kJob + R"("})");
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to(kAppend).empty(); }))
      << child->stderr_text() << paths();

  const auto claims = requests_to(kClaim);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["body"],
            R"({"jobRef":")" + fixture::kJob + R"(","nativeGeneration":")" + native + R"("})");
  const auto appends = requests_to(kAppend);
  ASSERT_EQ(appends.size(), 1u);
  const std::string posted = appends[0]["body"];
  const json record = json::parse(posted);
  EXPECT_EQ(record["jobRef"], fixture::kJob);
  EXPECT_EQ(record["nativeGeneration"], native);
  EXPECT_EQ(record["sequence"], 1);
  EXPECT_EQ(record["event"]["kind"], "exit");

  // The grant's workspace does not exist, so the command was sealed as launched and then failed
  // before any child started: its end is kept in the run's guard directory.
  const auto processes = box.data_dir() / "project-imports-native" / "processes";
  const auto claim = processes / "claims" / fixture::kJob;
  const auto guard = processes / fixture::grant()["processGrant"]["markerRef"].get<std::string>();
  for (const auto& file :
       {claim / "reserved.json", claim / "decision.json", guard / "process-terminal.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_EQ(test_support::read_file(guard / "process-terminal.json"), posted);
  EXPECT_EQ(record["event"]["exitCode"], 1);

  stop_cleanly(*child);
}

TEST_F(ProcessJobsApp, ACodingAgentJobLeftUnreleasedLooksForALateRemovalOfItsTask) {
  // The end of the run is refused once, so the job is not released and its task may have been
  // removed meanwhile; the shutdown delivers that end again.
  const json error = {{"code", "not_found"},
                      {"message", "The imported command was not found."},
                      {"nextAction", "none"}};
  const json refused = {{"method", "POST"},
                        {"path", kAppend},
                        {"status", 200},
                        {"times", 1},
                        {"body", {{"ok", false}, {"error", error}}}};
  ASSERT_NO_FATAL_FAILURE(launch(json::array({refused})));
  ASSERT_NO_FATAL_FAILURE(grant_job());
  // Saved removals are also read when the agent service comes up; that read comes first here,
  // so only a read after the refused end is the job's.
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to("/removals").empty(); }));
  write_line(R"({"type":"project.import.process_requested","jobRef":")" + fixture::kJob + R"("})");
  const auto removals_after_append = [&] {
    bool appended = false;
    for (const auto& r : test_support::read_json_lines(box.agent_log())) {
      const std::string path = r.value("path", "");
      appended = appended || path == kAppend;
      if (appended && path == "/removals" && r.value("method", "") == "GET")
        return true;
    }
    return false;
  };
  ASSERT_TRUE(test_support::eventually(removals_after_append)) << child->stderr_text() << paths();
  EXPECT_EQ(requests_to(kAppend).size(), 1u) << paths();

  stop_cleanly(*child);
  EXPECT_EQ(requests_to(kAppend).size(), 2u) << paths();
  EXPECT_EQ(child->stderr_text().find("Late task shutdown could not be checked"),
            std::string::npos);
}

// A run killed while its claims waited leaves their reservations behind. The next run claims the
// same jobs under its own native generation, and, the agent service having nothing for them, each
// job is released, so the quit is clean.
TEST_F(ProcessJobsApp, JobsReservedByAKilledRunAreClaimedAfterTheRestart) {
  const std::vector<std::string> jobs = {"6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b",
                                         "6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2c",
                                         "6a0e1f2b-3c4d-4e5f-8a6b-7c8d9e0f1a2d"};
  const json slow = {{"method", "POST"},
                     {"path", kClaim},
                     {"status", 200},
                     {"delayMs", 60000},
                     {"body", json::object()}};
  ASSERT_NO_FATAL_FAILURE(launch(json::array({slow})));
  ASSERT_TRUE(test_support::eventually([&] { return !requests_to(kReady).empty(); }));
  for (const auto& job : jobs)
    write_line(requested(job));
  const auto claims = box.data_dir() / "project-imports-native" / "processes" / "claims";
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& job : jobs) {
      if (!std::filesystem::exists(claims / job / "reserved.json"))
        return false;
    }
    return true;
  })) << paths();
  ASSERT_NO_FATAL_FAILURE(kill_run());

  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(test_support::eventually([&] { return requests_to(kReady).size() == 2; }));
  const std::string native =
      json::parse(requests_to(kReady)[1]["body"].get<std::string>())["nativeGeneration"];
  for (const auto& job : jobs)
    write_line(requested(job));
  const auto claimed_by_this_run = [&] {
    std::size_t found = 0;
    for (const auto& request : requests_to(kClaim)) {
      const json body = json::parse(request["body"].get<std::string>());
      found += body["nativeGeneration"] == native ? 1u : 0u;
    }
    return found == jobs.size();
  };
  ASSERT_TRUE(test_support::eventually(claimed_by_this_run)) << child->stderr_text() << paths();
  for (const auto& job : jobs) {
    const json reserved = json::parse(test_support::read_file(claims / job / "reserved.json"));
    EXPECT_EQ(reserved["nativeGeneration"], native);
  }
  stop_cleanly(*child);
  EXPECT_EQ(child->stderr_text().find("Import shutdown remains unconfirmed"), std::string::npos);
}

}  // namespace
}  // namespace caldermoss::app_harness
