/*
 * Exercises what the supervisor reads from and reports about the agent service as text: output
 * chunks joined into lines, start-up lines parsed into one of three events, health replies read
 * and written back as a snapshot, and the identity made from host and boot. Chunks go into
 * DiagnosticOutput::push, which returns the lines completed so far and keeps the rest for the next
 * push or for finish. The parsers answer bad input with an empty result, so most tables here pair
 * a text with whether it is accepted.
 */
#include "sidecar/supervisor/supervisor_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::sidecar {
namespace {

using Lines = std::vector<std::string>;

TEST(DiagnosticOutput, ReassemblesLinesAcrossChunks) {
  DiagnosticOutput out;
  // The unfinished "thr" is held back and joined with "ee" by the next push, so a caller must keep
  // using the same object for one stream.
  EXPECT_EQ(out.push("one\ntwo\nthr"), (Lines{"one", "two"}));
  EXPECT_EQ(out.push("ee\n"), (Lines{"three"}));
  // A multi-byte character split across chunks decodes whole; CR LF and blank lines vanish.
  EXPECT_EQ(out.push("caf\xc3"), Lines{});
  // 0xC3 came at the end of the chunk before and 0xA9 opens this one; decoding each chunk by
  // itself would have turned both halves into replacement characters.
  EXPECT_EQ(out.push("\xa9\r\n   \n\t\n"), (Lines{"caf\xc3\xa9"}));
  // Invalid bytes become U+FFFD and the line is still delivered.
  EXPECT_EQ(out.push("a\xff"
                     "b\n"),
            (Lines{"a\xef\xbf\xbd"
                   "b"}));
  EXPECT_EQ(out.push("abc"), Lines{});
  // With no newline to come, finish hands out the text still held.
  EXPECT_EQ(out.finish(), "abc");
}

TEST(DiagnosticOutput, DropsOversizedLinesWholeAndGoesOnAtTheNext) {
  const std::string prefix = R"({"type":"product_diagnostics.x","p":")";
  // Builds a diagnostics line of exactly `total` bytes: the prefix, a run of 'a', and the two
  // closing bytes that the subtraction leaves room for.
  const auto diagnostics = [&](std::size_t total) {
    return prefix + std::string(total - prefix.size() - 2, 'a') + "\"}";
  };
  {
    DiagnosticOutput out;
    // The limit for diagnostics lines lies between these two sizes, newline not counted: 65,535
    // bytes pass and 65,536 are dropped, while the line after the dropped one still arrives.
    EXPECT_EQ(out.push(diagnostics(65'535) + "\n").size(), 1u);
    EXPECT_EQ(out.push(diagnostics(65'536) + "\nnext\n"), (Lines{"next"}));
  }
  {
    // A 200,000-byte diagnostics line in many chunks is skipped up to its newline.
    DiagnosticOutput out;
    const std::string line = diagnostics(200'000) + "\n";
    Lines got;
    // 200,001 bytes in steps of 4096 make 49 pushes, so the skipping has to be remembered from one
    // push to the next and must not let a tail through as a line.
    for (std::size_t i = 0; i < line.size(); i += 4096) {
      for (auto& l : out.push(line.substr(i, 4096)))
        got.push_back(l);
    }
    for (auto& l : out.push("after\n"))
      got.push_back(l);
    EXPECT_EQ(got, (Lines{"after"}));
  }
  {
    // White space before the brace defeats the prefix: only the general cap applies.
    DiagnosticOutput out;
    EXPECT_EQ(out.push(" " + diagnostics(70'000) + "\n").size(), 1u);
  }
  {
    // Any other line has a cap too; what is being skipped at the end gives no final line.
    DiagnosticOutput out(16);
    // With a cap of 16, the line of exactly 16 bytes passes and the one of 17 is dropped whole,
    // not cut to 16.
    EXPECT_EQ(out.push("0123456789abcdef\n0123456789abcdefX\nok\n"),
              (Lines{"0123456789abcdef", "ok"}));
    EXPECT_EQ(out.push("0123456789abcdefXYZ"), Lines{});
    EXPECT_EQ(out.finish(), std::nullopt);
  }
}

TEST(SidecarStartupLine, AcceptsOnlyTheThreeValidKinds) {
  struct Case {
    std::string line;
    int kind;  // -1 none, 0 ready, 1 completed, 2 failed
  };
  const std::string long_message(501, 'm');
  const Case cases[] = {
      {R"({"type":"sidecar.ready","host":"127.0.0.1","port":4321})", 0},
      {R"({"port":4321,"extra":true,"host":"127.0.0.1","type":"sidecar.ready"})", 0},
      {R"({"type":"sidecar.ready","host":"localhost","port":4321})", -1},
      {R"({"type":"sidecar.ready","host":"127.0.0.1","port":0})", -1},
      {R"({"type":"sidecar.ready","host":"127.0.0.1","port":65536})", -1},
      {R"({"type":"sidecar.ready","host":"127.0.0.1","port":"4321"})", -1},
      {R"({"type":"sidecar.ready","host":"127.0.0.1","port":1,"port":2})", -1},
      {R"({"type":"sidecar.startup_completed","executionReady":false})", 1},
      {R"({"type":"sidecar.startup_completed"})", -1},
      {R"({"type":"sidecar.startup_failed","code":"storage_writer_in_use","message":" x ","retryable":false})",
       2},
      {R"({"type":"sidecar.startup_failed","code":"other","message":"x","retryable":true})", -1},
      {R"({"type":"sidecar.startup_failed","code":"startup_failed","message":" \n","retryable":true})",
       -1},
      {R"({"type":"sidecar.startup_failed","code":"startup_failed","message":")" + long_message +
           R"(","retryable":true})",
       -1},
      {R"({"type":"pm.chat.event","content":{}})", -1},
      {"not json", -1},
  };
  for (const auto& c : cases) {
    auto event = parse_sidecar_startup_event(c.line);
    // The variant's index is the expected kind, so the order of the alternatives in the event type
    // is part of what this table relies on.
    EXPECT_EQ(event ? static_cast<int>(event->index()) : -1, c.kind) << c.line;
  }
  auto failed = parse_sidecar_startup_event(
      R"({"type":"sidecar.startup_failed","code":"storage_writer_in_use","message":" x ","retryable":false})");
  const auto& f = std::get<StartupFailed>(*failed).failure;
  // The message keeps its surrounding blanks, although a message of nothing but white space was
  // refused in the table above.
  EXPECT_EQ(f.message, " x ");
  EXPECT_FALSE(f.retryable);
  EXPECT_EQ(f.code, SidecarFailureCode::storage_writer_in_use);
}

TEST(SidecarHealthSnapshot, KeepsEveryMemberInOrderWithNulls) {
  SidecarHealth h;
  h.generation = 3;
  h.restart_count = 2;
  h.build_id = "development-source";
  const auto j = to_json(h);
  std::vector<std::string> names;
  // Walks the members in the order they are stored; a container that sorted its keys would fail
  // the comparison below.
  for (auto it = j.begin(); it != j.end(); ++it)
    names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "startupReadiness", "status", "generation", "runtimeSetupMode", "version",
                       "buildId", "protocolVersion", "uptimeMs", "restartCount", "lastStartedAt",
                       "lastError", "lastErrorCode", "taskEnvironmentRecovery", "startupDelayed"}));
  EXPECT_TRUE(j["version"].is_null());
  EXPECT_EQ(j["status"], "starting");
  // Milliseconds become seconds with three decimals, 5042 giving 5.042, and a time before the
  // epoch is clamped to zero.
  EXPECT_EQ(epoch_timestamp(5042), "5.042Z");
  EXPECT_EQ(epoch_timestamp(-1), "0.000Z");
}

TEST(SidecarApiHealthReply, ReadsOptionalMembersAndRejectsABadSetupMode) {
  const auto read = [](std::string_view text) {
    auto v = json::parse(text);
    return read_api_health(*v);
  };
  const std::string base =
      R"("status":"healthy","version":"0.9.0","buildId":"b","protocolVersion":"1","uptimeMs":5,"startedAt":"t")";
  auto minimal = read("{" + base + R"(,"runtimeSetupMode":"pending"})");
  ASSERT_TRUE(minimal);
  // Left out, the readiness is absent and the capabilities are empty; an explicit null for the
  // capabilities is refused below.
  EXPECT_FALSE(minimal->startup_readiness);
  EXPECT_TRUE(minimal->capabilities.empty());
  EXPECT_FALSE(read("{" + base + R"(,"runtimeSetupMode":"starting"})"));
  EXPECT_FALSE(read("{" + base + R"(,"runtimeSetupMode":"ready","capabilities":null})"));
  EXPECT_FALSE(read("{" + base + R"(,"runtimeSetupMode":"ready","uptimeMs":-1})"));
}

TEST(SidecarApiHealthReply, TheStartupReadinessReachesTheSnapshotAsItWasReported) {
  const std::string base =
      R"("status":"healthy","runtimeSetupMode":"ready","version":"0.9.0","buildId":"b",)"
      R"("protocolVersion":"1","uptimeMs":5,"startedAt":"t","startupReadiness":)";
  struct Case {
    std::string reported;
    std::string written;
  };
  const Case cases[] = {
      {R"({"stage":"ready","stageStartedAt":"s","browsingReady":true,"executionReady":false,)"
       R"("timings":[{"stage":"boot","durationMs":12,"extra":1},{"stage":"db","durationMs":0}]})",
       R"({"stage":"ready","stageStartedAt":"s","browsingReady":true,"executionReady":false,)"
       R"("timings":[{"stage":"boot","durationMs":12},{"stage":"db","durationMs":0}]})"},
      {R"({"timings":[],"executionReady":true,"browsingReady":false,"stageStartedAt":"s",)"
       R"("stage":"warming"})",
       R"({"stage":"warming","stageStartedAt":"s","browsingReady":false,"executionReady":true,)"
       R"("timings":[]})"},
  };
  for (const auto& c : cases) {
    auto health = read_api_health(*json::parse("{" + base + c.reported + "}"));
    ASSERT_TRUE(health) << c.reported;
    SidecarHealth snapshot;
    // Only the readiness is carried over, so the comparison covers reading and writing together:
    // unknown members such as "extra" are gone and the members come out in a fixed order, whatever
    // order they were reported in.
    snapshot.startup_readiness = health->startup_readiness;
    EXPECT_EQ(to_json(snapshot)["startupReadiness"].dump(), c.written) << c.reported;
  }
  // One timing without its duration makes the whole reply unreadable; it is not skipped on its
  // own.
  EXPECT_FALSE(read_api_health(
      *json::parse("{" + base + R"({"stage":"ready","stageStartedAt":"s","browsingReady":true,)" +
                   R"("executionReady":true,"timings":[{"stage":"boot"}]}})")));
}

TEST(TaskShutdownIdentity, HashesHostAndBootAndIsAbsentWithoutAHost) {
  const auto id = task_shutdown_identity("0123456789abcdef0123456789ABCDEF\n",
                                         "6b1f4ef2-1b2e-4c1c-9d4b-6a1c0e5d1f00");
  ASSERT_TRUE(id);
  // 129 characters are two parts of 64 with a colon between them, at index 64.
  EXPECT_EQ(id->size(), 129u);
  EXPECT_EQ((*id)[64], ':');
  // The same host in lower case and without the trailing newline gives the same identity, so the
  // host text is normalized before it is hashed.
  EXPECT_EQ(id, task_shutdown_identity("0123456789abcdef0123456789abcdef",
                                       "6b1f4ef2-1b2e-4c1c-9d4b-6a1c0e5d1f00"));
  EXPECT_FALSE(task_shutdown_identity(std::string(32, '0'), "boot"));
  EXPECT_FALSE(task_shutdown_identity("short", "boot"));
}

}  // namespace
}  // namespace caldermoss::sidecar
