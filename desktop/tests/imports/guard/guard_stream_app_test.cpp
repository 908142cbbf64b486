#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_harness/app_harness.hpp"
#include "cgroup_box/cgroup_box.hpp"
#include "file_access/private_records.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/guard/driver/guard_stream_driver.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/job_cgroup/job_cgroup.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/premise.hpp"
#include "test_support/process_limit.hpp"
#include "test_support/refused_call.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::guard_stream_entry {
namespace {

namespace fs = std::filesystem;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamInput;
using guard_stream_types::StreamTargetKind;
using EK = StreamEvent::Kind;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

const fs::path kBin = CALDERMOSS_BIN_DIR;

source_guard::GuardBinding binding() {
  source_guard::GuardBinding b;
  b.jobRef = "0b1c2d3e-4b5a-4c6d-9e7f-000000000002";
  b.importRef = "1b1c2d3e-4b5a-4c6d-8e7f-000000000003";
  b.sourceRevision = 1;
  b.attemptId = "2b1c2d3e-4b5a-4c6d-8e7f-000000000004";
  b.effectOperationId = "3b1c2d3e-4b5a-4c6d-8e7f-000000000005";
  b.effectRevision = 2;
  b.nativeGeneration = "4b1c2d3e-4b5a-4c6d-8e7f-000000000006";
  b.sidecarGeneration = "5b1c2d3e-4b5a-4c6d-8e7f-000000000007";
  b.fence = 3;
  b.processGrant.nonce = test_support::process_nonce();
  b.processGrant.markerRef = "6f1c2d3e-4b5a-4c6d-8e7f-000000000001";
  return b;
}

struct Run {
  std::vector<StreamEvent> events;
  std::optional<started_groups::Told> told;  // the first line, where the child told its job's
  std::string raw;                           // every byte the parent received
  int status = -1;

  std::string joined(EK kind) const {
    std::string out;
    for (const auto& e : events) {
      if (e.kind == kind)
        out += e.data;
    }
    return out;
  }
};

// One guard directory with its runtime and work tree, and the guard child started on it.
class GuardChild {
 public:
  GuardChild() {
    fs::create_directories(work_ / "sub");
    auto runtime = source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    EXPECT_TRUE(runtime);
    auto recorded = source_guard::NativeImportRuntime::read(runtime->write().value());
    auto guard = source_guard::GuardDirectory::create(root_.path(), binding(), *recorded);
    EXPECT_TRUE(guard);
    guard_.emplace(std::move(*guard));
  }
  // A row may kill or stop the guard child, which then cannot end its program or remove the
  // cgroup it made for it: both are ended here as a later run ends a guard's job, and the cgroup,
  // empty by then, removed.
  ~GuardChild() {
    child_.reset();
    if (!guard_)
      return;
    const auto records = guard_->path() / started_groups::kDirectory;
    const auto made = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
        records, job_cgroup::kRecordFile);
    EXPECT_TRUE(guard_stream_driver::end_job(*guard_, 10s)) << "its program runs on";
    if (made)
      ::rmdir(made->path.c_str());
  }
  GuardChild(const GuardChild&) = delete;
  GuardChild& operator=(const GuardChild&) = delete;

  const source_guard::GuardDirectory& guard() const { return *guard_; }
  fs::path work() const { return fs::canonical(work_); }

  StreamLaunch launch(std::string program, std::vector<std::string> args,
                      std::map<std::string, std::string> project = {},
                      std::optional<guard_stream_types::StreamProvider> provider = {}) const {
    StreamLaunch l;
    l.program = std::move(program);
    l.args = std::move(args);
    l.intent.launchRef = "7a1c2d3e-4b5a-4c6d-8e7f-000000000008";
    l.intent.commandDigest = guard_stream_types::command_digest(l.program, l.args);
    l.intent.target.kind = StreamTargetKind::task;
    l.intent.target.root = work().string();
    struct stat st {};
    ::stat(work().c_str(), &st);
    l.intent.target.device = st.st_dev;
    l.intent.target.inode = st.st_ino;
    l.intent.outputMode = provider ? guard_stream_types::OutputMode::json_lines
                                   : guard_stream_types::OutputMode::text;
    l.intent.provider = provider;
    l.environment.emplace("PATH", secret::SecretString::copy_of("/usr/bin:/bin"));
    for (const auto& [name, value] : project)
      l.projectEnvironment.emplace(name, secret::SecretString::copy_of(value));
    return l;
  }

  // Stores the intent and gives the first line for the child.
  std::string prepare(const StreamLaunch& launch) const {
    const auto intent = launch.intent.write().value();
    EXPECT_TRUE(
        file_access::private_records::write_record_bytes(guard_->path(), kIntentFile, intent));
    GuardInit init{guard_->path().string(), binding(), {}};
    init.stream = StreamLaunch::read(launch.write().value()).value();
    return std::string(init.line().value().reveal());
  }

  static process::Child spawn_app() {
    process::LaunchOptions options;
    options.executable = kBin / "app";
    options.argv = {"app", "--forvale-project-import-process-guard"};
    options.in = process::Stdio::pipe();
    options.out = process::Stdio::pipe();
    // A row may stop it: it goes with the test's process however that ends.
    test_support::end_with_this_process(options, "KILL");
    return process::Child::spawn(std::move(options)).value();
  }

  // Starts `app` in its guard mode and sends the first line.
  void start(const StreamLaunch& launch) { send_raw(spawn(launch)); }
  // As `user`, whose guard this is, with room for no thread or process beside those the user
  // runs already (the user's process limit reached); sends the first line.
  void start_at_the_process_limit(const StreamLaunch& launch, const app_harness::AppUser& user) {
    std::string line;
    {
      const app_harness::ActingAs as(user.id());
      line = prepare(launch);
    }
    process::LaunchOptions options;
    options.executable = kBin / "app";
    options.argv = {"app", "--forvale-project-import-process-guard"};
    test_support::under_process_limit(options, 1);
    options.in = process::Stdio::pipe();
    options.out = process::Stdio::pipe();
    auto child = user.spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    send_raw(line);
  }
  // Starts `app` in its guard mode; gives the first line, not yet sent.
  std::string spawn(const StreamLaunch& launch) {
    auto line = prepare(launch);
    child_.emplace(spawn_app());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    return line;
  }

  // The guard directory, for a driver of its own.
  source_guard::GuardDirectory take_guard() {
    auto guard = std::move(*guard_);
    guard_.reset();
    return guard;
  }

  void send_raw(const std::string& text) {
    ASSERT_EQ(::write(in_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send(StreamInput::Kind kind, std::uint64_t sequence, const std::string& data = {},
            bool shutdown = false) {
    StreamInput input;
    input.kind = kind;
    input.sequence = sequence;
    input.data = secret::SecretString::copy_of(data);
    input.providerShutdown = shutdown;
    send_raw(std::string(input.write().value().reveal()) + "\n");
  }
  pid_t pid() const { return child_->pid(); }

  // Reads event lines until one of `until` or the end of the output.
  Run read(std::optional<EK> until = {}, std::chrono::seconds limit = 30s) {
    Run run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0)
        continue;
      char buffer[4096];
      const auto n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0)
        break;
      run.raw.append(buffer, static_cast<std::size_t>(n));
      pending.append(buffer, static_cast<std::size_t>(n));
      bool stop = false;
      for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
        if (std::exchange(at_first_line_, false)) {
          if (auto told = started_groups::Told::read(pending.substr(0, at))) {
            run.told = std::move(*told);
            pending.erase(0, at + 1);
            continue;
          }
        }
        auto event = StreamEvent::read(pending.substr(0, at));
        EXPECT_TRUE(event) << pending.substr(0, at);
        pending.erase(0, at + 1);
        if (event) {
          run.events.push_back(*event);
          stop = stop || (until && event->kind == *until);
        }
      }
      if (stop)
        return run;
    }
    return run;
  }

  int wait() {
    auto status = child_->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
    EXPECT_TRUE(status);
    return status && status->code ? *status->code : -1;
  }

  std::optional<source_guard::GuardSettlement> settlement() const {
    return guard_->read_settlement(false).value();
  }
  const fs::path& root() const { return root_.path(); }

 private:
  test_support::TempDir root_;
  test_support::TempDir work_dir_;
  fs::path work_ = work_dir_.path() / "tree";
  git_fixture::RuntimeTree tree_;
  std::optional<source_guard::GuardDirectory> guard_;
  std::optional<process::Child> child_;
  unique_fd::UniqueFd in_;
  unique_fd::UniqueFd out_;
  bool at_first_line_ = true;
};

// A command that leaves a process in a session of its own, then becomes another; each writes its
// id to `pid_file` (the one left, with ".escaped" after it).
StreamLaunch leaving_processes(const GuardChild& g, const fs::path& pid_file) {
  return g.launch("/bin/sh", {"-c", "setsid /bin/sleep 60 >/dev/null 2>&1 </dev/null & echo $! > " +
                                        pid_file.string() + ".escaped; echo $$ > " +
                                        pid_file.string() + "; exec /bin/sleep 60"});
}

// What that command left, held by pidfds once it runs, and killed through them when this goes,
// however the test goes.
struct LeftBehind {
  unique_fd::UniqueFd program;
  unique_fd::UniqueFd escaped;

  LeftBehind() = default;
  LeftBehind(LeftBehind&&) = default;
  ~LeftBehind() {
    if (program)
      (void)process_table::send_signal(program, SIGKILL);
    if (escaped)
      (void)process_table::send_signal(escaped, SIGKILL);
  }
  bool running() const {
    return !process_table::exited(program) && !process_table::exited(escaped);
  }
  bool ended() const { return process_table::exited(program) && process_table::exited(escaped); }
};

// A process of the test's own that waits a minute (in `cgroup` where one is given), ended with
// the test's process however that ends: a row may stop it.
process::Child sleeping(unique_fd::UniqueFd cgroup = {}) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "60"};
  options.cgroup = std::move(cgroup);
  test_support::end_with_this_process(options, "KILL");
  return process::Child::spawn(std::move(options)).value();
}

std::vector<EK> kinds(const Run& run) {
  std::vector<EK> out;
  for (const auto& e : run.events) {
    if (out.empty() || out.back() != e.kind ||
        (e.kind != EK::stdout_data && e.kind != EK::stderr_data))
      out.push_back(e.kind);
  }
  return out;
}

TEST(GuardMode, EveryValueThePlainProgramPrintsReachesTheParentMasked) {
  GuardChild g;
  // Printed whole, split across two writes, on stderr, and as its JSON-escaped form.
  const std::string script =
      "printf 'a=%s\\n' \"$TOKEN\"; printf '%s' \"$(printf %s \"$TOKEN\" | cut -c1-4)\"; "
      "sleep 0.2; printf '%s\\n' \"$(printf %s \"$TOKEN\" | cut -c5-)\"; "
      "printf 'q=%s\\n' \"$QUOTED\" | sed 's/\"/\\\\\"/'; echo \"$TOKEN\" >&2; exit 2";
  auto launch =
      g.launch("/bin/sh", {"-c", script}, {{"TOKEN", "tok3nValue99"}, {"QUOTED", "pa\"ss"}});
  g.start(launch);
  g.send(StreamInput::Kind::end, 1);
  auto run = g.read();
  run.status = g.wait();

  EXPECT_EQ(run.joined(EK::stdout_data),
            "a=[redacted secret]\n[redacted secret]\nq=[redacted secret]\n");
  EXPECT_EQ(run.joined(EK::stderr_data), "[redacted secret]\n");
  EXPECT_EQ(run.raw.find("tok3n"), std::string::npos);
  EXPECT_EQ(run.raw.find("pa\\\\\\\"ss"), std::string::npos);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front().kind, EK::started);
  const auto& last = run.events.back();
  EXPECT_EQ(last.kind, EK::exit);
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.signal, std::nullopt);
  EXPECT_EQ(run.status, 0);
  auto settled = g.settlement();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->shutdownConfirmed);
  EXPECT_TRUE(settled->cleanupConfirmed);
}

TEST(GuardMode, JsonLinesAreMaskedInControlFieldsNamesAndNumbers) {
  GuardChild g;
  const std::string line =
      R"({"id":"$V","method":"item/$V","$V":1,"n":424242,"text":"say $V","status":"running"})";
  auto launch = g.launch("/bin/sh",
                         {"-c", "echo \"" +
                                    [&] {
                                      std::string escaped;
                                      for (char c : line) {
                                        if (c == '"')
                                          escaped += "\\\"";
                                        else
                                          escaped += c;
                                      }
                                      return escaped;
                                    }() +
                                    "\""},
                         {{"V", "valueX7"}, {"N", "424242"}});
  launch.intent.outputMode = guard_stream_types::OutputMode::json_lines;
  launch.intent.commandDigest = guard_stream_types::command_digest(launch.program, launch.args);
  g.start(launch);
  g.send(StreamInput::Kind::end, 1);
  auto run = g.read();
  run.status = g.wait();
  const auto out = nlohmann::json::parse(run.joined(EK::stdout_data));
  EXPECT_EQ(out,
            nlohmann::json::parse(R"({"[redacted secret]":1,"id":"[redacted secret]",)"
                                  R"("method":"item/[redacted secret]","n":"[redacted secret]",)"
                                  R"("status":"running","text":"say [redacted secret]"})"));
  EXPECT_EQ(run.raw.find("valueX7"), std::string::npos);
  EXPECT_EQ(run.raw.find("424242"), std::string::npos);
  EXPECT_EQ(run.status, 0);
}

TEST(GuardMode, InputLinesReachTheProgramAndAGapInTheSequenceFailsTheRun) {
  {
    GuardChild g;
    g.start(g.launch("/bin/cat", {}, {{"TOKEN", "tok3nValue99"}}));
    g.send(StreamInput::Kind::input, 1, "hello tok3nValue99\n");
    g.send(StreamInput::Kind::input, 2, "bye\n");
    g.send(StreamInput::Kind::end, 3);
    auto run = g.read();
    EXPECT_EQ(g.wait(), 0);
    EXPECT_EQ(run.joined(EK::stdout_data), "hello [redacted secret]\nbye\n");
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().kind, EK::exit);
    EXPECT_EQ(run.events.back().code, 0);
  }
  {
    GuardChild g;
    g.start(g.launch("/bin/cat", {}));
    g.send(StreamInput::Kind::input, 1, "one\n");
    g.send(StreamInput::Kind::input, 3, "three\n");
    auto run = g.read(EK::fault);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back().kind, EK::fault);
    EXPECT_EQ(run.events.back().fault, SourceFault(Kind::EvidenceIncomplete));
    EXPECT_TRUE(run.events.back().shutdownConfirmed);
    EXPECT_EQ(g.wait(), 0);
  }
}

TEST(GuardMode, ATimeoutHasATextOfItsOwn) {
  GuardChild g;
  auto launch = g.launch("/bin/sleep", {"30"});
  launch.intent.timeoutMs = 300;
  g.start(launch);
  auto run = g.read(EK::fault);
  EXPECT_EQ(g.wait(), 0);
  ASSERT_FALSE(run.events.empty());
  const auto& last = run.events.back();
  ASSERT_EQ(last.kind, EK::fault);
  ASSERT_TRUE(last.fault);
  EXPECT_EQ(last.fault->kind(), Kind::BoundExceeded);
  EXPECT_EQ(last.fault->max(), 300u);
  EXPECT_GE(last.fault->observed(), 300u);
  EXPECT_EQ(last.fault->user_text(), "The import exceeded its time limit (limit 300 ms, observed " +
                                         std::to_string(last.fault->observed()) + " ms).");
  EXPECT_TRUE(last.shutdownConfirmed);
}

TEST(GuardMode, ADescendantThatLeftTheGroupIsEndedBeforeTheRunSettles) {
  GuardChild g;
  const auto pid_file = g.work() / "descendant";
  g.start(
      g.launch("/bin/sh", {"-c", "setsid /bin/sleep 60 >/dev/null 2>&1 </dev/null & echo $! > " +
                                     pid_file.string() + "; exit 0"}));
  g.send(StreamInput::Kind::end, 1);
  auto run = g.read();
  EXPECT_EQ(g.wait(), 0);
  const auto pid = std::stoi(test_support::read_file(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the descendant still runs";
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, EK::exit);
  auto settled = g.settlement();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->shutdownConfirmed);
}

// The process id a program of the run writes to `path`, once its whole line is there: the shell
// makes the file before it writes to it. -1 when it does not come within the bound.
pid_t written_pid(const fs::path& path) {
  std::string text;
  if (!test_support::eventually(
          [&] {
            text = fs::exists(path) ? test_support::read_file(path) : std::string();
            return text.ends_with('\n');
          },
          10s))
    return -1;
  return static_cast<pid_t>(std::stoi(text));
}

// Holds what `leaving_processes` left, once both run.
void hold_left(const fs::path& pid_file, LeftBehind& left) {
  const pid_t program = written_pid(pid_file);
  const pid_t escaped = written_pid(fs::path(pid_file.string() + ".escaped"));
  ASSERT_GT(program, 1);
  ASSERT_GT(escaped, 1);
  ASSERT_TRUE(test_support::eventually([&] { return ::getsid(escaped) == escaped; }));
  auto program_fd = process_table::open_pidfd(program);
  auto escaped_fd = process_table::open_pidfd(escaped);
  ASSERT_TRUE(program_fd && escaped_fd);
  left.program = std::move(*program_fd);
  left.escaped = std::move(*escaped_fd);
  ASSERT_TRUE(left.running());
}

TEST(GuardMode, AKilledGuardChildLeavesAGuardThatTheNextBootsSweepSettles) {
  GuardChild g;
  const auto pid_file = g.work() / "program";
  g.start(g.launch("/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec /bin/sleep 60"}));
  auto run = g.read(EK::started);
  ASSERT_FALSE(run.events.empty());
  ::kill(g.pid(), SIGKILL);
  g.wait();
  EXPECT_FALSE(g.settlement());
  // The program outlived its guard child; the machine's restart would have ended it.
  const pid_t program = written_pid(pid_file);
  ASSERT_GT(program, 1);
  ::kill(-program, SIGKILL);
  ASSERT_TRUE(source_guard::sweep(g.root(), [] {
    return std::expected<std::string, SourceFault>("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  }));
  auto settled = g.settlement();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->cleanupConfirmed);
  EXPECT_FALSE(fs::exists(g.guard().path() / "payload"));
}

// Settling the guard in the same boot, after its guard child was killed while a Git command of
// the run was working: the command and what it started, in its group or in a session of its own,
// are ended before any settlement says the run's processes are gone.
TEST(GuardMode, AKilledGuardChildsGitCommandEndsBeforeItsGuardIsSettled) {
  struct Alias {
    const char* name;
    std::string before;  // started beside the command, its id written to a file named last
    bool own_session;
  };
  const Alias aliases[] = {
      {"in the command's group", "", false},
      {"a descendant in a session of its own",
       "setsid /bin/sleep 60 >/dev/null 2>&1 </dev/null & echo $! > ", true},
      {"a descendant that cleared its environment, in Git's group",
       "env -i /bin/sleep 60 >/dev/null 2>&1 </dev/null & echo $! > ", false},
  };
  for (const auto& [name, before, own_session] : aliases) {
    SCOPED_TRACE(name);
    const bool escapes = !before.empty();
    GuardChild g;
    const auto pid_file = g.work() / "program";
    // Git runs the alias through a shell in its own group; the shell becomes the sleep.
    const std::string escape = escapes ? before + pid_file.string() + ".escaped; " : std::string();
    g.start(g.launch(
        "/usr/bin/git",
        {"-c", "alias.hold=!" + escape + "echo $$ > " + pid_file.string() + "; exec /bin/sleep 60",
         "hold"}));
    auto run = g.read(EK::started);
    ASSERT_FALSE(run.events.empty());
    const pid_t held = written_pid(pid_file);
    ASSERT_GT(held, 1);
    const pid_t git = ::getpgid(held);
    // Held by a pidfd while it surely is the test's, to be killed through it should it outlive
    // the settlement.
    unique_fd::UniqueFd escaped;
    // Ended however the row goes, an early failure included; the group only while it still
    // runs, so that its id is still its own.
    struct KilledAtTheEnd {
      pid_t git;
      const unique_fd::UniqueFd& escaped;
      ~KilledAtTheEnd() {
        if (!test_support::process_ended(git))
          ::kill(-git, SIGKILL);
        if (escaped)
          (void)process_table::send_signal(escaped, SIGKILL);
      }
    } killed_at_the_end{git, escaped};
    if (escapes) {
      const fs::path escaped_file = pid_file.string() + ".escaped";
      const pid_t pid = written_pid(escaped_file);
      ASSERT_GT(pid, 1);
      if (own_session) {
        ASSERT_TRUE(test_support::eventually([&] { return ::getsid(pid) == pid; }, 10s));
      } else {
        // Once it runs as the sleep, its environment is the cleared one.
        ASSERT_TRUE(test_support::eventually(
            [&] {
              return test_support::read_process_file("/proc/" + std::to_string(pid) + "/comm") ==
                     "sleep\n";
            },
            10s));
      }
      auto pidfd = process_table::open_pidfd(pid);
      ASSERT_TRUE(pidfd);
      ASSERT_EQ(::getsid(pid) == pid, own_session);
      escaped = std::move(*pidfd);
    }
    auto escaped_ended = [&] {
      pollfd wait{escaped.get(), POLLIN, 0};
      return !escaped || ::poll(&wait, 1, 0) == 1;
    };
    ::kill(g.pid(), SIGKILL);
    g.wait();
    ASSERT_FALSE(test_support::process_ended(held)) << "the killed guard child's command runs on";
    ASSERT_FALSE(test_support::process_ended(git));
    if (escapes) {
      ASSERT_FALSE(escaped_ended()) << "the descendant runs on";
    }

    auto settled = g.guard().finish_stopped();
    const bool all_ended =
        test_support::process_ended(held) && test_support::process_ended(git) && escaped_ended();
    ASSERT_TRUE(settled) << settled.error().user_text();
    EXPECT_TRUE(settled->shutdownConfirmed);
    EXPECT_TRUE(all_ended) << "settled while the run's Git command still ran";
    EXPECT_FALSE(fs::exists(g.guard().path() / "started-groups")) << "its records are retired";
  }
}

// The guard child killed at each step of its protocol (after "started": the test above): the
// next boot's sweep settles the guard and removes its payload, whatever the step.
TEST(GuardMode, AGuardChildKilledAtAnyStepLeavesAGuardTheSweepSettlesAndCleans) {
  enum class Step {
    before_first_line,
    output_streaming,
    input_reached_program,
    claude_environment_written,
    after_exit
  };
  const std::pair<Step, const char*> steps[] = {
      {Step::before_first_line, "before the first line"},
      {Step::output_streaming, "while output streams"},
      {Step::input_reached_program, "after an input line reached the program"},
      {Step::claude_environment_written, "with the agent's environment file written"},
      {Step::after_exit, "after the exit was reported"},
  };
  for (const auto& [step, name] : steps) {
    SCOPED_TRACE(name);
    GuardChild g;
    const auto pid_file = g.work() / "program";
    const auto environment_file = g.guard().path() / "payload/command-environment/claude-env.sh";
    if (step == Step::claude_environment_written) {
      g.start(g.launch((kBin / "fake_claude_code_cli").string(), {},
                       {{"CLAUDE_TOKEN", "claudeSecret9"}},
                       guard_stream_types::StreamProvider::claude_code_cli));
      // The read that brings delivery_ready may bring the agent's first output with it.
      auto run = g.read(EK::delivery_ready);
      ASSERT_TRUE(std::any_of(run.events.begin(), run.events.end(), [](const StreamEvent& e) {
        return e.kind == EK::delivery_ready;
      })) << run.raw;
      ASSERT_TRUE(fs::exists(environment_file));
    } else {
      const auto first = g.spawn(g.launch(
          "/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; echo ready; exec /bin/cat"}));
      if (step != Step::before_first_line) {
        g.send_raw(first);
        auto run = g.read(EK::stdout_data);
        ASSERT_NE(run.joined(EK::stdout_data).find("ready"), std::string::npos) << run.raw;
      }
    }
    if (step == Step::input_reached_program) {
      g.send(StreamInput::Kind::input, 1, "echoed\n");
      auto run = g.read(EK::stdout_data);
      ASSERT_NE(run.joined(EK::stdout_data).find("echoed"), std::string::npos) << run.raw;
    }
    if (step == Step::after_exit) {
      g.send(StreamInput::Kind::end, 1);
      auto run = g.read(EK::exit);
      ASSERT_FALSE(run.events.empty());
      ASSERT_EQ(run.events.back().kind, EK::exit) << run.raw;
    }
    ::kill(g.pid(), SIGKILL);
    g.wait();
    if (step != Step::after_exit) {
      EXPECT_FALSE(g.settlement());
    }
    // A program that outlived its guard child; the machine's restart would have ended it.
    if (step == Step::output_streaming || step == Step::input_reached_program) {
      const auto program = std::stoi(test_support::read_file(pid_file));
      ::kill(-program, SIGKILL);
    }
    ASSERT_TRUE(source_guard::sweep(g.root(), [] {
      return std::expected<std::string, SourceFault>("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    }));
    auto settled = g.settlement();
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->cleanupConfirmed);
    EXPECT_FALSE(fs::exists(g.guard().path() / "payload"));
    EXPECT_FALSE(fs::exists(environment_file));
  }
}

TEST(GuardMode, RefusesTheFirstLineBeforeRunningAnything) {
  struct Case {
    const char* name;
    std::string line;
  };
  GuardChild g;
  const auto launch = g.launch("/bin/true", {});
  GuardInit no_stream{g.guard().path().string(), binding(), {}};
  const Case cases[] = {
      {"empty input", ""},
      {"no newline", "{}"},
      {"extra field", R"({"markerDirectory":"/x","binding":{},"stream":null,"more":1})"
                      "\n"},
      {"no stream", std::string(no_stream.line().value().reveal())},
  };
  for (const auto& c : cases) {
    process::LaunchOptions options;
    options.executable = kBin / "app";
    options.argv = {"app", "--forvale-project-import-process-guard"};
    options.in = process::Stdio::pipe();
    options.out = process::Stdio::pipe();
    auto child = process::Child::spawn(std::move(options));
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_EQ(::write(in.get(), c.line.data(), c.line.size()), static_cast<ssize_t>(c.line.size()));
    in.reset();
    auto status = child->wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->code, 1) << c.name;
    char byte;
    EXPECT_EQ(::read(out.get(), &byte, 1), 0) << c.name;
  }
  EXPECT_FALSE(g.settlement());
}

TEST(GuardMode, CodexGetsTheValuesThroughItsThreadRequest) {
  GuardChild g;
  auto launch = g.launch((kBin / "fake_codex_cli").string(), {}, {{"API_TOKEN", "codexSecret1"}},
                         guard_stream_types::StreamProvider::codex_cli);
  g.start(launch);
  g.send(StreamInput::Kind::input, 1,
         R"({"jsonrpc":"2.0","id":1,"method":"thread/start","params":{}})"
         "\n");
  g.send(StreamInput::Kind::end, 2);
  auto run = g.read();
  EXPECT_EQ(g.wait(), 0);
  EXPECT_EQ(run.raw.find("codexSecret1"), std::string::npos);
  const auto out = run.joined(EK::stdout_data);
  EXPECT_NE(out.find(R"("text":"API_TOKEN=[redacted secret];")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("includeOnly":["API_TOKEN"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":"thread_1")"), std::string::npos) << out;
  auto k = kinds(run);
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(k[0], EK::started);
  EXPECT_EQ(k[1], EK::delivery_ready);
  EXPECT_EQ(k.back(), EK::exit);
}

TEST(GuardMode, ClaudeReadsItsEnvironmentFileAndItsInterruptAnswerSurvivesMasking) {
  GuardChild g;
  auto launch =
      g.launch((kBin / "fake_claude_code_cli").string(), {}, {{"CLAUDE_TOKEN", "claudeSecret9"}},
               guard_stream_types::StreamProvider::claude_code_cli);
  g.start(launch);
  const std::string id = "9a1c2d3e-4b5a-4c6d-8e7f-00000000000a";
  g.send(StreamInput::Kind::input, 1,
         R"({"type":"user","message":{"content":"hi"}})"
         "\n");
  g.send(StreamInput::Kind::input, 2,
         R"({"type":"control_request","request_id":")" + id +
             R"(","request":{"subtype":"interrupt"}})"
             "\n");
  g.send(StreamInput::Kind::end, 3, {}, true);
  auto run = g.read();
  EXPECT_EQ(g.wait(), 0);
  const auto out = run.joined(EK::stdout_data);
  EXPECT_EQ(run.raw.find("claudeSecret9"), std::string::npos);
  EXPECT_NE(out.find("export CLAUDE_TOKEN='[redacted secret]'"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("request_id":")" + id + "\""), std::string::npos) << out;
  EXPECT_NE(out.find(R"("terminal_reason":"aborted_streaming")"), std::string::npos) << out;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, EK::exit);
  EXPECT_EQ(run.events.back().code, 1);
}

TEST(GuardMode, AFailedClaudeRunRemovesItsEnvironmentFileAndLeavesNoSettlement) {
  GuardChild g;
  auto launch =
      g.launch((kBin / "fake_claude_code_cli").string(), {}, {{"CLAUDE_TOKEN", "claudeSecret9"}},
               guard_stream_types::StreamProvider::claude_code_cli);
  g.start(launch);
  g.send(StreamInput::Kind::input, 1,
         R"({"type":"control_request","request_id":"9a1c2d3e-4b5a-4c6d-8e7f-00000000000a",)"
         R"("request":{"subtype":"interrupt"}})"
         "\n");
  // The agent ends with 1, which only an acknowledged interrupt makes a clean end.
  g.send(StreamInput::Kind::end, 2);
  auto run = g.read();
  EXPECT_EQ(g.wait(), 1);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, EK::fault);
  EXPECT_EQ(run.events.back().fault, SourceFault(Kind::ShutdownUnconfirmed));
  EXPECT_FALSE(run.events.back().shutdownConfirmed);
  EXPECT_FALSE(g.settlement());
  EXPECT_TRUE(fs::exists(g.guard().path() / "stream-failure.json"));
  EXPECT_FALSE(fs::exists(g.guard().path() / "payload/command-environment/claude-env.sh"));
}

std::vector<guard_stream_driver::EventItem> drain(guard_stream_driver::StreamDriver& driver) {
  std::vector<guard_stream_driver::EventItem> items;
  for (;;) {
    auto item =
        driver.events().receive(async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
    if (!item)
      return items;
    items.push_back(std::move(*item));
  }
}

TEST(StreamDriver, NumbersItsInputsAndReturnsTheSettlementOfAFinishedChild) {
  GuardChild g;
  const auto line = g.prepare(g.launch("/bin/cat", {}, {{"TOKEN", "tok3nValue99"}}));
  auto driver = guard_stream_driver::StreamDriver::spawn(GuardChild::spawn_app(), g.take_guard());
  ASSERT_TRUE(driver.launch(line));
  ASSERT_TRUE(driver.input("hi tok3nValue99\n"));
  EXPECT_EQ(driver.last_sequence(), 1u);
  auto refused = driver.input(std::string(guard_stream_driver::kMaxInputData + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::LimitExceeded);
  EXPECT_EQ(driver.last_sequence(), 1u);
  // Within the data limit but over the line limit once escaped: refused, and its number unused.
  auto escaped = driver.input(std::string(guard_stream_driver::kMaxInputData, '\x01'));
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().kind(), Kind::LimitExceeded);
  EXPECT_EQ(driver.last_sequence(), 1u);
  StreamInput end;
  end.kind = StreamInput::Kind::end;
  end.sequence = 2;
  ASSERT_TRUE(driver.send(end));
  auto items = drain(driver);
  ASSERT_GE(items.size(), 3u) << (items.empty() || items[0] ? std::string("-")
                                                            : items[0].error().user_text());
  EXPECT_EQ(items.front().value().kind, EK::started);
  std::string out;
  for (const auto& item : items) {
    if (item && item->kind == EK::stdout_data)
      out += item->data;
  }
  EXPECT_EQ(out, "hi [redacted secret]\n");
  EXPECT_EQ(items[items.size() - 2].value().kind, EK::exit);
  ASSERT_FALSE(items.back());
  EXPECT_EQ(items.back().error().kind(), Kind::ShutdownUnconfirmed);
  auto settled = driver.finish(10s);
  ASSERT_TRUE(settled) << settled.error().user_text();
  EXPECT_TRUE(settled->shutdownConfirmed);
  EXPECT_TRUE(settled->cleanupConfirmed);
}

// The child goes with it, and since it can settle nothing now, its stop is recorded.
TEST(StreamDriver, DroppingItWhileTheChildIsSilentDoesNotWaitForTheChild) {
  GuardChild g;
  // cat waits for input that never comes: after its start the child says nothing.
  const auto line = g.prepare(g.launch("/bin/cat", {}));
  const fs::path guard_path = g.guard().path();
  std::optional<guard_stream_driver::StreamDriver> driver(
      guard_stream_driver::StreamDriver::spawn(GuardChild::spawn_app(), g.take_guard()));
  ASSERT_TRUE(driver->launch(line));
  auto started =
      driver->events().receive(async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->kind, EK::started);

  std::promise<void> dropped;
  auto done = dropped.get_future();
  std::jthread dropper([&] {
    driver.reset();
    dropped.set_value();
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fs::exists(guard_path / source_guard::kStoppedChildFile));
  EXPECT_FALSE(fs::exists(guard_path / "settlement.json"));
}

TEST(StreamDriver, AChildThatNeverStartedIsSettledAsStopped) {
  GuardChild g;
  auto driver =
      guard_stream_driver::StreamDriver::unstarted(g.take_guard(), SourceFault(Kind::AccessDenied));
  auto sent = driver.input("x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Kind::AccessDenied);
  driver.cancel();
  auto settled = driver.finish(0ms);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->cleanupConfirmed);
}

// The parent sees its guard child end without a settlement, and records that in its guard for a
// later run. One that was killed left its program running: the parent settles the guard as
// stopped, which ends what the program started (in its group or in a session of its own), and
// confirms only once nothing of it runs; until then each later finish tries again. One that ended
// by itself could not vouch for its program's end, and stays unsettled.
// A killed child's job is ended by what the child told its parent before the job's first command:
// a job that rewrote its cgroup record to name another cgroup, named as a job's and holding a
// process that is not the job's, has its own processes ended and that one left alone.
TEST(StreamDriver, AKilledChildsGuardIsSettledAsStoppedOnceNothingOfItRuns) {
  enum class Row {
    killed,
    killed_while_a_recorded_group_runs,
    killed_after_its_record_names_another_cgroup,
    ended_by_itself
  };
  const std::pair<Row, const char*> rows[] = {
      {Row::killed, "killed"},
      {Row::killed_while_a_recorded_group_runs, "killed, with a recorded group still running"},
      {Row::killed_after_its_record_names_another_cgroup,
       "killed, its job's record rewritten to name another cgroup"},
      {Row::ended_by_itself, "ended by itself without settling"},
  };
  for (const auto& [row, name] : rows) {
    SCOPED_TRACE(name);
    if (row == Row::killed_after_its_record_names_another_cgroup && !job_cgroup::find_base()) {
      std::cout << "no cgroup v2 this test may write: the rewritten record's row is left out\n";
      continue;
    }
    GuardChild g;
    const auto pid_file = g.work() / "program";
    std::string line;
    if (row == Row::ended_by_itself) {
      line = g.prepare(g.launch((kBin / "fake_claude_code_cli").string(), {},
                                {{"CLAUDE_TOKEN", "claudeSecret9"}},
                                guard_stream_types::StreamProvider::claude_code_cli));
    } else {
      line = g.prepare(leaving_processes(g, pid_file));
    }
    const fs::path guard_path = g.guard().path();
    auto child = GuardChild::spawn_app();
    const pid_t guard_child = child.pid();  // unreaped until the driver reaps it
    auto driver = guard_stream_driver::StreamDriver::spawn(std::move(child), g.take_guard());
    ASSERT_TRUE(driver.launch(line));

    if (row == Row::ended_by_itself) {
      // The agent ends with 1, and without an acknowledged interrupt that is not a clean end.
      ASSERT_TRUE(driver.input(
          R"({"type":"control_request","request_id":"9a1c2d3e-4b5a-4c6d-8e7f-00000000000a",)"
          R"("request":{"subtype":"interrupt"}})"
          "\n"));
      ASSERT_TRUE(driver.end(false));
      (void)drain(driver);
      auto settled = driver.finish(10s);
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().kind(), Kind::ShutdownUnconfirmed);
      EXPECT_FALSE(fs::exists(guard_path / "settlement.json"));
      EXPECT_TRUE(fs::exists(guard_path / source_guard::kStoppedChildFile));
      auto again = driver.finish(0ms);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), Kind::ShutdownUnconfirmed);
      continue;
    }

    LeftBehind left;
    ASSERT_NO_FATAL_FAILURE(hold_left(pid_file, left));

    // A group an earlier version recorded, still running: nothing proves it gone.
    std::optional<process::Child> recorded_group;
    if (row == Row::killed_while_a_recorded_group_runs) {
      recorded_group.emplace(sleeping());
      const auto leader = process_table::read(recorded_group->pid());
      ASSERT_TRUE(leader);
      const started_groups::StartedGroup record{recorded_group->pid(), leader->start_time,
                                                boot_identity::read().value()};
      ASSERT_TRUE(file_access::private_records::write_record_new(
          guard_path / started_groups::kDirectory,
          std::to_string(record.group) + "-" + std::to_string(record.start_time) + ".json",
          record));
    }

    // A cgroup named as a job's, beside the job's, holding a process that is not the job's; the
    // job's record is rewritten to name it. The cgroup, declared first, is removed after its
    // process has gone, however the row ends.
    struct Decoy {
      fs::path path;
      ~Decoy() {
        if (!path.empty())
          ::rmdir(path.c_str());
      }
    } decoy;
    std::optional<process::Child> named;
    if (row == Row::killed_after_its_record_names_another_cgroup) {
      const fs::path records = guard_path / started_groups::kDirectory;
      const auto record = file_access::private_records::read_record<job_cgroup::CgroupRecord>(
          records, job_cgroup::kRecordFile);
      ASSERT_TRUE(record);
      decoy.path = fs::path(record->path).parent_path() /
                   (std::string(job_cgroup::kNamePrefix) + "decoy-" + std::to_string(::getpid()));
      ASSERT_EQ(::mkdir(decoy.path.c_str(), 0755), 0);
      struct stat st {};
      ASSERT_EQ(::stat(decoy.path.c_str(), &st), 0);
      unique_fd::UniqueFd cgroup(::open(decoy.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cgroup);
      named.emplace(sleeping(std::move(cgroup)));
      fs::remove(records / job_cgroup::kRecordFile);
      ASSERT_TRUE(file_access::private_records::write_record_new(
          records, job_cgroup::kRecordFile,
          job_cgroup::CgroupRecord{decoy.path.string(), st.st_ino, boot_identity::read().value()}));
    }

    ASSERT_EQ(::kill(guard_child, SIGKILL), 0);
    (void)drain(driver);
    auto settled = driver.finish(10s);
    EXPECT_TRUE(left.ended()) << "what the killed child's program started runs on";
    if (named) {
      EXPECT_FALSE(named->try_reap().value_or(std::nullopt).has_value())
          << "the named cgroup's process was signalled";
      named->kill();
    }
    EXPECT_TRUE(fs::exists(guard_path / source_guard::kStoppedChildFile));
    if (row == Row::killed_while_a_recorded_group_runs) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().kind(), Kind::ShutdownUnconfirmed);
      EXPECT_FALSE(fs::exists(guard_path / "settlement.json"));
      auto again = driver.finish(0ms);
      ASSERT_FALSE(again) << "confirmed while the recorded group runs";
      recorded_group->kill();
      // With a grace of its own: where the job rests on its mark alone, the look for it waits
      // out any exec under way on the machine, which a look without time gives up on.
      settled = driver.finish(10s);
    }
    ASSERT_TRUE(settled) << settled.error().user_text();
    EXPECT_TRUE(settled->shutdownConfirmed);
    EXPECT_TRUE(settled->cleanupConfirmed);
    EXPECT_FALSE(fs::exists(guard_path / "payload"));
    EXPECT_FALSE(fs::exists(guard_path / started_groups::kDirectory)) << "its records are retired";
  }
}

// A guard child that cannot go on (here stopped, as a frozen one would be) keeps its program
// running past any wait. Ending it as stuck kills it through its pidfd and ends its job, what left
// its group included, then settles its guard; its identity was on record from its first line.
TEST(StreamDriver, AStuckChildIsKilledWithItsJobAndItsGuardSettled) {
  GuardChild g;
  const auto pid_file = g.work() / "program";
  const auto line = g.prepare(leaving_processes(g, pid_file));
  const fs::path guard_path = g.guard().path();
  auto child = GuardChild::spawn_app();
  const pid_t guard_child = child.pid();
  auto guard_fd = process_table::open_pidfd(guard_child);
  ASSERT_TRUE(guard_fd);
  auto driver = guard_stream_driver::StreamDriver::spawn(std::move(child), g.take_guard());
  ASSERT_TRUE(driver.launch(line));
  const auto recorded = file_access::private_records::read_record<guard_stream_driver::GuardChild>(
      guard_path, guard_stream_driver::kGuardChildFile);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->pid, guard_child);
  EXPECT_EQ(recorded->start_time, process_table::read(guard_child).value().start_time);
  EXPECT_EQ(recorded->boot_id, boot_identity::read().value());

  LeftBehind left;
  ASSERT_NO_FATAL_FAILURE(hold_left(pid_file, left));
  ASSERT_EQ(::kill(guard_child, SIGSTOP), 0);
  driver.cancel();
  driver.close_input();
  auto waited = driver.finish(200ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), Kind::ShutdownUnconfirmed);
  EXPECT_TRUE(left.running()) << "the premise: nothing ended it yet";

  auto settled = driver.end_stuck(10s);
  ASSERT_TRUE(settled) << settled.error().user_text();
  EXPECT_TRUE(settled->shutdownConfirmed);
  EXPECT_TRUE(settled->cleanupConfirmed);
  EXPECT_TRUE(process_table::exited(*guard_fd));
  EXPECT_TRUE(left.ended()) << "what the stuck child's program started runs on";
  EXPECT_FALSE(fs::exists(guard_path / "payload"));
}

// A guard child running its program, once it has started it: by then it has held its proof
// since before the program.
void run_until_started(GuardChild& g) {
  g.start(g.launch("/bin/sleep", {"60"}));
  const auto run = g.read(EK::started);
  ASSERT_FALSE(run.events.empty());
  ASSERT_EQ(run.events.back().kind, EK::started);
}

// Not in every libc's headers yet.
constexpr int kPeerPidfd = 77;

// The two ways a later run learns who listens on a guard's name: the kernel's pidfd of the
// listener, or (a kernel before 6.5, which knows no SO_PEERPIDFD) only its id.
enum class KernelPath { pidfd, id_only };
constexpr std::pair<KernelPath, const char*> kKernelPaths[] = {
    {KernelPath::pidfd, "with the listener's pidfd"},
    {KernelPath::id_only, "with the listener's id only"},
};

// Runs `body` on a thread of its own on which SO_PEERPIDFD fails with ENOPROTOOPT, as on a kernel
// before 6.5; on this thread itself for the pidfd path. The filter ends with its thread.
void on_path(KernelPath path, const std::function<void()>& body) {
  if (path == KernelPath::pidfd) {
    body();
    return;
  }
  std::thread thread([&] {
    ASSERT_TRUE(test_support::refuse_system_call(__NR_getsockopt,
                                                 {{1, SOL_SOCKET}, {2, kPeerPidfd}}, ENOPROTOOPT))
        << std::strerror(errno);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const unique_fd::UniqueFd a(pair[0]);
    const unique_fd::UniqueFd b(pair[1]);
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    ASSERT_NE(::getsockopt(a.get(), SOL_SOCKET, kPeerPidfd, &pidfd, &size), 0);
    ASSERT_EQ(errno, ENOPROTOOPT) << "the premise: no pidfd of a peer on this thread";
    body();
  });
  thread.join();
}

// A process forked from this one that runs `body` (system calls only: this process has threads)
// and then waits to be ended: killed and reaped when this goes, and with this process however
// that ends. Ready once the body has run; ok() tells whether it did all it was to do.
class Forked {
 public:
  explicit Forked(const std::function<bool()>& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return;
    const unique_fd::UniqueFd read_end(ready[0]);
    unique_fd::UniqueFd write_end(ready[1]);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(1);
      const char done = body() ? '1' : '0';
      // A change of user cleared the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(1);
      (void)::write(write_end.get(), &done, 1);
      for (;;)
        ::pause();
    }
    write_end.reset();
    if (pid_ < 0)
      return;
    pidfd_ = process_table::open_pidfd(pid_).value();
    pollfd p{read_end.get(), POLLIN, 0};
    char done = '0';
    ok_ = ::poll(&p, 1, 60000) == 1 && ::read(read_end.get(), &done, 1) == 1 && done == '1';
  }
  ~Forked() {
    if (pid_ <= 0)
      return;
    (void)process_table::send_signal(pidfd_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  const unique_fd::UniqueFd& pidfd() const { return pidfd_; }

 private:
  pid_t pid_ = -1;
  unique_fd::UniqueFd pidfd_;
  bool ok_ = false;
};

// The abstract address a guard child of `guard` listens on, as the guard's own proof gives it.
std::pair<sockaddr_un, socklen_t> proof_address_of(const source_guard::GuardDirectory& guard) {
  const auto held = guard_stream_driver::hold_proof(guard).value();
  std::pair<sockaddr_un, socklen_t> out{};
  out.second = sizeof out.first;
  EXPECT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&out.first), &out.second), 0);
  return out;
}

// A copy of the socket on which the guard child `pid` listens for its proof (root may take it).
unique_fd::UniqueFd proof_socket_of(pid_t pid) {
  const auto pidfd = process_table::open_pidfd(pid).value();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int number = std::atoi(entry.path().filename().c_str());
    unique_fd::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), number, 0)));
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_un name{};
    socklen_t length = sizeof name;
    if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&name), &length) != 0)
      continue;
    const std::string_view path(name.sun_path,
                                length - static_cast<socklen_t>(offsetof(sockaddr_un, sun_path)));
    if (path.starts_with(std::string_view("\0caldermoss-guard-child/", 24)))
      return fd;
  }
  return {};
}

// /bin/sleep holding `socket` as its descriptor 3, as a process handed it would.
process::Child holding(unique_fd::UniqueFd socket) {
  process::LaunchOptions options;
  options.executable = fs::path("/bin/sleep");
  options.argv = {"sleep", "60"};
  options.steps.push_back(process::ChildStep::place(std::move(socket), 3));
  test_support::end_with_this_process(options, "KILL");
  return process::Child::spawn(std::move(options)).value();
}

// Writes `guard`'s record of its child as naming the live process `pid`, with its start and boot.
void record_child(const source_guard::GuardDirectory& guard, pid_t pid) {
  // Which name the child listens on stays as the child was started.
  const auto was = file_access::private_records::read_record<guard_stream_driver::GuardChild>(
      guard.path(), guard_stream_driver::kGuardChildFile);
  const guard_stream_driver::GuardChild record{pid, process_table::read(pid).value().start_time,
                                               boot_identity::read().value(),
                                               was ? was->binding_proof : std::nullopt};
  std::error_code ec;
  fs::remove(guard.path() / guard_stream_driver::kGuardChildFile, ec);
  ASSERT_TRUE(file_access::private_records::write_record_new(
      guard.path(), guard_stream_driver::kGuardChildFile, record));
}

// Adds what a case left out lacks to the test's message, once.
void add_lack(std::string& lacking, const std::string& what) {
  if (lacking.find(what) == std::string::npos)
    lacking += (lacking.empty() ? "" : "; ") + what;
}

// What the guard records of its child, the job's process may have rewritten to name any process:
// a later run sends SIGKILL only to the process that proves to be the guard's own child, whatever
// the record names, and takes nothing else for its child, nor for remaining.
TEST(StreamDriver, ARecordedGuardChildIsEndedOnlyWhenItProvesToBeTheGuardsOwn) {
  enum class Row {
    none,
    its_own,
    its_own_named_otherwise,
    another_guards_child,
    started_as_a_guard_child,
    another_process,
    past_pid_max,
    handed_on,
    another_users_full_queue,
    own_users_full_queue,
  };
  struct Case {
    Row row;
    const char* name;
    bool unconfirmed = false;
  };
  const Case rows[] = {
      {Row::none, "nothing recorded, nothing running"},
      {Row::its_own, "its own child, stopped, as recorded"},
      // A record that names another process proves nothing of the listener.
      {Row::its_own_named_otherwise, "its own child, the record naming id 1"},
      // The record rewritten to name, with its id and start:
      {Row::another_guards_child, "the live child of another guard"},
      {Row::started_as_a_guard_child, "a process started with the guard argument"},
      {Row::another_process, "another live process of the user"},
      {Row::past_pid_max, "a guard child waiting, the record damaged"},
      {Row::handed_on, "a process handed the listening socket, its listener gone"},
      {Row::another_users_full_queue, "another user's process listening there, its queue full"},
      {Row::own_users_full_queue, "a process of the user listening there, its queue full", true},
  };
  // A row whose premise the runner lacks is left out, and the test says so once the rest ran.
  const std::string as_another_user = test_support::lacks_another_user(4242);
  std::string lacking;
  const auto lacks = [&lacking](const std::string& what) { add_lack(lacking, what); };
  for (const auto& [path, path_name] : kKernelPaths) {
    for (const auto& [row, name, unconfirmed] : rows) {
      SCOPED_TRACE(std::string(path_name) + ": " + name);
      GuardChild g;
      GuardChild other;
      std::optional<process::Child> named;
      std::optional<Forked> listener;
      pid_t target = 0;
      switch (row) {
        case Row::none:
          break;
        case Row::its_own:
        case Row::its_own_named_otherwise:
          ASSERT_NO_FATAL_FAILURE(run_until_started(g));
          target = g.pid();
          break;
        case Row::another_guards_child:
          ASSERT_NO_FATAL_FAILURE(run_until_started(other));
          target = other.pid();
          break;
        case Row::started_as_a_guard_child:
        case Row::past_pid_max:
          named.emplace(GuardChild::spawn_app());
          target = named->pid();
          ASSERT_TRUE(test_support::eventually(
              [&] {
                return process_table::argument_is(target, 1,
                                                  guard_stream_driver::kGuardChildArgument)
                    .value_or(false);
              },
              10s));
          break;
        case Row::another_process:
          named.emplace(sleeping());
          target = named->pid();
          break;
        case Row::handed_on: {
          ASSERT_NO_FATAL_FAILURE(run_until_started(g));
          if (auto refused = test_support::lacks_tracing(g.pid(), "fd"); !refused.empty()) {
            lacks("taking its socket " + refused);
            continue;
          }
          auto socket = proof_socket_of(g.pid());
          ASSERT_TRUE(socket) << "the premise: the guard child's socket taken";
          named.emplace(holding(std::move(socket)));
          ASSERT_EQ(::kill(g.pid(), SIGKILL), 0);
          g.wait();
          target = named->pid();
          break;
        }
        case Row::another_users_full_queue:
        case Row::own_users_full_queue: {
          const auto [address, length] = proof_address_of(g.guard());
          const uid_t user = row == Row::own_users_full_queue ? ::geteuid() : 4242;
          if (user != ::geteuid() && !as_another_user.empty()) {
            lacks("listening as another user " + as_another_user);
            continue;
          }
          listener.emplace([&, address = address, length = length] {
            if (user != ::geteuid() &&
                (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
              return false;
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // A backlog of none: one connection waiting fills it.
            return server >= 0 && client >= 0 &&
                   ::bind(server, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                   ::listen(server, 0) == 0 &&
                   ::connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0;
          });
          ASSERT_TRUE(listener->ok());
          const unique_fd::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
          ASSERT_NE(::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
          ASSERT_EQ(errno, EAGAIN) << "the premise: its queue full";
          target = listener->pid();
          break;
        }
      }
      // By its id only, the guard's own child is proven by its descriptors, which it hides.
      if (path == KernelPath::id_only && row == Row::its_own) {
        if (auto refused = test_support::lacks_tracing(g.pid(), "fd"); !refused.empty()) {
          lacks("proving its own child by its id " + refused);
          continue;
        }
      }
      std::optional<unique_fd::UniqueFd> target_fd;
      if (target != 0) {
        target_fd = process_table::open_pidfd(target).value();
        if (row != Row::handed_on && !listener) {
          ASSERT_EQ(::kill(target, SIGSTOP), 0);
        }
        ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), target));
        if (row == Row::its_own_named_otherwise || row == Row::past_pid_max) {
          auto record = file_access::private_records::read_record<guard_stream_driver::GuardChild>(
                            g.guard().path(), guard_stream_driver::kGuardChildFile)
                            .value();
          record.pid = row == Row::its_own_named_otherwise
                           ? 1
                           : process_table::pid_max().value() + (std::int64_t{1} << 32);
          fs::remove(g.guard().path() / guard_stream_driver::kGuardChildFile);
          ASSERT_TRUE(file_access::private_records::write_record_new(
              g.guard().path(), guard_stream_driver::kGuardChildFile, record));
        }
      }

      std::optional<std::expected<bool, SourceFault>> remains;
      on_path(path, [&] {
        remains = guard_stream_driver::recorded_child_remains(g.guard(), 5s, kBin / "app");
      });
      ASSERT_TRUE(remains);
      if (unconfirmed) {
        ASSERT_FALSE(*remains) << "a listener of the user that cannot be read is taken as gone";
        EXPECT_EQ(remains->error().kind(), Kind::ShutdownUnconfirmed);
      } else {
        ASSERT_TRUE(*remains) << remains->error().user_text();
        EXPECT_FALSE(**remains) << "what does not prove itself holds the quit";
      }
      if (target_fd) {
        EXPECT_EQ(process_table::exited(*target_fd), row == Row::its_own)
            << "signalled only when it proves to be the guard's own child";
      }
      if (named)
        named->kill();
    }
  }
  if (!lacking.empty())
    GTEST_SKIP() << lacking;
}

// While it lives, this thread (the test's) and what it starts have a network namespace of their
// own, so that the sockets a row makes are seen by nothing else; it ends with the last of them.
class OwnNetwork {
 public:
  OwnNetwork() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    made_ = before_ && ::unshare(CLONE_NEWNET) == 0;
  }
  ~OwnNetwork() {
    if (made_) {
      EXPECT_EQ(::setns(before_.get(), CLONE_NEWNET), 0);
    }
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  bool made() const { return made_; }

 private:
  unique_fd::UniqueFd before_;
  bool made_ = false;
};

// A stale guard child on a machine with many sockets in its network namespace: where it is known
// by its id only, it is proven and ended all the same, however many sockets there are.
TEST(StreamDriver, AStaleGuardChildIsProvenByItsIdBesideManySockets) {
  if (const auto lacking = test_support::lacks_own_network(); !lacking.empty())
    GTEST_SKIP() << lacking;
  OwnNetwork network;
  ASSERT_TRUE(network.made());
  // Each bound to a long name, as the services of a busy machine are: their list is larger than
  // any read of it under a cap would take.
  static constexpr int kSockets = 150000;
  // Spread over processes, each within the descriptors its limit gives.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_max, 1024U);
  const int each = static_cast<int>(std::min<rlim_t>(files.rlim_max - 64, 15000));
  std::vector<std::unique_ptr<Forked>> crowd;
  for (int first = 0; first < kSockets; first += each) {
    crowd.push_back(std::make_unique<Forked>([first, each, files] {
      const rlimit raised{files.rlim_max, files.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return false;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      constexpr std::string_view kPrefix = "caldermoss-test-crowd/";
      constexpr std::size_t kRest = 80;
      char* name = address.sun_path + 1;
      std::memcpy(name, kPrefix.data(), kPrefix.size());
      const auto length =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kPrefix.size() + kRest);
      for (int i = first; i < std::min(first + each, kSockets); ++i) {
        // Letters that differ all along: the kernel files names by a sum of their bytes.
        auto state = static_cast<std::uint32_t>(i) * 2654435761U + 1;
        for (std::size_t at = 0; at < kRest; ++at) {
          state = state * 1664525U + 1013904223U;
          name[kPrefix.size() + at] = static_cast<char>('a' + (state >> 24) % 26);
        }
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
          return false;
      }
      return true;
    }));
    ASSERT_TRUE(crowd.back()->ok()) << "the premise: the sockets made";
  }

  GuardChild g;
  ASSERT_NO_FATAL_FAILURE(run_until_started(g));
  const auto own = process_table::open_pidfd(g.pid()).value();
  ASSERT_EQ(::kill(g.pid(), SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), g.pid()));

  std::optional<std::expected<bool, SourceFault>> remains;
  on_path(KernelPath::id_only, [&] {
    remains = guard_stream_driver::recorded_child_remains(g.guard(), 5s, kBin / "app");
  });
  ASSERT_TRUE(remains);
  ASSERT_TRUE(*remains) << remains->error().user_text();
  EXPECT_FALSE(**remains);
  EXPECT_TRUE(process_table::exited(own)) << "the stale guard child was left";
}

// The kernel lists its sockets in parts, each resumed by position in its table, so a socket closed
// between two parts can make the listing pass over one that never went away. The guard child
// listens throughout while threads bind and close sockets filed beside it (its own name with its
// digits' pairs reordered: the kernel files names by a sum of their bytes): no look takes it for
// gone, on either kernel path; each proves it or stays unconfirmed.
TEST(StreamDriver, AGuardChildListeningThroughoutIsNeverTakenForGoneWhileSocketsChurnBesideIt) {
  if (const auto lacking = test_support::lacks_own_network(); !lacking.empty())
    GTEST_SKIP() << lacking;
  // Fewer than the guard child's queue holds: it accepts none of the looks' connections.
  static constexpr int kLooks = 3000;
  static constexpr int kChurners = 4;
  // Slots each churner fills or empties at random: together they hold about as many sockets beside
  // the guard's as the first part of a listing takes, so that its end often falls at the guard's.
  static constexpr int kSlots = 14;
  for (const auto& [path, what] : kKernelPaths) {
    SCOPED_TRACE(what);
    OwnNetwork network;
    ASSERT_TRUE(network.made());
    GuardChild g;
    // Taken before the child holds the name.
    const auto [address, length] = proof_address_of(g.guard());
    ASSERT_NO_FATAL_FAILURE(run_until_started(g));
    ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), g.pid()));
    const auto own = process_table::open_pidfd(g.pid()).value();

    // Started from this thread, the churners share its network namespace; they stop as they go.
    std::atomic<long> churned = 0;
    std::vector<std::jthread> churners;
    for (int c = 0; c < kChurners; ++c) {
      churners.emplace_back([&, c, address = address, length = length](std::stop_token stop) {
        std::mt19937 random(static_cast<std::uint32_t>(c + 1));
        constexpr std::size_t kDigits = sizeof("caldermoss-guard-child/") - 1;
        std::array<unique_fd::UniqueFd, kSlots> held;
        while (!stop.stop_requested()) {
          auto& slot = held[random() % kSlots];
          if (slot) {
            slot.reset();
            churned.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          sockaddr_un beside = address;
          // Pairs of digits start at an even offset of the address: each is one 16-bit word.
          auto* digits = reinterpret_cast<std::array<char, 2>*>(beside.sun_path + 1 + kDigits);
          std::shuffle(digits,
                       digits + (length - offsetof(sockaddr_un, sun_path) - 1 - kDigits) / 2,
                       random);
          unique_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&beside), length) == 0 &&
              ::listen(fd.get(), 1) == 0)
            slot = std::move(fd);
          churned.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }

    int gone = 0;
    int proven = 0;
    int looks = 0;
    const auto start = std::chrono::steady_clock::now();
    on_path(path, [&] {
      for (; looks < kLooks && std::chrono::steady_clock::now() - start < 120s; ++looks) {
        const auto found = guard_stream_driver::detail::proven_child(g.guard(), kBin / "app");
        if (found && !*found)
          ++gone;
        else if (found)
          ++proven;
      }
    });
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    churners.clear();
    std::cout << what << ": " << looks << " looks, " << gone << " took it for gone, " << proven
              << " proved it, at "
              << static_cast<long>(static_cast<double>(churned.load()) / spent.count())
              << " binds and closes a second\n";
    EXPECT_EQ(looks, kLooks) << "the looks did not end in time";
    EXPECT_EQ(gone, 0) << "the guard child was taken for gone while it listened";
    EXPECT_GT(proven, 0);
    EXPECT_FALSE(process_table::exited(own));
  }
}

// The guard's own child held in the kernel, where no signal ends it: it is signalled and remains
// until it is let go; then it is gone, and nothing remains.
TEST(StreamDriver, AGuardChildHeldInTheKernelRemainsUntilItIsGone) {
  GuardChild g;
  ASSERT_NO_FATAL_FAILURE(run_until_started(g));
  auto own = process_table::open_pidfd(g.pid());
  ASSERT_TRUE(own);
  cgroup_box::Frozen held(g.pid(), "guard-child-test");
  if (!held.stuck())
    GTEST_SKIP() << "no v1 freezer to hold a process in the kernel with";
  ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), g.pid()));
  for (int look = 0; look < 2; ++look) {
    const auto remains =
        guard_stream_driver::recorded_child_remains(g.guard(), 200ms, kBin / "app");
    ASSERT_TRUE(remains) << remains.error().user_text();
    EXPECT_TRUE(*remains) << "look " << look;
  }
  ASSERT_TRUE(held.thaw());
  ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*own); }, 30s));
  const auto remains = guard_stream_driver::recorded_child_remains(g.guard(), 200ms, kBin / "app");
  ASSERT_TRUE(remains) << remains.error().user_text();
  EXPECT_FALSE(*remains);
}

// Where the kernel gives no pidfd for a listener, only its id: the process at that id is taken
// for the guard's child only while it is what the guard recorded of its child and holds the very
// socket listening on the guard's name. Each row's record names the process at that id.
TEST(StreamDriver, AListenerKnownByItsIdIsTakenOnlyWhileItHoldsTheGuardsSocket) {
  enum class Row { its_own, another_guards_child, another_process, ended, reaped, handed_on };
  const std::pair<Row, const char*> rows[] = {
      {Row::its_own, "its own child, listening"},
      {Row::another_guards_child, "the live child of another guard, listening on its own name"},
      {Row::another_process, "another live process of the user"},
      {Row::ended, "its own child, killed, not yet reaped"},
      {Row::reaped, "its own child, killed and reaped"},
      {Row::handed_on, "a process handed the listening socket, at the listener's id"},
  };
  // A row whose premise the runner lacks is left out, and the test says so once the rest ran.
  std::string lacking;
  const auto lacks = [&lacking](const std::string& what) { add_lack(lacking, what); };
  for (const auto& [row, name] : rows) {
    SCOPED_TRACE(name);
    bool left_out = false;
    GuardChild g;
    GuardChild other;
    std::optional<process::Child> named;
    ASSERT_NO_FATAL_FAILURE(run_until_started(g));
    const auto own = process_table::open_pidfd(g.pid());
    ASSERT_TRUE(own);
    ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), g.pid()));
    std::optional<unique_fd::UniqueFd> other_fd;
    pid_t target = g.pid();
    switch (row) {
      case Row::its_own:
        break;
      case Row::another_guards_child:
        ASSERT_NO_FATAL_FAILURE(run_until_started(other));
        target = other.pid();
        other_fd = process_table::open_pidfd(target).value();
        break;
      case Row::another_process:
        named.emplace(sleeping());
        target = named->pid();
        break;
      case Row::ended:
        ASSERT_TRUE(process_table::send_signal(*own, SIGKILL));
        ASSERT_TRUE(test_support::eventually([&] { return process_table::exited(*own); }, 30s));
        break;
      case Row::reaped:
        ASSERT_TRUE(process_table::send_signal(*own, SIGKILL));
        g.wait();
        break;
      case Row::handed_on: {
        if (auto refused = test_support::lacks_tracing(g.pid(), "fd"); !refused.empty()) {
          lacks("taking its socket " + refused);
          left_out = true;
          break;
        }
        auto socket = proof_socket_of(g.pid());
        ASSERT_TRUE(socket) << "the premise: the guard child's socket taken";
        named.emplace(holding(std::move(socket)));
        ASSERT_TRUE(process_table::send_signal(*own, SIGKILL));
        g.wait();
        target = named->pid();
        break;
      }
    }
    // A guard child is proven by its descriptors, which it hides.
    if (row == Row::its_own || row == Row::another_guards_child) {
      if (auto refused = test_support::lacks_tracing(target, "fd"); !refused.empty()) {
        lacks("proving a guard child by its id " + refused);
        left_out = true;
      }
    }
    // Left out, the row still ends what it started.
    if (!left_out) {
      if (target != g.pid()) {
        ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), target));
      }
      std::optional<unique_fd::UniqueFd> target_fd;
      if (auto fd = process_table::open_pidfd(target))
        target_fd = std::move(*fd);

      const auto proven =
          guard_stream_driver::detail::listener_by_pid(target, g.guard(), kBin / "app");
      ASSERT_TRUE(proven) << proven.error().user_text();
      EXPECT_EQ(proven->has_value(), row == Row::its_own);
      if (*proven) {
        // The pidfd is the guard child's own.
        ASSERT_TRUE(process_table::send_signal(**proven, SIGKILL));
        EXPECT_TRUE(test_support::eventually([&] { return process_table::exited(*own); }, 30s));
      }
      EXPECT_EQ(process_table::exited(*own),
                row != Row::another_guards_child && row != Row::another_process)
          << "the listener was signalled by the look";
      if (target_fd && target != g.pid()) {
        EXPECT_FALSE(process_table::exited(*target_fd)) << "the process at the id was signalled";
      }
    }

    if (named)
      named->kill();
    (void)process_table::send_signal(*own, SIGKILL);
    if (other_fd)
      (void)process_table::send_signal(*other_fd, SIGKILL);
    // What the killed children left is ended from their guards' records.
    for (const GuardChild* child : {&g, &other}) {
      if (child == &other && !other_fd)
        continue;
      std::string why;
      EXPECT_TRUE(test_support::eventually(
          [&] {
            auto ended = guard_stream_driver::end_job(child->guard(), 1s);
            why = ended ? "" : ended.error().user_text();
            return ended.has_value();
          },
          30s))
          << why;
    }
  }
  if (!lacking.empty())
    GTEST_SKIP() << lacking;
}

// Where the listener is known by its id only, an ordinary user cannot read the descriptors of its
// guard child that keeps itself from tracing (as the application's processes do): it may be the
// guard's child, so it is neither signalled nor taken as gone. Root reads its own, and proves it.
TEST(StreamDriver, AGuardChildHiddenFromTracingIsLeftUnconfirmedByAnOrdinaryUser) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  // The user runs a copy of the app and the guard's folder from below it.
  const test_support::ReachableTemporaryRoot reachable;
  struct Case {
    const char* name;
    bool hidden;  // run and looked at by an ordinary user, from whom its descriptors are hidden
  };
  for (const auto& [name, hidden] : {Case{"an ordinary user's", true}, Case{"root's", false}}) {
    SCOPED_TRACE(name);
    const uid_t owner = hidden ? kUser : 0;
    GuardChild g;
    // A copy the user may run but not read keeps a process of it from being traced from the
    // moment it starts, as the application does once its own first line has run.
    test_support::TempDir programs;
    fs::permissions(programs.path(), fs::perms(0755));
    const fs::path program = programs.path() / "app";
    fs::copy_file(kBin / "app", program);
    fs::permissions(program, fs::perms(0711));
    // The guard's folder is the user's, as it is where the user runs the application.
    struct Owned {
      fs::path root;
      void to(uid_t user) const {
        ASSERT_EQ(::lchown(root.c_str(), user, user), 0);
        for (const auto& entry : fs::recursive_directory_iterator(root))
          ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
      }
      ~Owned() { to(0); }
    } owned{g.root()};

    const auto [address, length] = proof_address_of(g.guard());
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const unique_fd::UniqueFd input_read(input[0]);
    const unique_fd::UniqueFd input_write(input[1]);
    std::string path = program.string();
    std::string argument(guard_stream_driver::kGuardChildArgument);
    std::string asan = "ASAN_OPTIONS=" + std::string(std::getenv("ASAN_OPTIONS") != nullptr
                                                         ? std::getenv("ASAN_OPTIONS")
                                                         : "handle_sigill=1");
    char* argv[] = {path.data(), argument.data(), nullptr};
    char* envp[] = {asan.data(), nullptr};
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // System calls only: this process has threads. The socket stays open across the exec, as
      // the guard child's own is from before its job.
      if (::setresgid(owner, owner, owner) != 0 || ::setresuid(owner, owner, owner) != 0)
        ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
        ::_exit(126);
      const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(server, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
          ::listen(server, 8) != 0 || ::dup2(input_read.get(), 0) != 0)
        ::_exit(126);
      ::execve(path.c_str(), argv, envp);
      ::_exit(127);
    }
    const auto pidfd = process_table::open_pidfd(child).value();
    struct Reap {
      pid_t pid;
      const unique_fd::UniqueFd& pidfd;
      ~Reap() {
        (void)process_table::send_signal(pidfd, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{child, pidfd};
    ASSERT_TRUE(test_support::eventually(
        [&] {
          return process_table::argument_is(child, 1, guard_stream_driver::kGuardChildArgument)
              .value_or(false);
        },
        30s));
    ASSERT_NO_FATAL_FAILURE(record_child(g.guard(), child));
    ASSERT_NO_FATAL_FAILURE(owned.to(owner));
    if (!hidden) {
      // Said, not skipped: the user's case has run.
      if (const auto lacking = test_support::lacks_tracing(child, "fd"); !lacking.empty()) {
        std::cerr << "skipped \"" << name << "\": proving root's own guard child " << lacking
                  << "\n";
        continue;
      }
    }

    std::optional<std::expected<std::optional<unique_fd::UniqueFd>, SourceFault>> as_user;
    on_path(KernelPath::id_only, [&] {
      std::optional<app_harness::ActingAs> user;
      if (hidden) {
        // The user's group too, as the user's own processes have it; this thread ends with the
        // look.
        ASSERT_EQ(::syscall(SYS_setresgid, -1, kUser, -1), 0);
        user.emplace(kUser);
      }
      const std::unique_ptr<DIR, int (*)(DIR*)> fds(
          ::opendir(("/proc/" + std::to_string(child) + "/fd").c_str()), ::closedir);
      ASSERT_EQ(!fds, hidden) << "the premise: its descriptors hidden from the user, or not";
      as_user = guard_stream_driver::detail::listener_by_pid(child, g.guard(), program);
    });
    ASSERT_TRUE(as_user);
    if (hidden) {
      ASSERT_FALSE(*as_user) << "taken as " << (**as_user ? "its own" : "gone");
      EXPECT_EQ(as_user->error().kind(), Kind::ShutdownUnconfirmed);
      EXPECT_FALSE(process_table::exited(pidfd)) << "signalled by the user's look";
    } else {
      ASSERT_TRUE(*as_user) << as_user->error().user_text();
      EXPECT_TRUE(**as_user) << "its own child, read by root, not proven";
    }
  }
}

// A guard child that cannot make the threads its run needs ends before its program starts, never
// by an abort: its guard settled with nothing of its job run, and its one event a fault that says
// the limit kept it from starting.
TEST(GuardMode, AtTheUsersProcessLimitEndsBeforeItsProgramStarts) {
  constexpr uid_t kUser = 4242;
  if (const auto lacking = test_support::lacks_another_user(kUser); !lacking.empty())
    GTEST_SKIP() << lacking;
  const test_support::ReachableTemporaryRoot reachable;
  const app_harness::AppUser user(kUser);
  // Made by the user, as the user's own run makes its guards, in a folder of the user's own: the
  // runner's TMPDIR may let nobody else write in it.
  const test_support::TempDir users_own;
  ASSERT_TRUE(user.give(users_own.path()));
  std::optional<GuardChild> g;
  {
    const char* given = std::getenv("TMPDIR");
    const std::optional<std::string> before =
        given != nullptr ? std::optional<std::string>(given) : std::nullopt;
    ::setenv("TMPDIR", users_own.path().c_str(), 1);
    {
      const app_harness::ActingAs as(kUser);
      g.emplace();
    }
    if (before)
      ::setenv("TMPDIR", before->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const fs::path ran = g->work() / "ran";
  ASSERT_NO_FATAL_FAILURE(
      g->start_at_the_process_limit(g->launch("/bin/sh", {"-c", "echo > " + ran.string()}), user));
  const auto run = g->read();
  const int status = g->wait();
  EXPECT_EQ(status, 0) << "-1: ended by a signal (an abort)";
  // It got as far as telling how its job is contained, and then said why it went no further.
  EXPECT_TRUE(run.told);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].kind, StreamEvent::Kind::fault);
  EXPECT_EQ(run.events[0].processLimit, std::optional<bool>(true));
  EXPECT_TRUE(run.events[0].shutdownConfirmed);
  EXPECT_FALSE(fs::exists(ran));
  const app_harness::ActingAs as(kUser);
  const auto settled = g->settlement();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->shutdownConfirmed && settled->cleanupConfirmed);
  EXPECT_FALSE(fs::exists(g->guard().path() / source_guard::kStoppedChildFile));
  g.reset();
}

// Only one process holds a guard's proof: a second guard child on the same folder ends at once,
// without starting its program, while the first runs.
TEST(GuardMode, ASecondChildOnTheSameGuardStartsNothing) {
  GuardChild g;
  ASSERT_NO_FATAL_FAILURE(run_until_started(g));
  GuardInit init{g.guard().path().string(), binding(), {}};
  init.stream = StreamLaunch::read(g.launch("/bin/sleep", {"60"}).write().value()).value();
  const std::string line(init.line().value().reveal());
  auto second = GuardChild::spawn_app();
  const auto in = second.take_stdin();
  const auto out = second.take_stdout();
  ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const auto status =
      second.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 30s));
  ASSERT_TRUE(status) << "the second child runs its program";
  EXPECT_EQ(status->code, 1);
  char byte = 0;
  EXPECT_EQ(::read(out.get(), &byte, 1), 0) << "the second child reported something";
}

}  // namespace
}  // namespace caldermoss::imports::guard_stream_entry
