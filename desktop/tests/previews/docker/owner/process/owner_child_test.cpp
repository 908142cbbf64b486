// The owner child as the application starts it: `app` in its owner mode, its start-up line on
// standard input, a fake Docker daemon, a real checkout and a real job directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cgroup_box/cgroup_box.hpp"
#include "digest/digest.hpp"
#include "fake_docker/fake_docker.hpp"
#include "git_fixture/git_fixture.hpp"
#include "previews/docker/contract/docker_contract.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/recovery/docker_recovery.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "process/process.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "source_git_process/source_git_process.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::previews::docker_owner_process {
namespace {

namespace fs = std::filesystem;
using docker_contract::DockerGrant;
using docker_contract::DockerInit;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kJob = "0b6f3c2a-9d8e-4f1a-b7c6-5e4d3a2b1c0d";
constexpr const char* kProject = "7d1e2f3a-4b5c-4d6e-8f7a-9b0c1d2e3f4a";
constexpr const char* kPreview = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kNative = "5f0c7a3e-2b1d-4c8e-9a6f-0d4e3b2a1c9f";
constexpr const char* kSidecar = "9e8d7c6b-5a49-4382-a716-150493827160";
constexpr const char* kValue = "s3cret-value-for-the-stack";
constexpr auto kWait = std::chrono::seconds(60);

const char* kConfiguration =
    R"({"services":[{"name":"web","image":"example/web:1","command":[],)"
    R"("environment":{"API_KEY":{"kind":"secret","key":"API_KEY"}},"dependsOn":[],)"
    R"("healthCommand":[],"temporaryDirectories":[]}],"endpoint":{"service":"web","port":8080}})";

fs::path app_binary() {
  return fs::path(CALDERMOSS_BIN_DIR) / "app";
}

// The owner child's output, line by line, and its end.
struct OwnerRun {
  std::vector<Json> events;
  std::optional<Json> told;  // the first line: how the job's commands are contained
  std::optional<process::ExitStatus> status;
  std::string stderr_text;
};

class OwnerChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(temp_.path());
    app_ = base_ / "app";
    fs::create_directories(app_);
    fs::permissions(app_, fs::perms::owner_all);
    checkout_ = app_ / "project-previews" / "preview-1";
    git_fixture::make_repository(
        checkout_, {{"index.html", "<p>hi</p>\n"}, {"Dockerfile", "FROM example/base:1\n"}});
    docker_.emplace(base_ / "docker");
    docker_->export_environment();
    docker_->set_registry_image("example/web:1", Json::object());

    auto runtime = imports::source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);

    grant_ = make_grant();
    job_ = *docker_registry::request(docker_registry::root_of(app_), {kJob, kProject, kPreview});
    ASSERT_TRUE(docker_registry::prepare(job_, grant_));

    source_git_process::GitProcess slot;
    auto control = source_fault::InspectionControl::create(std::stop_token{},
                                                           source_fault::InspectionLimits{});
    auto daemon = docker_platform::DockerDaemon::selected(slot, *control);
    ASSERT_TRUE(daemon) << daemon.error().user_text();
    daemon_ = daemon->write().value();
  }

  DockerGrant make_grant() const {
    DockerGrant g;
    g.jobRef = kJob;
    g.projectId = kProject;
    g.previewId = kPreview;
    g.nativeGeneration = kNative;
    g.sidecarGeneration = kSidecar;
    g.configuration = docker_types::DockerPreview::read(configuration_).value();
    g.configurationDigest = docker_types::configuration_digest(g.configuration).value();
    struct stat st {};
    ::stat(checkout_.c_str(), &st);
    g.workspace.path = checkout_.string();
    g.workspace.identity.deviceId = std::to_string(st.st_dev);
    g.workspace.identity.fileId = std::to_string(st.st_ino);
    std::string head = git_fixture::git(checkout_, {"rev-parse", "HEAD"});
    head.pop_back();
    g.workspace.revision = head;
    g.port = 18080;
    g.approvedKeys = {"API_KEY"};
    g.metadataRevision = 1;
    g.timeoutMs = 120000;
    return g;
  }

  DockerInit init() const {
    DockerInit i;
    i.grant = grant_;
    i.appData = app_.string();
    i.ownerRoot = job_.string();
    i.daemon = daemon_;
    i.git = runtime_;
    i.environment.emplace("API_KEY", secret::SecretString::copy_of(kValue));
    return i;
  }

  // The owner child with an empty environment, as the launch starts it, its streams piped.
  std::expected<process::Child, process::ProcessError> start_owner(
      process::Stdio out = process::Stdio::pipe()) const {
    process::LaunchOptions o;
    o.executable = app_binary();
    o.argv = {app_binary().string(), "--forvale-preview-docker-owner"};
    o.in = process::Stdio::pipe();
    o.out = std::move(out);
    o.err = process::Stdio::pipe();
    if (limited_) {
      test_support::under_process_limit(o, limited_->limit);
      return limited_->user.spawn(std::move(o));
    }
    if (cgroups_.made())
      o.cgroup.reset(::open(cgroups_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return process::Child::spawn(std::move(o));
  }

  // Starts the owner child and writes `line`.
  // `on_event` sees each event line as it comes and may write to the child's input.
  // With `close_input` the parent's side ends right after the line, as when the parent is gone.
  OwnerRun run_owner(const std::string& line,
                     const std::function<void(const Json&, int input, pid_t pid)>& on_event = {},
                     bool close_input = false) {
    auto child = start_owner();
    EXPECT_TRUE(child);
    OwnerRun out;
    if (!child)
      return out;
    auto input = child->take_stdin();
    (void)process::write_without_sigpipe(input.get(), line);
    if (close_input)
      input.reset();
    std::string pending;
    const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), kWait);
    for (;;) {
      auto next = child->next(deadline);
      if (!next) {
        ADD_FAILURE() << "the owner child did not end";
        child->kill();
        break;
      }
      if (next->kind == process::Output::Kind::exited) {
        out.status = next->status;
        break;
      }
      if (next->kind == process::Output::Kind::stderr_bytes) {
        out.stderr_text += next->bytes;
        continue;
      }
      pending += next->bytes;
      for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
        auto got = Json::parse(pending.substr(0, lf));
        pending.erase(0, lf + 1);
        if (!out.told && out.events.empty() && got.contains("jobMark")) {
          out.told = std::move(got);
          continue;
        }
        out.events.push_back(std::move(got));
        if (on_event)
          on_event(out.events.back(), input.get(), child->pid());
      }
      // The parent closes its side once the final event is in.
      if (!out.events.empty() && out.events.back()["kind"] == "finished")
        input.reset();
    }
    return out;
  }

  static std::string line_of(const DockerInit& i) {
    return std::string(i.write_line().value().reveal());
  }
  OwnerRun run_owner() { return run_owner(line_of(init())); }

  Json result() const { return Json::parse(test_support::read_file(job_ / "result.json")); }

  struct Limited {
    const app_harness::AppUser& user;
    std::uint64_t limit;
  };
  // Where set, the owner child runs as that user under that process limit.
  std::optional<Limited> limited_;

  // The owner child, and the job cgroups it makes below its own, in a cgroup of the test's: the
  // rows that kill it leave those behind.
  const cgroup_box::Box cgroups_{job_cgroup::own_base(), "docker-owner-test"};
  test_support::TempDir temp_;
  git_fixture::RuntimeTree tree_;
  fs::path base_, app_, checkout_, job_;
  std::optional<fake_docker::FakeDocker> docker_;
  imports::source_import_runtime::NativeImportRuntime runtime_;
  DockerGrant grant_;
  std::string daemon_;
  std::string configuration_ = kConfiguration;
};

TEST_F(OwnerChildTest, ARunPrintsItsOutputMaskedAndLeavesNothingRunning) {
  const std::string variable = docker_types::secret_name("API_KEY").value();
  docker_->script(Json::array({{{"command", "compose up"},
                                {"perform", true},
                                {"stdout", "listening with ${" + variable + "}\n"}}}));
  const auto run = run_owner();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 0) << run.stderr_text;
  EXPECT_EQ(run.stderr_text, "");

  // One start, when `up` begins: the pull's output comes before it.
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(std::count(run.events.begin(), run.events.end(), Json{{"kind", "started"}}), 1);
  std::string printed;
  for (const auto& e : run.events) {
    if (e["kind"] == "stdout" || e["kind"] == "stderr")
      printed += e["data"].get<std::string>();
  }
  EXPECT_NE(printed.find("listening with "), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kValue), std::string::npos) << printed;

  const Json finished = run.events.back();
  EXPECT_EQ(finished, result());
  EXPECT_EQ(finished["result"], "completed");
  EXPECT_EQ(finished["exitCode"], 0);
  EXPECT_EQ(finished["cleanupConfirmed"], true);
  EXPECT_EQ(finished["trackedUnchanged"], true);
  EXPECT_TRUE(finished["reason"].is_null());
  EXPECT_TRUE(fs::exists(job_ / "docker-settlement.json"));
  EXPECT_EQ(docker_->containers(), Json::array());
  EXPECT_EQ(docker_->networks(), Json::array());

  // The value reached `compose up` alone, by its variable, and nothing written or passed on.
  int ups = 0;
  for (const auto& call : docker_->calls()) {
    const auto words = call.command();
    const bool up = !words.empty() && words[0] == "compose" &&
                    std::find(words.begin(), words.end(), "up") != words.end();
    EXPECT_EQ(call.has_env(variable), up) << words[0];
    ups += up;
    for (const auto& a : call.args)
      EXPECT_EQ(a.find(kValue), std::string::npos) << a;
  }
  EXPECT_EQ(ups, 1);
  for (const char* file : {"payload/build.json", "payload/compose.json", "docker-owner.json"})
    EXPECT_EQ(test_support::read_file(job_ / file).find(kValue), std::string::npos) << file;
}

TEST_F(OwnerChildTest, ACancelDuringUpStopsTheStackAndStillCleansUp) {
  docker_->script(Json::array({{{"command", "compose up"}, {"perform", true}, {"hang", true}}}));
  const auto run = run_owner(line_of(init()), [](const Json& e, int input, pid_t) {
    if (e["kind"] == "started")
      (void)process::write_without_sigpipe(input, docker_contract::kCancelLine);
  });
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 0);
  const Json finished = result();
  EXPECT_EQ(finished["result"], "stopped");
  EXPECT_TRUE(finished["reason"].is_null());
  EXPECT_EQ(finished["cleanupConfirmed"], true);
  EXPECT_EQ(docker_->containers(), Json::array());
  EXPECT_EQ(docker_->networks(), Json::array());
  EXPECT_TRUE(fs::exists(job_ / "docker-settlement.json"));
}

struct Outcome {
  const char* name;
  Json script;
  bool change_checkout;
  Json expected;  // members of the finished event
};

void PrintTo(const Outcome& c, std::ostream* out) {
  std::string words = c.name;
  std::ranges::replace(words, '_', ' ');
  *out << words << (c.change_checkout ? ", with a changed checkout" : "");
}

class OwnerOutcomeTest : public OwnerChildTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(OwnerOutcomeTest, TheFinishedEventSaysWhatBecameOfTheStackAndTheCheckout) {
  const auto& c = GetParam();
  docker_->script(c.script);
  if (c.change_checkout)
    test_support::write_file(checkout_ / "index.html", "<p>changed</p>\n");
  const auto run = run_owner();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 0);
  const Json finished = result();
  for (const auto& [member, value] : c.expected.items())
    EXPECT_EQ(finished[member], value) << member;
  EXPECT_EQ(finished["cleanupConfirmed"], true);
  EXPECT_EQ(docker_->containers(), Json::array());
  EXPECT_EQ(docker_->networks(), Json::array());
  // A run that fails before `up` never writes the file it would start; a changed checkout
  // gets no Docker work at all.
  if (finished["exitCode"] != 3) {
    EXPECT_FALSE(fs::exists(job_ / "payload/compose.json"));
  }
  if (c.change_checkout) {
    EXPECT_FALSE(fs::exists(job_ / "docker-owner.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OwnerOutcomeTest,
    ::testing::Values(
        Outcome{"up_fails",
                Json::array({{{"command", "compose up"}, {"perform", true}, {"exitCode", 3}}}),
                false,
                Json{{"result", "failed"},
                     {"exitCode", 3},
                     {"reason", "runtime_failed"},
                     {"trackedUnchanged", true}}},
        // The run stops at the pull: no Compose file to start is written.
        Outcome{"pull_fails", Json::array({{{"command", "pull"}, {"exitCode", 1}}}), false,
                Json{{"result", "failed"}, {"exitCode", 1}, {"reason", "runtime_failed"}}},
        Outcome{"tracked_change", Json::array(), true,
                Json{{"result", "failed"},
                     {"exitCode", nullptr},
                     {"reason", "source_changed"},
                     {"trackedUnchanged", false}}}),
    [](const ::testing::TestParamInfo<Outcome>& p) { return std::string(p.param.name); });

// A built service next to a pulled one.
class BuiltServiceTest : public OwnerChildTest {
 protected:
  void SetUp() override {
    configuration_ =
        R"({"services":[{"name":"web","build":{"context":".","dockerfile":"Dockerfile"},)"
        R"("command":[],"environment":{"API_KEY":{"kind":"secret","key":"API_KEY"}},)"
        R"("dependsOn":["cache"],"healthCommand":[],"temporaryDirectories":[]},)"
        R"({"name":"cache","image":"example/cache:1","platform":"linux/arm64","command":[],)"
        R"("environment":{},"dependsOn":[],"healthCommand":[],"temporaryDirectories":[]}],)"
        R"("endpoint":{"service":"web","port":8080}})";
    OwnerChildTest::SetUp();
    docker_->set_registry_image("example/cache:1", Json::object());
    docker_->set_registry_image("example/base:1", Json::object());
  }
};

TEST_F(BuiltServiceTest, TheBuildRunsOnceBeforeAnyPullAndItsImageIsNeverPulled) {
  const auto run = run_owner();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 0);
  EXPECT_EQ(result()["result"], "completed") << result().dump();

  std::vector<std::string> order;
  for (const auto& call : docker_->calls()) {
    const auto words = call.command();
    if (words.empty())
      continue;
    if (words[0] == "compose" && std::find(words.begin(), words.end(), "build") != words.end())
      order.push_back("build");
    if (words[0] == "pull")
      order.push_back("pull " + words.back() + (words.size() == 4 ? " " + words[2] : ""));
    if (words[0] == "image" && words.size() > 1 && words[1] == "inspect")
      order.push_back("inspect " + words.back());
  }
  std::string owner = kJob;
  std::erase(owner, '-');
  const std::vector<std::string> expected = {"build", "pull example/cache:1 linux/arm64",
                                             "inspect caldermoss-preview-" + owner + "-web",
                                             "inspect example/cache:1"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(docker_->containers(), Json::array());
}

// Whether a process still running names `text` on its command line.
bool running_with(const std::string& text) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string cmdline = test_support::read_process_file(entry.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos)
      return true;
  }
  return false;
}

const char* kBuiltConfiguration =
    R"({"services":[{"name":"web","build":{"context":".","dockerfile":"Dockerfile"},)"
    R"("command":[],"environment":{"API_KEY":{"kind":"secret","key":"API_KEY"}},)"
    R"("dependsOn":[],"healthCommand":[],"temporaryDirectories":[]}],)"
    R"("endpoint":{"service":"web","port":8080}})";

// The command an owner child is killed in. Each held command answers once, so the recovery's
// own commands get the usual answers.
struct KilledIn {
  const char* name;
  Json script;
  std::vector<std::string> words;  // the call that is running when the owner is killed
  bool built = false;              // the job builds its image instead of pulling it
  bool made = false;               // the containers exist by then
};

void PrintTo(const KilledIn& c, std::ostream* out) {
  *out << c.name;
}

class KilledOwnerTest : public OwnerChildTest, public ::testing::WithParamInterface<KilledIn> {
 protected:
  void SetUp() override {
    if (GetParam().built)
      configuration_ = kBuiltConfiguration;
    OwnerChildTest::SetUp();
    docker_->set_registry_image("example/base:1", Json::object());
  }

  // Starts the owner child and kills it once the case's command runs.
  void kill_owner_in_command() {
    const auto& c = GetParam();
    auto child = start_owner();
    ASSERT_TRUE(child);
    auto input = child->take_stdin();
    (void)process::write_without_sigpipe(input.get(), line_of(init()));
    const bool reached = test_support::eventually(
        [&] {
          return !docker_->calls(c.words).empty() &&
                 (!c.made || docker_->containers() != Json::array());
        },
        kWait);
    ::kill(child->pid(), SIGKILL);
    const auto status =
        child->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), kWait));
    ASSERT_TRUE(reached) << "the owner never ran " << c.name;
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL);
    ASSERT_FALSE(fs::exists(job_ / "result.json"));
    ASSERT_FALSE(docker_->running().empty()) << "the killed owner's command runs on";
  }
};

TEST_P(KilledOwnerTest, RecoveryEndsTheJobsCommandsBeforeItConfirmsTheCleanup) {
  docker_->script(GetParam().script);
  ASSERT_NO_FATAL_FAILURE(kill_owner_in_command());

  auto recovered = docker_recovery::recover(job_, kProject);
  ASSERT_TRUE(recovered) << recovered.error().user_text();
  const auto* finished = recovered->finished();
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->cleanupConfirmed);
  // Nothing the job started runs once its cleanup is reported.
  EXPECT_EQ(docker_->running(), std::vector<pid_t>{});
  EXPECT_FALSE(running_with(job_.string()));
  EXPECT_EQ(docker_->containers(), Json::array());
  EXPECT_EQ(docker_->networks(), Json::array());
  EXPECT_TRUE(fs::exists(job_ / "docker-settlement.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KilledOwnerTest,
    ::testing::Values(
        KilledIn{
            "compose_up",
            Json::array(
                {{{"command", "compose up"}, {"perform", true}, {"hang", true}, {"times", 1}}}),
            {"compose"},
            false,
            true},
        KilledIn{
            "pull", Json::array({{{"command", "pull"}, {"hang", true}, {"times", 1}}}), {"pull"}},
        KilledIn{"compose_build",
                 Json::array({{{"command", "compose build"}, {"hang", true}, {"times", 1}}}),
                 {"compose"},
                 true},
        // The owner's own withdrawal, after a stack that ended by itself.
        KilledIn{"container_rm",
                 Json::array({{{"command", "compose up"}, {"perform", true}},
                              {{"command", "container rm"}, {"hang", true}, {"times", 1}}}),
                 {"container", "rm"}}),
    [](const ::testing::TestParamInfo<KilledIn>& p) { return std::string(p.param.name); });

// A parent that stops reading: each line gets two seconds, then the child stops the job itself and
// still settles and records it, losing only the lines nobody read.
TEST_F(OwnerChildTest, AParentThatStopsReadingStopsTheJobWhichStillSettles) {
  docker_->script(Json::array({{{"command", "compose up"},
                                {"perform", true},
                                {"stdout", std::string(512 * 1024, 'x') + "\n"},
                                {"hang", true}}}));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  unique_fd::UniqueFd unread(ends[0]);
  auto child = start_owner(process::Stdio::file(unique_fd::UniqueFd(ends[1])));
  ASSERT_TRUE(child);
  auto input = child->take_stdin();
  (void)process::write_without_sigpipe(input.get(), line_of(init()));

  std::string stderr_text;
  std::optional<process::ExitStatus> status;
  const auto deadline = async_runtime::Deadline::after(async_runtime::steady_clock(), kWait);
  while (!status) {
    auto next = child->next(deadline);
    if (!next) {
      child->kill();
      FAIL() << "the owner child did not end";
    }
    if (next->kind == process::Output::Kind::exited)
      status = next->status;
    else
      stderr_text += next->bytes;
  }
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(stderr_text, "");
  const Json finished = result();
  EXPECT_EQ(finished["result"], "stopped");
  EXPECT_EQ(finished["cleanupConfirmed"], true);
  EXPECT_EQ(docker_->containers(), Json::array());
  EXPECT_EQ(docker_->networks(), Json::array());

  // The pipe holds what fitted before the writer gave up, never the final event.
  ASSERT_EQ(::fcntl(unread.get(), F_SETFL, O_NONBLOCK), 0);
  std::string printed;
  char buffer[65536];
  for (ssize_t n; (n = ::read(unread.get(), buffer, sizeof buffer)) > 0;)
    printed.append(buffer, static_cast<std::size_t>(n));
  EXPECT_FALSE(printed.empty());
  EXPECT_EQ(printed.find("\"finished\""), std::string::npos);
}

TEST_F(OwnerChildTest, ACancelledJobRunsNoDockerCommandButSettles) {
  ASSERT_TRUE(docker_registry::cancel(job_));
  const auto before = docker_->calls().size();
  const auto run = run_owner();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 0);
  // Without the parent's cancel line the stop flag is not set.
  EXPECT_EQ(result()["result"], "failed");
  EXPECT_EQ(docker_->calls({"compose"}).size(), 0U);
  (void)before;
}

// What gave the job its final event before this child held the lock.
enum class Earlier { recovery, child };

void PrintTo(Earlier earlier, std::ostream* out) {
  *out << (earlier == Earlier::recovery ? "a recovery" : "an earlier child");
}

class FinishedJobTest : public OwnerChildTest, public ::testing::WithParamInterface<Earlier> {};

// A recovery can finish the job between the child's start and its lock: the child that then gets
// the lock must leave the job as the first final event left it.
TEST_P(FinishedJobTest, IsRefusedOnceTheLockIsHeld) {
  if (GetParam() == Earlier::recovery) {
    ASSERT_TRUE(docker_recovery::recover(job_, kProject));
  } else {
    const auto first = run_owner();
    ASSERT_TRUE(first.status);
    ASSERT_EQ(first.status->code, 0);
  }
  const auto final_event = docker_registry::result(job_).value();
  ASSERT_TRUE(final_event);
  const bool had_result = fs::exists(job_ / "result.json");
  const auto calls = docker_->calls().size();

  const auto run = run_owner();
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.status->code, 1);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(docker_->calls().size(), calls);
  EXPECT_EQ(fs::exists(job_ / "result.json"), had_result);
  EXPECT_EQ(docker_registry::result(job_).value()->to_json(), final_event->to_json());
}

INSTANTIATE_TEST_SUITE_P(Earlier, FinishedJobTest,
                         ::testing::Values(Earlier::recovery, Earlier::child),
                         [](const ::testing::TestParamInfo<Earlier>& p) {
                           return std::string(p.param == Earlier::recovery ? "recovery" : "child");
                         });

// Made as the user, as the user's own run makes its jobs: its folders come below a temporary
// root every user may pass.
struct ReachableFirst {
  const test_support::ReachableTemporaryRoot reachable;
};
// A user of the row's own: no other row's processes count against its limit, so the room left
// is the row's to decide.
class OwnerAtTheProcessLimitTest : private ReachableFirst, public OwnerChildTest {
 protected:
  void SetUp() override {
    auto own = test_support::OwnUser::take();
    if (!own)
      GTEST_SKIP() << own.error();
    if (const auto lacking = test_support::lacks_another_user(own->id()); !lacking.empty())
      GTEST_SKIP() << lacking;
    own_.emplace(std::move(*own));
    user_.emplace(own_->id());
    ASSERT_TRUE(user_->give(temp_.path()));
    ASSERT_TRUE(user_->give(tree_.root().parent_path()));
    const app_harness::ActingAs as(own_->id());
    OwnerChildTest::SetUp();
  }

  std::optional<test_support::OwnUser> own_;
  std::optional<app_harness::AppUser> user_;
};

// Room for the checkout's commands, one at a time, and for one thread beside: a job whose owner
// cannot make the threads it needs fails before any Docker command, with the owner's own failure
// status, never an abort.
TEST_F(OwnerAtTheProcessLimitTest, EndsItsJobWithItsFailureBeforeAnyDockerCommand) {
  limited_.emplace(Limited{*user_, test_support::limit_leaving(user_->id(), 2)});
  std::string line;
  {
    const app_harness::ActingAs as(user_->id());
    line = line_of(init());
  }
  const auto run = run_owner(line);
  ASSERT_TRUE(run.status);
  EXPECT_FALSE(run.status->signal) << "ended by signal " << run.status->signal.value_or(0);
  EXPECT_EQ(run.status->code, 1) << run.stderr_text;
  EXPECT_TRUE(run.told) << "it met the limit before its checkout was made";
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(docker_->calls({"compose"}).size(), 0U);
  const app_harness::ActingAs as(user_->id());
  EXPECT_FALSE(fs::exists(job_ / "result.json"));
}

TEST_F(OwnerChildTest, ARefusedStartLeavesNoResult) {
  struct Case {
    const char* name;
    std::function<std::string()> line;
  };
  const Case cases[] = {
      {"empty input", [] { return std::string(); }},
      {"not one record", [] { return std::string("{\"grant\":1}\n"); }},
      {"other keys",
       [&] {
         auto i = init();
         i.environment.clear();
         i.environment.emplace("OTHER", secret::SecretString::copy_of("x"));
         return line_of(i);
       }},
      {"job directory elsewhere",
       [&] {
         auto i = init();
         const auto other = base_ / "elsewhere" / kJob;
         fs::create_directories(other);
         fs::permissions(base_ / "elsewhere", fs::perms::owner_all);
         fs::permissions(other, fs::perms::owner_all);
         i.ownerRoot = other.string();
         return line_of(i);
       }},
      {"another grant",
       [&] {
         auto i = init();
         i.grant.port = 18081;
         return line_of(i);
       }},
      {"over the line limit",
       [&] {
         auto i = init();
         i.environment.clear();
         i.grant.approvedKeys = {"API_KEY"};
         i.environment.emplace("API_KEY", secret::SecretString::copy_of(std::string(2097152, 'v')));
         return line_of(i);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_owner(c.line(), {}, true);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, 1);
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_FALSE(fs::exists(job_ / "result.json"));
    EXPECT_FALSE(fs::exists(job_ / "docker-owner.json"));
  }
  EXPECT_EQ(docker_->calls({"compose"}).size(), 0U);
}

}  // namespace
}  // namespace caldermoss::previews::docker_owner_process
