/*
 * Checks the launch, intent, event and input records in both directions, as text written and as
 * text read, and then the two ways an event leaves: a line written to a pipe and a hand-off into a
 * bounded channel. The record tests are mostly tables: each row holds one input and the expected
 * outcome, and a loop at the end runs it, so a new rule usually means a new row. Launch rows start
 * from one valid launch and change it, which ties each expected fault to that change. The writer
 * test depends on its order, because its three writes share one pipe and one stop source.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "guard_stream_output/guard_stream_output.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::guard_stream_types {
namespace {

using Kind = SourceFault::Kind;

StreamLaunch base(StreamTargetKind kind = StreamTargetKind::task) {
  StreamLaunch l;
  l.program = "/bin/tool";
  l.args = {"run", "--all"};
  l.intent.launchRef = "7a1c2d3e-4b5a-4c6d-8e7f-000000000008";
  // Taken from the program and arguments set just above, so it has to come after them.
  l.intent.commandDigest = command_digest(l.program, l.args);
  l.intent.target = {kind, "/work/tree", 1, 2, "."};
  // A verification launch is refused without an output limit, so this kind gets both limits. The
  // timeout of 1000 is the smallest the table below shows to be accepted: 999 is a fault.
  if (kind == StreamTargetKind::verification) {
    l.intent.timeoutMs = 1000;
    l.intent.maximumOutputBytes = 1024;
  }
  return l;
}

// A repeated name replaces the earlier value instead of being ignored.
void env(Environment& e, const std::string& name, const std::string& value = "v") {
  e.insert_or_assign(name, secret::SecretString::copy_of(value));
}

// A row without a fault expects the launch to pass. Rows that break two rules at once fix the
// order of the checks, since only one fault is reported.
TEST(StreamLaunch, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(StreamLaunch&)> change;
    std::optional<Kind> fault;
  };
  using T = StreamTargetKind;
  const Case cases[] = {
      {"plain task", [](StreamLaunch&) {}, {}},
      {"uppercase ref",
       [](auto& l) { l.intent.launchRef = "7A1C2D3E-4B5A-4C6D-8E7F-000000000008"; },
       {}},
      {"version 9 ref",
       [](auto& l) { l.intent.launchRef = "7a1c2d3e-4b5a-9c6d-8e7f-000000000008"; },
       Kind::EvidenceIncomplete},
      {"uppercase digest",
       [](auto& l) {
         // Digits pass through toupper unchanged, so only the letters of the digest differ. Case
         // matters here, while the launchRef row above is accepted in uppercase.
         for (auto& c : l.intent.commandDigest)
           c = static_cast<char>(std::toupper(c));
       },
       Kind::EvidenceIncomplete},
      {"relative program", [](auto& l) { l.program = "tool"; }, Kind::EvidenceIncomplete},
      {"verification 999",
       [](auto& l) {
         // Replaces the whole launch, so it has to come before the timeout is set; the other way
         // round, base() would put 1000 back.
         l = base(T::verification);
         l.intent.timeoutMs = 999;
       },
       Kind::EvidenceIncomplete},
      {"verification 900000",
       [](auto& l) {
         l = base(T::verification);
         l.intent.timeoutMs = 900000;
       },
       {}},
      {"verification 900001",
       [](auto& l) {
         l = base(T::verification);
         l.intent.timeoutMs = 900001;
       },
       Kind::EvidenceIncomplete},
      {"verification without limit",
       [](auto& l) {
         // Starts from a verification launch because the limit is optional for a task: the plain
         // task row passes with none set.
         l = base(T::verification);
         l.intent.maximumOutputBytes.reset();
       },
       Kind::EvidenceIncomplete},
      {"timeout 0", [](auto& l) { l.intent.timeoutMs = 0; }, Kind::EvidenceIncomplete},
      {"a day", [](auto& l) { l.intent.timeoutMs = 86400000; }, {}},
      {"output 0", [](auto& l) { l.intent.maximumOutputBytes = 0; }, Kind::EvidenceIncomplete},
      {"output 64 MiB", [](auto& l) { l.intent.maximumOutputBytes = 67108864; }, {}},
      {"output 64 MiB + 1", [](auto& l) { l.intent.maximumOutputBytes = 67108865; },
       Kind::EvidenceIncomplete},
      {"4097 args",
       [](auto& l) {
         l.args.assign(4097, "a");
         // The digest is computed again for the new arguments, so that the number of arguments is
         // what the row tests and not a digest that no longer matches.
         l.intent.commandDigest = command_digest(l.program, l.args);
       },
       Kind::EvidenceIncomplete},
      {"1025 entries",
       [](auto& l) {
         // 600 + 425 = 1025 entries, split so that neither map holds the total by itself. The
         // prefixes P and S keep the names apart; a name in both maps would be a fault of its own.
         for (int i = 0; i < 600; ++i)
           env(l.environment, "P" + std::to_string(i));
         for (int i = 0; i < 425; ++i)
           env(l.projectEnvironment, "S" + std::to_string(i));
       },
       Kind::EvidenceIncomplete},
      {"a name in both maps",
       [](auto& l) {
         env(l.environment, "A");
         env(l.projectEnvironment, "A");
       },
       Kind::EvidenceIncomplete},
      {"both maps with codex",
       [](auto& l) {
         env(l.environment, "A");
         env(l.projectEnvironment, "A");
         // With this provider the same name may stand in both maps, which the row before refuses.
         // The output mode has to change too, as a provider on text output is refused.
         l.intent.provider = StreamProvider::codex_cli;
         l.intent.outputMode = OutputMode::json_lines;
       },
       {}},
      {"provider on text", [](auto& l) { l.intent.provider = StreamProvider::claude_code_cli; },
       Kind::EvidenceIncomplete},
      {"plain name with a space", [](auto& l) { env(l.environment, "A B"); }, {}},
      {"project name with a space", [](auto& l) { env(l.projectEnvironment, "A B"); },
       Kind::EvidenceIncomplete},
      {"project name with a digit first", [](auto& l) { env(l.projectEnvironment, "1A"); },
       Kind::EvidenceIncomplete},
      {"NUL in a value", [](auto& l) { env(l.environment, "A", std::string("a\0b", 3)); },
       Kind::EvidenceIncomplete},
      {"cwd of two parts", [](auto& l) { l.intent.target.cwd = "a/..b"; }, {}},
      {"empty cwd", [](auto& l) { l.intent.target.cwd = ""; }, Kind::UnsafePath},
      {"absolute cwd", [](auto& l) { l.intent.target.cwd = "/a"; }, Kind::UnsafePath},
      {"trailing slash", [](auto& l) { l.intent.target.cwd = "a/"; }, Kind::UnsafePath},
      {"doubled slash", [](auto& l) { l.intent.target.cwd = "a//b"; }, Kind::UnsafePath},
      {"dot dot", [](auto& l) { l.intent.target.cwd = "a/../b"; }, Kind::UnsafePath},
      {"backslash", [](auto& l) { l.intent.target.cwd = "a\\b"; }, Kind::UnsafePath},
      {"bad cwd and bad ref",
       [](auto& l) {
         // The cwd alone would give UnsafePath. EvidenceIncomplete shows that the launchRef is
         // judged before the path.
         l.intent.target.cwd = "..";
         l.intent.launchRef = "x";
       },
       Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    auto launch = base();
    c.change(launch);
    auto result = validate(launch);
    if (c.fault) {
      // Asserted, not expected, because the next line takes the error out of the result and there
      // is none if the launch passed.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), *c.fault) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(StreamLaunch, WritesReadsAndWritesTheSameText) {
  auto launch = base();
  // Put in as Z, then A, so that the order checked below comes from the names and not from
  // insertion.
  env(launch.environment, "Z", "z");
  env(launch.environment, "A", "a");
  env(launch.projectEnvironment, "TOKEN", "t\"x");
  const auto text = launch.write().value();
  // An unset provider is left out altogether; the reading rules below refuse a provider that is
  // null.
  EXPECT_EQ(text.find("provider"), std::string::npos);
  EXPECT_LT(text.find("\"A\""), text.find("\"Z\""));
  auto read = StreamLaunch::read(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->write().value(), text);
  EXPECT_EQ(command_text("/bin/a\"b", {"x/y", "\x01"}), "[\"/bin/a\\\"b\",[\"x/y\",\"\\u0001\"]]");
}

TEST(StreamIntent, ReadingRules) {
  const std::string target =
      R"("target":{"kind":"task","root":"/r","device":1,"inode":2,"cwd":"."})";
  const std::string head = R"({"launchRef":"x","commandDigest":"d",)" + target;
  struct Case {
    std::string text;
    bool ok;
  };
  // The two limits must be present even when null, while the provider must be absent when there is
  // none. Unknown members are refused and trailing white space is not. The launchRef "x" is
  // accepted here although validate refuses it: reading checks the form, not the content.
  const Case cases[] = {
      {head + R"(,"timeoutMs":null,"maximumOutputBytes":null,"outputMode":"text"})", true},
      {head + R"(,"maximumOutputBytes":null,"outputMode":"text"})", false},
      {head + R"(,"timeoutMs":null,"maximumOutputBytes":null,"outputMode":"text","provider":null})",
       false},
      {head + R"(,"timeoutMs":null,"maximumOutputBytes":null,"outputMode":"text","more":1})",
       false},
      {head + R"(,"timeoutMs":5,"maximumOutputBytes":null,"outputMode":"json_lines",)"
              R"("provider":"codex_cli"}  )"
              "\n",
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StreamIntent::read(c.text).has_value(), c.ok) << c.text;

  StreamIntent a = *StreamIntent::read(cases[0].text);
  StreamIntent b = a;
  // A trailing slash on the root makes no difference to same_as, but a different timeout does.
  b.target.root = "/r/";
  EXPECT_TRUE(a.same_as(b));
  b.timeoutMs = 5;
  EXPECT_FALSE(a.same_as(b));
}

TEST(StreamEvent, LinesAreWrittenByteForByte) {
  StreamEvent out;
  out.kind = StreamEvent::Kind::stdout_data;
  out.data = "\n\t\"\\\x01\xc3\xa9/";
  EXPECT_EQ(out.write().value(), R"({"kind":"stdout","data":"\n\t\"\\\u0001)"
                                 "\xc3\xa9"
                                 R"(/"})");
  // A wait status holds the exit code in its second byte: 3 << 8 is 768, read as code 3 with no
  // signal. The 15 below sits in the low bits and is read as a signal with no code.
  EXPECT_EQ(StreamEvent::exit_from_status(3 << 8).write().value(),
            R"({"kind":"exit","code":3,"signal":null})");
  EXPECT_EQ(StreamEvent::exit_from_status(15).write().value(),
            R"({"kind":"exit","code":null,"signal":15})");
  EXPECT_EQ(StreamEvent::failed(Kind::Cancelled, true).write().value(),
            R"({"kind":"fault","fault":"cancelled","shutdownConfirmed":true})");
  EXPECT_EQ(StreamEvent{}.write().value(), R"({"kind":"started"})");
}

TEST(StreamEvent, ReadingRules) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Strictness depends on the kind: stdout refuses an extra, repeated or missing member, whereas
  // started ignores extras and exit may lack both of its members. The code 4294967296 is 2^32, one
  // more than 32 bits can hold.
  const Case cases[] = {
      {R"({"data":"x","kind":"stdout"})", true},
      {R"({"kind":"stdout","data":"x","more":1})", false},
      {R"({"kind":"stdout","data":"x","data":"y"})", false},
      {R"({"kind":"stdout"})", false},
      {R"({"kind":"exit","code":4294967296,"signal":null})", false},
      {R"({"kind":"exit"})", true},
      {R"({"kind":"started","more":1})", true},
      {R"({"kind":"started"} x)", false},
      {" {\"kind\":\"started\"} \r", true},
      {R"({"kind":"other"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StreamEvent::read(c.line).has_value(), c.ok) << c.line;
  auto exit = StreamEvent::read(R"({"kind":"exit"})");
  EXPECT_EQ(exit->code, std::nullopt);
  EXPECT_EQ(exit->signal, std::nullopt);
}

TEST(StreamInput, LinesBothWays) {
  StreamInput input;
  input.sequence = 1;
  input.data = secret::SecretString::copy_of("a\nb");
  EXPECT_EQ(input.write().value().reveal(), R"({"kind":"input","sequence":1,"data":"a\nb"})");
  StreamInput end;
  end.kind = StreamInput::Kind::end;
  end.sequence = 2;
  EXPECT_EQ(end.write().value().reveal(), R"({"kind":"end","sequence":2})");
  // The flag is written as one fixed string, and only when set; on reading, null or another string
  // in its place is refused.
  end.providerShutdown = true;
  EXPECT_EQ(
      end.write().value().reveal(),
      R"({"kind":"end","sequence":2,"providerShutdown":"claude_interrupt_acknowledged_and_drained_v1"})");

  struct Case {
    std::string line;
    bool ok;
  };
  // The last row is 2^64 - 1, the largest unsigned 64-bit value, so a sequence must not pass
  // through a signed or floating type on the way in.
  const Case cases[] = {
      {R"({"sequence":3,"kind":"cancel"})", true},
      {R"({"kind":"cancel","sequence":-1})", false},
      {R"({"kind":"end","sequence":1,"providerShutdown":null})", false},
      {R"({"kind":"end","sequence":1,"providerShutdown":"other"})", false},
      {R"({"kind":"input","sequence":1})", false},
      {R"({"kind":"input","sequence":1,"data":"x","more":1})", false},
      {R"({"kind":"cancel","sequence":18446744073709551615})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StreamInput::read(c.line).has_value(), c.ok) << c.line;
}

TEST(EventWriter, RefusesAnOversizeLineAndGivesUpOnAParentThatNeverReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  unique_fd::UniqueFd reader(fds[0]), writer(fds[1]);
  ASSERT_TRUE(guard_stream_output::nonblocking(writer.get()));
  // The reader must not block either: the read below is made on an empty pipe whose writer is
  // still open, and would otherwise wait forever.
  ASSERT_TRUE(guard_stream_output::nonblocking(reader.get()));
  std::stop_source abort;
  const std::stop_token finished;
  std::optional<std::chrono::steady_clock::time_point> drain;
  // Exactly 2 MiB, which passes the size check but is more than the pipe takes while nobody reads;
  // the next string is one byte longer and is refused for its size.
  const std::string exact(2097152, 'x');
  const std::string over(2097153, 'x');
  auto refused =
      guard_stream_output::write_line(writer.get(), over, abort.get_token(), finished, drain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::LimitExceeded);
  char byte;
  // Has to run before the next write, which may leave bytes in the pipe.
  EXPECT_LT(::read(reader.get(), &byte, 1), 0) << "nothing was written";

  const auto start = std::chrono::steady_clock::now();
  auto stuck =
      guard_stream_output::write_line(writer.get(), exact, abort.get_token(), finished, drain);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), Kind::EvidenceIncomplete);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that a slow parent is given time before the writer gives up, the upper
  // one that the wait ends.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(5));

  // Comes last because a stop request cannot be taken back and the writes above use the same
  // source.
  abort.request_stop();
  auto aborted =
      guard_stream_output::write_line(writer.get(), "{}", abort.get_token(), finished, drain);
  EXPECT_FALSE(aborted);
}

TEST(EventWriter, AQueuedHandOffStopsWhenItsCheckFires) {
  guard_stream_output::EventChannel channel(1);
  // Fills the one place in the channel. Nothing takes the event out, so the next hand-off has to
  // wait.
  ASSERT_TRUE(guard_stream_output::queue_event(channel, StreamEvent{}, {}));
  int calls = 0;
  auto given_up =
      guard_stream_output::queue_event(channel, StreamEvent{}, [&]() -> std::optional<SourceFault> {
        // The check is asked again and again during the wait: calls 1 and 2 let it go on, call 3
        // ends it, and the fault returned here becomes the result of the hand-off.
        if (++calls == 3)
          return SourceFault(Kind::Cancelled);
        return std::nullopt;
      });
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind(), Kind::Cancelled);
  channel.close();
  // No check is given and the first event was not taken out, so it is the closing that ends this
  // call, with a fault of its own kind.
  auto closed = guard_stream_output::queue_event(channel, StreamEvent{}, {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), Kind::EvidenceIncomplete);
}

}  // namespace
}  // namespace caldermoss::guard_stream_types
