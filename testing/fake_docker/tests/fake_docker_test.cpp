// The fake client as the preview runtime's tests rely on it: state kept across calls, the labels
// Compose would set, the recorded calls, and the scripted failures and holds.

#include "fake_docker/fake_docker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "test_support/premise.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::fake_docker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::TempDir;

// The -1 stands for a client that gave no exit code, so it matches no status a test expects.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Builds the launch shared by run() and the tests that spawn a client themselves. The host flag
// goes ahead of the command, and PATH goes after the caller's variables, an order the test of
// recorded calls compares exactly.
process::LaunchOptions options(const FakeDocker& docker, std::vector<std::string> args,
                               std::vector<std::string> env) {
  process::LaunchOptions launch;
  launch.executable = docker.executable();
  launch.argv = {docker.executable().string(), "--host", docker.host()};
  for (auto& arg : args)
    launch.argv.push_back(std::move(arg));
  launch.environment = std::move(env);
  launch.environment.push_back("PATH=/usr/bin:/bin");
  launch.out = process::Stdio::pipe();
  launch.err = process::Stdio::pipe();
  return launch;
}

// Waits for the client to end, for at most 30 seconds. A launch that gives no result throws, so a
// test fails there instead of comparing empty output.
Ran run(const FakeDocker& docker, std::vector<std::string> args,
        std::vector<std::string> env = {}) {
  auto result = process::run(options(docker, std::move(args), std::move(env)),
                             {.time_limit = std::chrono::seconds(30)});
  if (!result)
    throw std::runtime_error(result.error().message);
  return {result->status.code.value_or(-1), result->stdout_text, result->stderr_text};
}

// A Compose file as the preview runtime renders it, reduced to what the fake reads.
fs::path compose_file(const TempDir& temp, const std::string& owner, const std::string& secret) {
  json labels = {{"com.caldermoss.preview.owner", owner},
                 {"com.caldermoss.preview.configuration", std::string(64, 'c')}};
  // The braces become JSON objects wherever each element is a pair that starts with a string. The
  // api image name is built from the owner, "ab" giving "caldermoss-preview-ab-api", and tests
  // that skip the build must add an image of exactly that name. The `:?` form makes the web
  // service's variable required, with the text after it as the error.
  json file = {
      {"name", "cm-" + owner},
      {"services",
       {{"web",
         {{"image", "nginx:1"},
          {"labels", labels},
          {"environment", {{"TOKEN", "${" + secret + ":?Required project value is missing}"}}}}},
        {"api",
         {{"image", "caldermoss-preview-" + owner + "-api"},
          {"build", {{"context", temp.path().string()}, {"labels", labels}}},
          {"labels", labels}}}}},
      {"networks", {{"default", {{"labels", labels}}}}}};
  auto path = temp / "compose.json";
  test_support::write_file(path, file.dump());
  return path;
}

// Puts the options that hold for the whole project before the subcommand, which `tail` starts with
// its own flags. The project name is the same "cm-" plus owner that compose_file writes as the
// file's name.
std::vector<std::string> compose(const std::string& owner, const fs::path& file,
                                 std::vector<std::string> tail) {
  std::vector<std::string> args = {"compose",     "--ansi", "never",      "--project-name",
                                   "cm-" + owner, "--file", file.string()};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// Follows one project from build to cleanup, using the commands a cleanup would: list by owner
// label, inspect, then remove by full id. The steps depend on each other, since each works on the
// state the earlier calls left in the folder.
TEST(FakeDocker, ComposeRunLeavesLabelledResourcesThatTheCleanupCommandsFindAndRemove) {
  TempDir temp;
  FakeDocker docker(temp / "docker");
  const std::string owner = "0123456789abcdef0123456789abcdef";
  auto file = compose_file(temp, owner, "CALDERMOSS_VALUE_X");

  // The build supplies the api image and the pull supplies nginx:1. Both must come before the
  // `up`, which is told neither to build nor to pull.
  ASSERT_EQ(run(docker, compose(owner, file, {"build"})).code, 0);
  ASSERT_EQ(run(docker, {"pull", "--platform", "linux/amd64", "nginx:1"}).code, 0);
  auto inspected = run(
      docker, {"image", "inspect", "--format",
               R"({"volumes":{{json .Config.Volumes}},"healthcheck":{{json .Config.Healthcheck}}})",
               "caldermoss-preview-" + owner + "-api"});
  // The built image sets neither volumes nor a healthcheck, and the template's json function
  // prints an absent value as null.
  EXPECT_EQ(inspected.out, "{\"volumes\":null,\"healthcheck\":null}\n");

  // Without --detach the client stays until the containers end, so on return both are stopped but
  // still exist. The listings below rely on that.
  auto up = run(
      docker,
      compose(owner, file, {"up", "--no-build", "--pull", "never", "--abort-on-container-exit"}),
      {"CALDERMOSS_VALUE_X=v"});
  ASSERT_EQ(up.code, 0) << up.err;

  const std::string filter = "label=com.caldermoss.preview.owner=" + owner;
  auto listed =
      run(docker, {"container", "ls", "--quiet", "--no-trunc", "--filter", filter, "--all"});
  // Stops the test before ids[0] and ids[1] are read if a service, web or api, left no container.
  ASSERT_EQ(docker.containers().size(), 2u);
  std::vector<std::string> ids;
  for (const auto& c : docker.containers())
    ids.push_back(c["Id"]);
  // Compares whole ids, which needs --no-trunc, and expects the listing in the order in which the
  // state holds the containers.
  EXPECT_EQ(listed.out, ids[0] + "\n" + ids[1] + "\n");
  // Stopped containers are listed only with --all.
  EXPECT_EQ(run(docker, {"container", "ls", "--quiet", "--filter", filter}).out, "");

  auto labels = json::parse(
      run(docker, {"container", "inspect", "--format", "{{json .Config.Labels}}", ids[0]}).out);
  // The compose file never sets this label: it is added from the project name, next to the owner
  // label that the file does set.
  EXPECT_EQ(labels["com.docker.compose.project"], "cm-" + owner);
  EXPECT_EQ(labels["com.caldermoss.preview.owner"], owner);
  auto networks = run(docker, {"network", "ls", "--quiet", "--no-trunc", "--filter", filter});
  ASSERT_EQ(docker.networks().size(), 1u);
  const std::string network = docker.networks()[0]["Id"];
  EXPECT_EQ(networks.out, network + "\n");
  auto network_labels =
      json::parse(run(docker, {"network", "inspect", "--format", "{{json .Labels}}", network}).out);
  EXPECT_EQ(network_labels["com.docker.compose.project"], "cm-" + owner);

  // A network is removed only once no container is attached to it.
  EXPECT_EQ(run(docker, {"network", "rm", network}).code, 1);
  // The removal prints the id it was given, and with both containers gone the network can be
  // removed next.
  for (const auto& id : ids)
    EXPECT_EQ(run(docker, {"container", "rm", "--force", id}).out, id + "\n");
  EXPECT_EQ(run(docker, {"network", "rm", network}).code, 0);
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
  // Removing a container twice is an error even with --force, so a cleanup that repeats itself has
  // to expect status 1 and this message.
  auto removed_again = run(docker, {"container", "rm", "--force", ids[0]});
  EXPECT_EQ(removed_again.code, 1);
  EXPECT_EQ(removed_again.err, "Error response from daemon: No such container: " + ids[0] + "\n");
}

TEST(FakeDocker, UpRefusesAMissingRequiredValueAndAMissingImage) {
  TempDir temp;
  FakeDocker docker(temp / "docker");
  const std::string owner = "ab";
  auto file = compose_file(temp, owner, "CALDERMOSS_VALUE_X");
  auto up = compose(owner, file, {"up", "--no-build", "--pull", "never"});
  // Both images are present, so the missing variable is the only thing left that can make the
  // first `up` fail.
  docker.add_image("nginx:1");
  docker.add_image("caldermoss-preview-ab-api");

  auto missing_value = run(docker, up);
  EXPECT_EQ(missing_value.code, 1);
  EXPECT_NE(missing_value.err.find("Required project value is missing"), std::string::npos);
  // The refusal comes before anything is created, so no half-started project is left behind.
  EXPECT_TRUE(docker.containers().empty());

  // A second state folder without images, with the value now given, so that only the image can be
  // missing. The error names api rather than web because the JSON library keeps object keys
  // sorted, which puts api first in the file.
  FakeDocker bare(temp / "bare");
  auto missing_image = run(bare, up, {"CALDERMOSS_VALUE_X=v"});
  EXPECT_EQ(missing_image.code, 1);
  EXPECT_EQ(missing_image.err,
            "Error response from daemon: No such image: caldermoss-preview-ab-api\n");
}

TEST(FakeDocker, RecordsEveryCallWithItsEnvironmentAndRefusesAnotherHost) {
  TempDir temp;
  FakeDocker docker(temp / "docker", "abc");
  EXPECT_EQ(run(docker, {"info", "--format", "{{.ID}} {{.OSType}}"}, {"HOME=/h"}).out,
            "abc linux\n");
  // Changes the answers of the daemon behind the same state folder, so the next call sees the new
  // identity without a new FakeDocker.
  docker.set_daemon("def", "windows");
  EXPECT_EQ(run(docker, {"info", "--format", "{{.ID}} {{.OSType}}"}).out, "def windows\n");

  // Takes the pipes and environment from options(), then replaces the whole argument list, since
  // options() would name the right host.
  auto launch = options(docker, {"info"}, {});
  launch.argv = {docker.executable().string(), "--host", "unix:///elsewhere.sock", "info"};
  auto other = process::run(std::move(launch));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status.code, 1);

  auto calls = docker.calls();
  // Three, because the refused call is recorded like the two that were answered.
  ASSERT_EQ(calls.size(), 3u);
  // command() leaves out the leading --host and its value, so the comparison starts at the
  // subcommand.
  EXPECT_EQ(calls[0].command(),
            (std::vector<std::string>{"info", "--format", "{{.ID}} {{.OSType}}"}));
  // The state variable the client script adds is not the caller's, so it is not recorded.
  EXPECT_EQ(calls[0].env, (std::vector<std::pair<std::string, std::string>>{
                              {"HOME", "/h"}, {"PATH", "/usr/bin:/bin"}}));
  // The recorded arguments do not include the program's name: index 0 is --host and index 1 its
  // value.
  EXPECT_EQ(calls[2].args[1], "unix:///elsewhere.sock");
}

// The client run as `info` with PATH alone, as the product hands it an environment of its own,
// where tracing is refused outright (a container's system call filter): the status it ends with.
int info_where_tracing_is_refused(const FakeDocker& docker) {
  // All made before the fork: the child only makes system calls.
  std::string client = docker.executable().string(), host = docker.host();
  // execve takes pointers to non-const char, so the literals are copied into arrays that can be
  // passed without a cast.
  char host_flag[] = "--host", info[] = "info", path[] = "PATH=/usr/bin:/bin";
  char* argv[] = {client.data(), host_flag, host.data(), info, nullptr};
  char* env[] = {path, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Status 126 means the refusal could not be set up and 127 that the client did not start, so
    // neither reads as the client's success. _exit leaves out the exit handlers and buffered
    // output copied from the test process.
    if (!test_support::refuse_ptrace_from_here())
      ::_exit(126);
    ::execve(argv[0], argv, env);
    ::_exit(127);
  }
  if (pid < 0)
    return -1;
  int status = 0;
  // Polls with WNOHANG so that a client that hangs cannot block the test for good. After 30
  // seconds it is killed and then waited for, which leaves no zombie.
  if (!test_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(30))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A client ended by a signal has no exit status and gives -1, which the caller's check for 0
  // rejects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program is a sanitizer build like the test, and the product hands it an environment of its
// own, without the run's options: where tracing is refused, so that the leak checker cannot stop
// its threads, a call still ends as its command does, and records the caller's environment alone.
TEST(FakeDocker, ACallEndsAsItsCommandDoesWhereTracingIsRefused) {
  TempDir temp;
  const FakeDocker docker(temp / "docker", "abc");
  EXPECT_EQ(info_where_tracing_is_refused(docker), 0);
  const auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env,
            (std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}));
}

TEST(FakeDocker, ScriptedAnswersReplaceOrFollowTheCommandForAsManyCallsAsAsked) {
  TempDir temp;
  FakeDocker docker(temp / "docker");
  std::string id = docker.add_container("x", owner_labels("o", "d"));
  // The first answer stands in for one `container rm` and is then used up, so the second removal
  // reaches the real command. The other has `perform` set: the pull is carried out and the text is
  // printed as well.
  docker.script(json::array(
      {{{"command", "container rm"}, {"times", 1}, {"stderr", "boom\n"}, {"exitCode", 3}},
       {{"command", "pull"}, {"perform", true}, {"stdout", "token=${SECRET}\n"}}}));

  auto failed = run(docker, {"container", "rm", "--force", id});
  EXPECT_EQ(failed.code, 3);
  EXPECT_EQ(failed.err, "boom\n");
  EXPECT_EQ(docker.containers().size(), 1u);  // a replaced command does nothing
  EXPECT_EQ(run(docker, {"container", "rm", "--force", id}).code, 0);
  EXPECT_TRUE(docker.containers().empty());

  auto pulled = run(docker, {"pull", "alpine"}, {"SECRET=s3"});
  EXPECT_EQ(pulled.code, 0);
  // ${SECRET} is filled in from the calling client's environment, so SECRET=s3 gives "token=s3".
  // The text is searched for, not compared whole, as the pull is performed too.
  EXPECT_NE(pulled.out.find("token=s3\n"), std::string::npos);
  EXPECT_EQ(docker.images().size(), 1u);
}

TEST(FakeDocker, HeldUpRunsUntilItsFileAppearsOrItIsSignalled) {
  TempDir temp;
  FakeDocker docker(temp / "docker");
  docker.add_image("nginx:1");
  docker.add_image("caldermoss-preview-o-api");
  auto file = compose_file(temp, "o", "V");
  auto release = temp / "release";
  docker.script(json::array({{{"command", "compose up"},
                              {"perform", true},
                              {"untilFile", release.string()},
                              {"exitCode", 2}}}));
  auto up = compose("o", file, {"up", "--no-build", "--pull", "never"});

  // Spawned rather than passed to run(), which would return only after the client ended, while the
  // state has to be looked at during the hold.
  auto held = process::Child::spawn(options(docker, up, {"V=1"}));
  ASSERT_TRUE(held);
  ASSERT_TRUE(test_support::eventually([&] { return docker.containers().size() == 2; }));
  EXPECT_TRUE(docker.containers()[0]["State"]["Running"]);
  // The file is empty because its appearance alone ends the hold.
  test_support::write_file(release, "");
  auto status = held->wait(
      async_runtime::Deadline::after(async_runtime::steady_clock(), std::chrono::seconds(20)));
  ASSERT_TRUE(status);
  // The status is the script's exitCode, given although the command itself was performed.
  EXPECT_EQ(status->code, 2);
  EXPECT_FALSE(docker.containers()[0]["State"]["Running"]);

  // Signalled, the client dies and its containers keep running, as with a real daemon.
  docker.script(json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  auto hung = process::Child::spawn(options(docker, up, {"V=1"}));
  ASSERT_TRUE(hung);
  // The stopped containers of the first `up` are still in the state, so a count of two would be
  // met at once. Only the running flag shows that the second `up` has got this far.
  ASSERT_TRUE(test_support::eventually([&] {
    auto containers = docker.containers();
    return containers.size() == 2 && containers[0]["State"]["Running"] == true;
  }));
  auto ended = hung->terminate(std::chrono::seconds(5));
  EXPECT_TRUE(ended.signal.has_value());
  EXPECT_TRUE(docker.containers()[0]["State"]["Running"]);
  // The signalled call counts too, so a call must be recorded without waiting for its end.
  EXPECT_EQ(docker.calls({"compose"}).size(), 2u);
}

TEST(FakeDocker, ComposeDownAndLsSeeTheProject) {
  TempDir temp;
  FakeDocker docker(temp / "docker");
  docker.add_image("nginx:1");
  docker.add_image("caldermoss-preview-o-api");
  auto file = compose_file(temp, "o", "V");
  // With --detach the client returns while both containers run, which is what the "running(2)"
  // below counts: web and api.
  ASSERT_EQ(run(docker, compose("o", file, {"up", "--detach"}), {"V=1"}).code, 0);
  auto listed = json::parse(run(docker, {"compose", "ls", "--all", "--format", "json"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["Name"], "cm-o");
  EXPECT_EQ(listed[0]["Status"], "running(2)");
  // Runs without V, which `up` requires: taking a project down must not depend on its secret
  // values.
  ASSERT_EQ(run(docker, compose("o", file, {"down"})).code, 0);
  EXPECT_TRUE(docker.containers().empty());
  EXPECT_TRUE(docker.networks().empty());
}

}  // namespace
}  // namespace caldermoss::fake_docker
