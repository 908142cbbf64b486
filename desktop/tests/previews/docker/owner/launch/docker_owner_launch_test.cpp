// The owner launch against scripted owner children and the development agent service.

#include "previews/docker/owner/launch/docker_owner_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "../../../../vault/project_secrets/sidecar_fixture.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_owner_launch {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

constexpr const char* kNative = "5f0c7a3e-2b1d-4c8e-9a6f-0d4e3b2a1c9f";
constexpr const char* kJob = "0b6f3c2a-9d8e-4f1a-b7c6-5e4d3a2b1c0d";
constexpr const char* kAppend = "/project-previews/docker/native/append";
constexpr const char* kPoll = "/project-previews/docker/native/poll";
constexpr const char* kComplete = "/project-previews/docker/native/complete";

// Serves both as the line the child prints and as the text of its result.json. The scripts put it
// between single quotes, so it must contain none.
constexpr const char* kFinished =
    R"({"kind":"finished","receiptRef":"r-1","result":"completed","exitCode":0,)"
    R"("cleanupConfirmed":true,"trackedUnchanged":true,"reason":null})";

// Quotes a path for the shell scripts below; the path itself must not contain a single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Each test writes a shell script to act as the owner child, sets what the agent service answers,
// runs the launch, and then judges it by the service's request log and by the files left in the
// job directory and in base_. The job directory is made once per test, so a test that launches
// twice has to remove the files of the first run itself.
class OwnerLaunchTest : public caldermoss::testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    base_ = fs::canonical(dir.path());
    fs::create_directories(base_ / "app");
    fs::permissions(base_ / "app", fs::perms::owner_all);
    job_ = *docker_registry::request(docker_registry::root_of(base_ / "app"), {kJob, "p-1", "v-1"});
    script_ = base_ / "owner";
  }

  // An owner child that records its start-up line and every later input line, runs `body`
  // between them and ends with `status`. Input lines are read until the parent closes them;
  // without `write_result` it leaves at once, recording nothing.
  void owner(const std::string& body, int status = 0, bool write_result = true) {
    // SIGPIPE is ignored so that writing to a pipe the parent has closed does not kill the script
    // before it records its result. The first read takes the start-up line, and a plain > stores
    // it apart from the later input.
    std::string text = "#!/bin/sh\ntrap '' PIPE\nIFS= read -r init\nprintf '%s\\n' \"$init\" > " +
                       quoted(base_ / "init-line") + "\n" + body + "\n";
    if (write_result) {
      // This loop ends only at end of input, so result.json is written after the parent has closed
      // its side.
      text += "while IFS= read -r line; do printf '%s\\n' \"$line\" >> " +
              quoted(base_ / "inputs") + "; done\n";
      // The umask gives result.json mode 0600, the same mode the recovery test sets on its own
      // file.
      text += "umask 077\nprintf '%s' '" + std::string(kFinished) + "' > " +
              quoted(job_ / "result.json") + "\n";
    }
    text += "exit " + std::to_string(status) + "\n";
    test_support::write_file(script_, text);
    fs::permissions(script_, fs::perms::owner_all);
  }

  // Waits for the parent's cancel line before going on.
  std::string wait_for_cancel() const {
    // The cancel line is recorded before the loop breaks. Further lines are picked up by the
    // reading loop that owner() adds at the end, so a second cancel would show in the inputs file
    // too.
    return "while IFS= read -r line; do printf '%s\\n' \"$line\" >> " + quoted(base_ / "inputs") +
           "; case \"$line\" in *cancel*) break;; esac; done";
  }

  DockerInit init() const {
    DockerInit i;
    i.grant.jobRef = kJob;
    i.appData = (base_ / "app").string();
    i.ownerRoot = job_.string();
    i.daemon = "{}";
    i.environment.emplace("API_KEY", secret::SecretString::copy_of("value-123"));
    return i;
  }

  // Copies of a stop_source share one stop state, so a test that keeps its own copy can see
  // afterwards whether the launch requested a stop.
  std::expected<void, SourceFault> launch(std::stop_source cancel, LaunchOptions options = {}) {
    options.executable = script_;
    return run(init(), docker_drive::DockerHttp(kNative, supervisor, supervisor->generation()),
               std::move(cancel), options);
  }

  // The agent service's log lags a little behind its answers: wait for `at_least` bodies.
  std::vector<Json> bodies(std::string_view path, std::size_t at_least = 0) {
    std::vector<Json> out;
    if (at_least > 0) {
      // The inner call passes no minimum and so does not wait again. More bodies than asked for
      // may be returned, which is why callers still check the exact count.
      EXPECT_TRUE(test_support::eventually([&] { return bodies(path).size() >= at_least; }));
    }
    for (const auto& request : received()) {
      if (request.value("path", "") == path)
        out.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return out;
  }

  // Everything the launch sent is in the log once a request sent after it is.
  void settle_log() {
    const docker_drive::DockerHttp http(kNative, supervisor, supervisor->generation());
    (void)http.post(docker_drive::Route::ready, http.ready_body());
    // The count rises with each call, so a second call in a test waits for a second ready body and
    // is not satisfied by the first.
    bodies("/project-previews/docker/native/ready", ++readies_);
  }

  // A missing file gives an empty list, which means that the child read nothing after its start-up
  // line.
  std::vector<std::string> inputs() const {
    std::vector<std::string> lines;
    std::ifstream in(base_ / "inputs");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  void answer(Json poll, Json append = Json{{"accepted", true}}) {
    routes(Json::array({route("POST", kAppend, 200, std::move(append)),
                        route("POST", kPoll, 200, std::move(poll)),
                        route("POST", kComplete, 200, Json{{"accepted", true}})}));
  }

  // The poll answer that lets the job go on; changing either member asks for a stop.
  static Json keep() { return Json{{"cancel", false}, {"current", true}}; }

  fs::path base_, job_, script_;
  std::size_t readies_ = 0;
};

// The stop is requested before the launch, so the job is marked cancelled, is never marked issued,
// and the script does not run.
TEST_F(OwnerLaunchTest, ACancelledJobStartsNoChild) {
  owner("touch " + quoted(base_ / "ran"));
  start_sidecar();
  std::stop_source cancel;
  cancel.request_stop();
  auto result = launch(cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::Cancelled);
  EXPECT_TRUE(fs::exists(job_ / "cancelled.json"));
  EXPECT_FALSE(fs::exists(job_ / "issued.json"));
  EXPECT_FALSE(fs::exists(base_ / "ran"));
}

TEST_F(OwnerLaunchTest, EventsAreRelayedInOrderAndTheStoredResultCompletesTheJob) {
  answer(keep());
  owner(R"(echo '{"kind":"started"}'; echo '{"kind":"stdout","data":"one"}'; )"
        R"(echo '{"kind":"stderr","data":"two"}'; echo ')" +
        std::string(kFinished) + "'");
  start_sidecar();
  std::stop_source cancel;
  ASSERT_TRUE(launch(cancel));
  EXPECT_FALSE(cancel.stop_requested());

  // The script prints four lines but only three are appended: the final event goes to the complete
  // route instead.
  const auto appended = bodies(kAppend, 3);
  ASSERT_EQ(appended.size(), 3U);
  const Json events[] = {Json{{"kind", "started"}}, Json{{"kind", "stdout"}, {"data", "one"}},
                         Json{{"kind", "stderr"}, {"data", "two"}}};
  for (std::size_t i = 0; i < appended.size(); ++i) {
    EXPECT_EQ(appended[i]["jobRef"], kJob);
    EXPECT_EQ(appended[i]["nativeGeneration"], kNative);
    // Sequence numbers start at 1, so the event at index 0 carries 1 and the last of the three
    // carries 3.
    EXPECT_EQ(appended[i]["sequence"], i + 1);
    EXPECT_EQ(appended[i]["event"], events[i]);
  }
  const auto completed = bodies(kComplete, 1);
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0]["event"], Json::parse(kFinished));
  EXPECT_FALSE(bodies(kPoll).empty());
  EXPECT_TRUE(fs::exists(job_ / "issued.json"));
  EXPECT_FALSE(fs::exists(job_ / "cancelled.json"));

  // The child got one line: the whole start-up record, values included, and nothing after it.
  const auto line = Json::parse(test_support::read_file(base_ / "init-line"));
  EXPECT_EQ(line["grant"]["jobRef"], kJob);
  EXPECT_EQ(line["environment"], (Json{{"API_KEY", "value-123"}}));
  EXPECT_TRUE(inputs().empty());
}

// The child still stores its own result with receipt r-1, so finding r-2 in the posted event shows
// that the recovery's file takes precedence.
TEST_F(OwnerLaunchTest, RecoverysResultIsPostedInPlaceOfTheChilds) {
  answer(keep());
  owner("echo '" + std::string(kFinished) + "'");
  const Json recovered = {{"kind", "finished"},        {"receiptRef", "r-2"},
                          {"result", "failed"},        {"exitCode", nullptr},
                          {"cleanupConfirmed", true},  {"trackedUnchanged", false},
                          {"reason", "runtime_failed"}};
  test_support::write_file(job_ / "recovery-result.json", recovered.dump());
  fs::permissions(job_ / "recovery-result.json", fs::perms::owner_read | fs::perms::owner_write);
  start_sidecar();
  ASSERT_TRUE(launch(std::stop_source()));
  const auto completed = bodies(kComplete, 1);
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0]["event"], recovered);
}

TEST_F(OwnerLaunchTest, TheAgentServiceStopsTheJobOnceHoweverOftenItSaysSo) {
  struct Case {
    const char* name;
    Json poll;
    Json append;
  };
  const Case cases[] = {
      {"cancel", Json{{"cancel", true}, {"current", true}}, Json{{"accepted", true}}},
      {"not current", Json{{"cancel", false}, {"current", false}}, Json{{"accepted", true}}},
      {"append refused", keep(), Json{{"accepted", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.poll, c.append);
    // The script appends to this file, so a cancel line left from the previous case would be
    // counted as a second one.
    fs::remove(base_ / "inputs");
    fs::remove(job_ / "cancelled.json");
    fs::remove(job_ / "issued.json");
    fs::remove(job_ / "result.json");
    // Slow enough after the cancel that several polls answer in the meantime.
    owner(R"(echo '{"kind":"started"}'; echo '{"kind":"stdout","data":"a"}'; )" +
          wait_for_cancel() + R"(; echo '{"kind":"stdout","data":"b"}'; sleep 1.2; echo ')" +
          kFinished + "'");
    // The service is started once and its log grows over all the cases, so the appends are counted
    // from the number already there: the second case starts at 3 and waits for 6.
    if (!supervisor)
      start_sidecar();
    const auto before = bodies(kAppend).size();
    std::stop_source cancel;
    ASSERT_TRUE(launch(cancel));
    EXPECT_TRUE(cancel.stop_requested());
    EXPECT_TRUE(fs::exists(job_ / "cancelled.json"));
    // Exactly one cancel line, although the refusing answers go on while the script sleeps.
    EXPECT_EQ(inputs(), std::vector<std::string>{R"({"kind":"cancel","sequence":1})"});
    // Events that follow a refusal are still relayed.
    EXPECT_EQ(bodies(kAppend, before + 3).size() - before, 3U);
  }
}

TEST_F(OwnerLaunchTest, PollsMayFailForAWhileButNotForLong) {
  Json failing = route("POST", kPoll, 500, Json{{"message", "busy"}});
  // Two failures at a 50 ms interval stay far below the two seconds allowed, so the first launch
  // must end without a stop.
  failing["times"] = 2;
  routes(Json::array({failing, route("POST", kPoll, 200, keep()),
                      route("POST", kComplete, 200, Json{{"accepted", true}})}));
  owner("sleep 1; echo '" + std::string(kFinished) + "'");
  start_sidecar();
  LaunchOptions options;
  options.poll_interval = 50ms;
  options.poll_failures = 2s;
  std::stop_source cancel;
  ASSERT_TRUE(launch(cancel, options));
  EXPECT_FALSE(cancel.stop_requested());

  // Now every poll fails. The script prints its final event only after its wait for a cancel, and
  // the 300 ms limit is what brings that cancel.
  routes(Json::array({route("POST", kPoll, 500, Json{{"message", "busy"}}),
                      route("POST", kComplete, 200, Json{{"accepted", true}})}));
  fs::remove(job_ / "issued.json");
  fs::remove(job_ / "result.json");
  owner(wait_for_cancel() + "; echo '" + std::string(kFinished) + "'");
  options.poll_failures = 300ms;
  // The same stop source can be used again only because the first launch left it unrequested; a
  // requested stop cannot be taken back.
  ASSERT_TRUE(launch(cancel, options));
  EXPECT_TRUE(cancel.stop_requested());
  EXPECT_TRUE(fs::exists(job_ / "cancelled.json"));
}

// The first line is valid JSON but has the form of the parent's own cancel message. The
// well-formed started event after it must not be appended either, while the stored result still
// lets the launch succeed.
TEST_F(OwnerLaunchTest, ALineThatIsNotAnEventStopsTheJobAndTheRelay) {
  answer(keep());
  owner(R"(echo '{"kind":"cancel","sequence":1}'; echo '{"kind":"started"}'; )"
        R"(echo '{"kind":"stdout","data":"x","more":1}'; echo ')" +
        std::string(kFinished) + "'");
  start_sidecar();
  std::stop_source cancel;
  ASSERT_TRUE(launch(cancel));
  EXPECT_TRUE(cancel.stop_requested());
  // An empty list proves nothing while the log may lag, so the log is settled before the absence
  // is checked.
  settle_log();
  EXPECT_TRUE(bodies(kAppend).empty());
}

TEST_F(OwnerLaunchTest, AChildThatOutstaysItsFinalEventIsStoppedAndTheLaunchReturns) {
  answer(keep());
  // It reports its end but neither exits nor reads its input again.
  owner("echo $$ > " + quoted(base_ / "pid") + "; echo '" + std::string(kFinished) +
            "'; exec sleep 60",
        0, false);
  start_sidecar();
  LaunchOptions options;
  // Both waits are cut short. The child would sleep for 60 seconds, so returning within 10 shows
  // that the launch did not wait for it to end by itself.
  options.exit_wait = 200ms;
  options.exit_grace = 100ms;
  const auto begun = std::chrono::steady_clock::now();
  auto result = launch(std::stop_source(), options);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ShutdownUnconfirmed);
  // Nothing of the child runs after the launch.
  const auto pid = static_cast<pid_t>(std::stoi(test_support::read_file(base_ / "pid")));
  // Signal 0 only tests whether the process exists. An unreaped child would still be found, so
  // this also requires the launch to have collected it. The script's exec keeps the recorded pid
  // valid for the sleep.
  EXPECT_NE(::kill(pid, 0), 0);
  settle_log();
  EXPECT_TRUE(bodies(kComplete).empty());
}

// The child stores a complete result and then exits with 1: the exit status outweighs the file,
// and nothing is posted.
TEST_F(OwnerLaunchTest, AChildThatFailsPostsNothing) {
  answer(keep());
  owner("echo '" + std::string(kFinished) + "'", 1);
  start_sidecar();
  auto result = launch(std::stop_source());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::ShutdownUnconfirmed);
  settle_log();
  EXPECT_TRUE(bodies(kComplete).empty());

  // A clean exit without a stored result posts nothing either.
  fs::remove(job_ / "issued.json");
  // The failed run did store a result, which would otherwise be found by the next launch.
  fs::remove(job_ / "result.json");
  owner("", 0, false);
  // Here the launch itself succeeds, so a caller cannot take success to mean that a final event
  // was posted.
  EXPECT_TRUE(launch(std::stop_source()));
  settle_log();
  EXPECT_TRUE(bodies(kComplete).empty());
}

}  // namespace
}  // namespace caldermoss::previews::docker_owner_launch
