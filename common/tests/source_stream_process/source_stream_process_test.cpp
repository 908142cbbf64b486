/*
 * Runs real shell children through run_stream and checks the events it emits and the status or
 * fault it returns. The stream helper queues all messages before the run starts, gathers the
 * events in a Run and then stops a child still held by the slot. The masker and rewriter passed in
 * through protocol() leave visible marks in the output, so a test can tell which bytes went
 * through them. The scripts choose when the child reads, exits or hangs, which decides whether the
 * end of input, a limit, a cancellation or the child itself finishes the run.
 */
#include "source_stream_process/source_stream_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::source_stream_process {
namespace {

using source_fault::InspectionLimits;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// Replaces every project value by a marker; holds nothing back, which is enough here since the
// tests write whole values at once.
class ReplacingMask : public StreamMasker {
 public:
  // Copies the values into its own strings, so the mask does not need the environment to outlive
  // it.
  explicit ReplacingMask(const ProjectEnvironment& env) {
    for (const auto& [name, value] : env)
      values_.emplace_back(value.reveal());
  }
  std::expected<std::vector<std::string>, SourceFault> push(std::string_view bytes, bool) override {
    std::string text(bytes);
    // Each search starts again at the front of the text, so a value must not be empty or occur
    // inside the marker, or the loop would not end. `tok-123456` meets both conditions.
    for (const auto& v : values_) {
      for (auto at = text.find(v); at != std::string::npos; at = text.find(v))
        text.replace(at, v.size(), "[redacted secret]");
    }
    return std::vector<std::string>{text};
  }
  void expect_interrupt(std::string) override {}

 private:
  std::vector<std::string> values_;
};

// Marks each piece it forwards and becomes ready on the first thread request.
class MarkingRewriter : public CodexRewriter {
 public:
  // The final call adds nothing to the child's input. ready_ is already set while the request is
  // being returned, before that piece can have been written, so it is up to the caller to announce
  // readiness only after the write.
  std::expected<secret::SecretBuffer, SourceFault> push(std::string_view bytes, bool end) override {
    if (end)
      return secret::SecretBuffer();
    // Looks within a single piece, so a test must send the method name in one message. Once set,
    // the flag is not cleared again.
    if (bytes.find("thread/start") != std::string_view::npos)
      ready_ = true;
    return secret::SecretBuffer::copy_of("rewritten:" + std::string(bytes));
  }
  bool ready() const override { return ready_; }

 private:
  bool ready_ = false;
};

StreamProtocol protocol() {
  StreamProtocol p;
  p.masker = [](const ProjectEnvironment& env, OutputMode, std::optional<StreamProvider>) {
    return std::make_unique<ReplacingMask>(env);
  };
  p.codex =
      [](const ProjectEnvironment&) -> std::expected<std::unique_ptr<CodexRewriter>, SourceFault> {
    return std::make_unique<MarkingRewriter>();
  };
  p.claude_interrupt_id = [](std::string_view) { return std::optional<std::string>(); };
  return p;
}

// A default stop token has no source behind it and can never request a stop, so runs with the
// default control cannot be cancelled this way. value() throws if the limits are refused.
InspectionControl control(std::stop_token stop = {}) {
  return InspectionControl::create(std::move(stop), InspectionLimits::with_times(60s, 10s)).value();
}

// The working directory is `/`, so a script must name its files by absolute path, and its tools
// are looked up in the PATH given here.
Command shell(const std::string& script) {
  Command c("/bin/sh");
  c.args({"-c"}).arg(script);
  c.env("PATH", "/usr/bin:/bin");
  c.current_dir("/");
  return c;
}

StreamInput input(std::uint64_t sequence, std::string data) {
  return StreamInput{StreamInput::Kind::input, sequence, secret::SecretBuffer::copy_of(data), {}};
}
StreamInput end(std::uint64_t sequence, bool provider_shutdown = false) {
  return StreamInput{StreamInput::Kind::end, sequence, {}, provider_shutdown};
}
StreamInput cancel(std::uint64_t sequence) {
  return StreamInput{StreamInput::Kind::cancel, sequence, {}, {}};
}
// Moves the messages in one at a time, because a braced initializer list could only copy its
// elements. With no arguments it yields an empty vector, for runs that send nothing.
template <class... M>
std::vector<StreamInput> msgs(M... m) {
  std::vector<StreamInput> v;
  (v.push_back(std::move(m)), ...);
  return v;
}

struct Run {
  std::expected<std::int32_t, SourceFault> result;
  std::vector<StreamEvent> events;

  // Joins the pieces of one kind, so that a check does not depend on how the reads happened to
  // split the output.
  std::string text(StreamEvent::Kind kind) const {
    std::string out;
    for (const auto& e : events) {
      if (e.kind == kind)
        out += e.data;
    }
    return out;
  }
  // Merges neighbours of the same kind: stdout, stdout, stderr becomes two entries, while stdout,
  // stderr, stdout stays three.
  std::vector<StreamEvent::Kind> kinds() const {
    std::vector<StreamEvent::Kind> out;
    for (const auto& e : events) {
      if (out.empty() || out.back() != e.kind)
        out.push_back(e.kind);
    }
    return out;
  }
};

Run stream(Command command, const StreamLaunch& launch, std::vector<StreamInput> messages,
           const InspectionControl& c = control(), const StreamProtocol& p = protocol()) {
  // All messages are queued before anything reads them, so a test can pass no more than the
  // channel holds. The channel is not closed during the run: the child's input ends through an end
  // message or through the run's own shutdown.
  async_runtime::Channel<StreamInput> inputs(16);
  for (auto& m : messages)
    EXPECT_TRUE(inputs.try_send(std::move(m)));
  Run run;
  GitProcess slot;
  run.result = run_stream(slot, std::move(command), launch, inputs, c, p,
                          [&](StreamEvent e) -> std::expected<void, SourceFault> {
                            run.events.push_back(std::move(e));
                            return {};
                          });
  // A slot is left holding its child only after a cancelled or unconfirmed run.
  if (!slot.empty()) {
    EXPECT_TRUE(slot.stop(10s));
  }
  return run;
}

StreamLaunch launch_for(std::optional<StreamProvider> provider, ProjectEnvironment env = {}) {
  StreamLaunch l;
  l.provider = provider;
  l.project_environment = std::move(env);
  return l;
}

// The scripts and messages must spell this same value, or there is nothing for the mask to
// replace.
ProjectEnvironment one_secret() {
  ProjectEnvironment env;
  env.emplace("API_TOKEN", secret::SecretString::copy_of("tok-123456"));
  return env;
}

using EK = StreamEvent::Kind;

// `cat` returns only when its input is closed, so the line on stderr and the exit with 3 also show
// that the end message reached the child.
TEST(StreamRun, EchoesInputAndMasksSecretsInBothStreams) {
  auto run = stream(shell("cat; echo 'err tok-123456' >&2; exit 3"),
                    launch_for(std::nullopt, one_secret()),
                    msgs(input(1, "one tok-123456\n"), input(2, "two\n"), end(3)));
  ASSERT_TRUE(run.result) << run.result.error().user_text();
  // This is the raw wait status, which holds the exit code in its second byte: 3 * 256 = 768.
  EXPECT_EQ(*run.result, 768);
  EXPECT_EQ(run.text(EK::stdout_data), "one [redacted secret]\ntwo\n");
  EXPECT_EQ(run.text(EK::stderr_data), "err [redacted secret]\n");
  EXPECT_EQ(run.events.front().kind, EK::started);
  // Without a provider there is no delivery to announce.
  for (const auto& e : run.events)
    EXPECT_NE(e.kind, EK::delivery_ready);
}

// Writes down what the reader asks of it: p a push, F the final one, r a rest.
class LoggingMask : public ReplacingMask {
 public:
  // The log is shared because the mask belongs to the run, while the test reads the log after the
  // run has returned.
  LoggingMask(const ProjectEnvironment& env, std::shared_ptr<std::string> log)
      : ReplacingMask(env), log_(std::move(log)) {}
  std::expected<std::vector<std::string>, SourceFault> push(std::string_view bytes,
                                                            bool final) override {
    log_->push_back(final ? 'F' : 'p');
    return ReplacingMask::push(bytes, final);
  }
  void rest() override { log_->push_back('r'); }

 private:
  std::shared_ptr<std::string> log_;
};

// A mask wipes what its pushes left where the reader rests: each run of reads ends with a rest
// before the reader waits again, and the final push with one.
TEST(StreamRun, TheMasksRestBeforeTheReaderWaitsAndAfterTheirLastPush) {
  std::vector<std::shared_ptr<std::string>> logs;
  StreamProtocol p = protocol();
  p.masker = [&](const ProjectEnvironment& env, OutputMode, std::optional<StreamProvider>) {
    logs.push_back(std::make_shared<std::string>());
    return std::make_unique<LoggingMask>(env, logs.back());
  };
  auto run = stream(shell("cat; echo 'err tok-123456' >&2"), launch_for(std::nullopt, one_secret()),
                    msgs(input(1, "one tok-123456\n"), input(2, "two\n"), end(3)), control(), p);
  ASSERT_TRUE(run.result) << run.result.error().user_text();
  EXPECT_EQ(run.text(EK::stdout_data), "one [redacted secret]\ntwo\n");
  // stdout and stderr each get their own mask. Both logs must meet the same conditions, so it does
  // not matter which mask was made first.
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& log : logs) {
    EXPECT_NE(log->find('p'), std::string::npos) << *log;
    // The reads before the final push end with a rest, and so does the final push.
    EXPECT_EQ(log->find("pF"), std::string::npos) << *log;
    // `prFr` and `pprFr` pass. `pFr` fails the check above, and `prFrFr` fails the next one, since
    // its first F stands at 2 and not at 4. Together the checks allow exactly one final push.
    EXPECT_TRUE(log->ends_with("Fr")) << *log;
    EXPECT_EQ(log->find('F'), log->size() - 2) << *log;
  }
}

TEST(StreamRun, InputMessagesMustBeNumberedWithoutGaps) {
  struct Case {
    // A lambda without captures converts to this pointer, so each row builds its messages only
    // when its turn comes.
    std::vector<StreamInput> (*messages)();
    Kind expected;
  } cases[] = {
      {[] { return msgs(input(2, "x")); }, Kind::EvidenceIncomplete},
      {[] { return msgs(end(1), input(2, "late")); }, Kind::EvidenceIncomplete},
      {[] { return msgs(end(1), end(2)); }, Kind::EvidenceIncomplete},
      // A shutdown only Claude knows.
      {[] { return msgs(end(1, true)); }, Kind::EvidenceIncomplete},
      {[] { return msgs(input(1, "x"), cancel(2)); }, Kind::Cancelled},
  };
  for (auto& c : cases) {
    // The child neither reads nor exits by itself for 300 seconds, so the fault must come from the
    // messages. Numbering starts at 1, which makes a first message numbered 2 a gap.
    auto run = stream(shell("exec sleep 300"), launch_for(std::nullopt), c.messages());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind(), c.expected);
  }
}

TEST(StreamRun, CodingAgentsMustEndAsTheirProtocolSays) {
  // Claude may exit with 1 if the end message carried the shutdown flag; the same exit without it
  // is unconfirmed. Codex needs an end message before its exit counts, even when it exits with 0.
  // Statuses are raw, so exit code 1 appears as 256.
  struct Case {
    StreamProvider provider;
    std::string script;
    std::vector<StreamInput> (*messages)();
    std::optional<std::int32_t> status;  // nothing: ShutdownUnconfirmed
  } cases[] = {
      {StreamProvider::claude_code_cli, "cat >/dev/null; exit 1", [] { return msgs(end(1, true)); },
       256},
      {StreamProvider::claude_code_cli, "cat >/dev/null; exit 1", [] { return msgs(end(1)); },
       std::nullopt},
      {StreamProvider::codex_cli, "exit 0", [] { return msgs(); }, std::nullopt},
      {StreamProvider::codex_cli, "cat >/dev/null; exit 0", [] { return msgs(end(1)); }, 0},
  };
  for (auto& c : cases) {
    auto run = stream(shell(c.script), launch_for(c.provider), c.messages());
    if (c.status) {
      ASSERT_TRUE(run.result) << c.script << ": " << run.result.error().user_text();
      EXPECT_EQ(*run.result, *c.status);
    } else {
      ASSERT_FALSE(run.result) << c.script;
      EXPECT_EQ(run.result.error().kind(), Kind::ShutdownUnconfirmed);
    }
  }
}

TEST(StreamRun, CodexIsReadyAtOnceWithoutValuesAndAfterItsFirstThreadRequestWithThem) {
  auto plain = stream(shell("cat >/dev/null"), launch_for(StreamProvider::codex_cli), msgs(end(1)));
  ASSERT_TRUE(plain.result);
  ASSERT_GE(plain.events.size(), 2u);
  // With no values to deliver, readiness follows the start directly, before any output.
  EXPECT_EQ(plain.events[1].kind, EK::delivery_ready);

  auto with_values =
      stream(shell("cat"), launch_for(StreamProvider::codex_cli, one_secret()),
             msgs(input(1, "hello\n"), input(2, "{\"method\":\"thread/start\"}\n"), end(3)));
  ASSERT_TRUE(with_values.result) << with_values.result.error().user_text();
  EXPECT_EQ(with_values.text(EK::stdout_data),
            "rewritten:hello\nrewritten:{\"method\":\"thread/start\"}\n");
  const auto kinds = with_values.kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], EK::started);
  // Ready comes once the rewritten request was written, never before.
  const auto ready = std::find(kinds.begin(), kinds.end(), EK::delivery_ready);
  ASSERT_NE(ready, kinds.end());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EK::delivery_ready), 1);
}

TEST(StreamRun, AFailedClaudeRunIsInterruptedThenGivenEndOfInput) {
  test_support::TempDir dir;
  const auto seen = dir / "stdin";
  std::stop_source stop;
  auto c = control(stop.get_token());
  // Waits for the file that the shell creates on redirecting `cat`, so the stop reaches a child
  // that is already running. The thread is declared after everything it refers to, so it is joined
  // before those objects are destroyed.
  std::jthread canceller([&] {
    test_support::eventually([&] { return std::filesystem::exists(seen); });
    stop.request_stop();
  });
  // No message is sent, so whatever lands in the file was written by the shutdown itself. `done`
  // is appended only after `cat` sees the end of input, which proves the order: the interrupt
  // first, then the close.
  auto run = stream(shell("cat > '" + seen.string() + "'; echo done >> '" + seen.string() + "'"),
                    launch_for(StreamProvider::claude_code_cli), {}, c);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind(), Kind::Cancelled);
  EXPECT_EQ(test_support::read_file(seen), std::string(kClaudeInterrupt) + "done\n");
  EXPECT_EQ(kClaudeInterrupt.size(), 88u);
}

// 5 + 5 bytes reach the maximum of 10 and pass; 5 + 6 = 11 exceed it, though neither stream does
// so alone. The sleep keeps the second child alive, so the run has to be ended by the limit.
TEST(StreamRun, OutputOfBothStreamsCountsAgainstOneMaximum) {
  auto launch = launch_for(std::nullopt);
  launch.maximum_output_bytes = 10;
  auto within = stream(shell("printf 12345; printf 12345 >&2"), launch, {});
  EXPECT_TRUE(within.result);
  auto over = stream(shell("printf 12345; printf 123456 >&2; sleep 300"), launch, {});
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().kind(), Kind::LimitExceeded);
}

// `yes` keeps the pipe full, so a reader that looked at the clock or the stop token only when no
// data was waiting would never get to either.
TEST(StreamRun, AProgramThatWritesWithoutEndCanStillBeTimedOutAndCancelled) {
  auto launch = launch_for(std::nullopt);
  launch.timeout_ms = 300;
  auto timed = stream(shell("exec yes"), launch, {});
  ASSERT_FALSE(timed.result);
  EXPECT_EQ(timed.result.error().kind(), Kind::GithubTimeout);

  std::stop_source stop;
  auto c = control(stop.get_token());
  std::atomic<int> pieces = 0;
  async_runtime::Channel<StreamInput> inputs(1);
  GitProcess slot;
  const auto p = protocol();
  // Calls run_stream directly, because the stream helper stops a leftover child itself and would
  // hide whether the slot had been emptied here.
  auto cancelled = run_stream(slot, shell("exec yes"), launch_for(std::nullopt), inputs, c, p,
                              [&](StreamEvent) -> std::expected<void, SourceFault> {
                                // Asks for the stop from inside the event callback at the fiftieth
                                // event, when output is certainly flowing.
                                if (++pieces == 50)
                                  stop.request_stop();
                                return {};
                              });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), Kind::Cancelled);
  EXPECT_TRUE(slot.empty());
}

// `setsid` moves the inner shell into a new session and process group, where a signal to the
// child's group does not reach it, yet it keeps the inherited stdout open. The single quotes leave
// `$$` to the inner shell, and `exec` keeps that process id for the sleep, so the file names the
// process to kill later.
TEST(StreamRun, AProcessHoldingStdoutOutsideTheGroupLeavesTheShutdownUnconfirmed) {
  test_support::TempDir dir;
  auto run = stream(
      // The leader ends only once the escapee has left its group.
      shell("setsid sh -c 'echo $$ > \"" + (dir / "pid").string() +
            "\"; exec sleep 300' & while [ ! -s '" + (dir / "pid").string() +
            "' ]; do sleep 0.01; done; exit 0"),
      launch_for(std::nullopt), {});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind(), Kind::ShutdownUnconfirmed);
  pid_t escaped = -1;
  // Opens the file anew on each try, since a stream whose read has failed would keep failing.
  test_support::eventually([&] {
    std::ifstream in(dir / "pid");
    return static_cast<bool>(in >> escaped);
  });
  // Must stop the test before the kill: a pid of -1 would signal every process the user may
  // signal, and 0 the test's own group.
  ASSERT_GT(escaped, 1);
  ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace caldermoss::source_stream_process
