/*
 * Tests crash reporting from the parsing of its inputs to the envelopes that reach a fake HTTPS
 * ingest host. The first tests are pure: the DSN, the report against its grant, the bits of the
 * fault codes, the build identity and the context's JSON. The fixture then runs a Diagnostics
 * object on a runtime with a manual clock: a test copies the current grant into a report,
 * schedules it and reads what the host received. These tests show that a second report is refused
 * while one waits, that a code already sent is refused, and that saving consent stops reporting.
 * The last test lets a child process terminate and checks the report it sends on the way out.
 */
#include "product/operations/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "https_fixture/https_fixture.hpp"
#include "product/operations/service/operations.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::product_operations::diagnostics {
namespace {

const std::string kSuffix = ".ingest.de.sentry.io";
// 32 characters is the one length accepted; the refused cases try 31 and 33.
const std::string kKey(32, 'a');

TEST(CrashDsn, AcceptsOnlyTheIngestServicesForm) {
  // Joins the parts without checking them, so a case can pass a bad one. The letter o is added
  // here, so organisation "123" gives a host that starts with o123.
  const auto dsn = [](std::string key, std::string org, std::string project) {
    return "https://" + key + "@o" + org + kSuffix + "/" + project;
  };
  const auto parsed = parse_dsn(dsn(kKey, "123", "456"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "o123" + kSuffix);
  EXPECT_EQ(parsed->project, "456");
  EXPECT_EQ(parsed->key, kKey);
  // The key with @ inside has 16 + 1 + 15 = 32 characters, so its length is right and the
  // character alone is wrong.
  const std::pair<const char*, std::string> refused[] = {
      {"upper-case key", dsn("A" + std::string(31, 'a'), "1", "1")},
      {"31-character key", dsn(std::string(31, 'a'), "1", "1")},
      {"33-character key", dsn(std::string(33, 'a'), "1", "1")},
      {"@ inside the key", dsn(std::string(16, 'a') + "@" + std::string(15, 'a'), "1", "1")},
      {"no organisation", dsn(kKey, "", "1")},
      {"21 organisation digits", dsn(kKey, std::string(21, '1'), "1")},
      {"empty project", dsn(kKey, "1", "")},
      {"21 project digits", dsn(kKey, "1", std::string(21, '1'))},
      {"trailing slash", dsn(kKey, "1", "1/")},
      {"another host", "https://" + kKey + "@o1.example.com/1"},
      {"plain http", "http://" + kKey + "@o1" + kSuffix + "/1"},
  };
  for (const auto& [name, text] : refused)
    EXPECT_FALSE(parse_dsn(text)) << name;
  // Twenty digits is the limit for both numbers. Twenty 2s exceed the largest unsigned 64-bit
  // value, about 1.8e19, so a parser that turned the project into such an integer would fail here.
  EXPECT_TRUE(parse_dsn(dsn(kKey, std::string(20, '1'), std::string(20, '2'))));
}

TEST(CrashReport, IsReadStrictlyAndValidAgainstItsGrantOnly) {
  // The grant and the base report agree in nonce, revision, release and dist, and the one asset is
  // the file named in the frame, so a refusal comes from the case's own edit.
  DiagnosticContext context;
  context.grant =
      DiagnosticGrant{DiagnosticSurface::renderer, std::string(64, 'n'), 3, "rel", "dist"};
  context.assets = {"assets/index.js"};
  const auto base =
      nlohmann::ordered_json::parse(R"({"schemaVersion":1,"grantNonce":")" + std::string(64, 'n') +
                                    R"(","consentRevision":3,"release":"rel","dist":"dist",
      "code":"renderer_exception","occurredAtMs":1000,
      "frames":[{"filename":"app:///assets/index.js","lineno":1}]})");
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  struct Case {
    const char* name;
    Edit edit;
    // reads says whether the JSON can be turned into a report at all, valid whether that report
    // then fits the grant. The second is checked only when the first succeeded.
    bool reads;
    bool valid;
  };
  const auto frame = [](nlohmann::ordered_json f) {
    return Edit(
        [f](nlohmann::ordered_json& r) { r["frames"] = nlohmann::ordered_json::array({f}); });
  };
  // Schema 2 can be read and is refused by valid, while 256, one more than 8 bits can hold,
  // already fails to read. A column may be left out, as in the base report, but not given as null.
  // Frame names must match the form of a listed asset exactly, in case and in number of slashes.
  const Case cases[] = {
      {"as given", [](auto&) {}, true, true},
      {"a ninth member", [](auto& r) { r["extra"] = 1; }, false, false},
      {"schema 2", [](auto& r) { r["schemaVersion"] = 2; }, true, false},
      {"schema 256", [](auto& r) { r["schemaVersion"] = 256; }, false, false},
      {"another nonce", [](auto& r) { r["grantNonce"] = std::string(64, 'm'); }, true, false},
      {"another revision", [](auto& r) { r["consentRevision"] = 4; }, true, false},
      {"a sidecar code", [](auto& r) { r["code"] = "sidecar_startup_failure"; }, true, false},
      {"an unknown code", [](auto& r) { r["code"] = "renderer_oops"; }, true, false},
      {"at the clock", [](auto& r) { r["occurredAtMs"] = 2000; }, true, true},
      {"after the clock", [](auto& r) { r["occurredAtMs"] = 2001; }, true, false},
      {"no frames", [](auto& r) { r["frames"] = nlohmann::ordered_json::array(); }, true, false},
      {"21 frames",
       [](auto& r) {
         // Starts from an empty array, so the frame already in the base report is not counted on
         // top of the 21.
         r["frames"] = nlohmann::ordered_json::array();
         for (int i = 0; i < 21; ++i)
           r["frames"].push_back({{"filename", "app:///assets/index.js"}, {"lineno", 1}});
       },
       true, false},
      {"20 frames",
       [](auto& r) {
         r["frames"] = nlohmann::ordered_json::array();
         for (int i = 0; i < 20; ++i)
           r["frames"].push_back({{"filename", "app:///assets/index.js"}, {"lineno", 1}});
       },
       true, true},
      {"line 0", frame({{"filename", "app:///assets/index.js"}, {"lineno", 0}}), true, false},
      {"line 1000000", frame({{"filename", "app:///assets/index.js"}, {"lineno", 1000000}}), true,
       true},
      {"line 1000001", frame({{"filename", "app:///assets/index.js"}, {"lineno", 1000001}}), true,
       false},
      {"column null",
       frame({{"filename", "app:///assets/index.js"}, {"lineno", 1}, {"colno", nullptr}}), false,
       false},
      {"two slashes", frame({{"filename", "app://assets/index.js"}, {"lineno", 1}}), true, false},
      {"upper-case scheme", frame({{"filename", "APP:///assets/index.js"}, {"lineno", 1}}), true,
       false},
      {"a query", frame({{"filename", "app:///assets/index.js?x"}, {"lineno", 1}}), true, false},
      {"a local path", frame({{"filename", "/home/u/project/index.js"}, {"lineno", 1}}), true,
       false},
  };
  for (const auto& c : cases) {
    auto value = base;
    c.edit(value);
    // Goes through text, because the edits are made with one JSON type and the report is read from
    // another.
    auto report = DiagnosticReport::from_json_arg(json::Value::parse(value.dump()));
    EXPECT_EQ(report.has_value(), c.reads) << c.name;
    if (report) {
      // The clock is 2000 here, so a report from 2000 still passes and one from 2001 lies in the
      // future.
      EXPECT_EQ(report->valid(context, DiagnosticSurface::renderer, 2000), c.valid) << c.name;
    }
  }
}

TEST(CrashReport, EveryFaultCodeAndEachNativeEventHasABitOfItsOwn) {
  const char* codes[] = {"renderer_exception",
                         "renderer_unhandled_rejection",
                         "renderer_render_failure",
                         "sidecar_startup_failure",
                         "sidecar_uncaught_exception",
                         "sidecar_unhandled_rejection",
                         "sidecar_pm_codex_installation",
                         "sidecar_pm_codex_sandbox",
                         "sidecar_pm_codex_failure",
                         "sidecar_pm_claude_sandbox",
                         "sidecar_pm_claude_failure",
                         "sidecar_mcp_preflight_connection_timeout",
                         "sidecar_mcp_preflight_tool_listing_timeout",
                         "sidecar_mcp_preflight_tool_mismatch"};
  // Starts with the bits of the two native events, so a code that shares one of those fails just
  // as two codes sharing a bit do.
  std::set<std::uint16_t> bits{kNativePanicBit, kUnexpectedExitBit};
  for (const char* code : codes) {
    const auto bit = noise_bit(code);
    ASSERT_TRUE(bit) << code;
    // insert reports in second whether the bit was new; false means that an earlier code or native
    // event already has it.
    EXPECT_TRUE(bits.insert(*bit).second) << code << " shares a bit";
  }
  // The native event has a bit constant, but its name is not a code that can be looked up.
  EXPECT_FALSE(noise_bit("native_panic"));
}

TEST(BuildIdentity, RefusesADocumentThatBreaksARule) {
  // assets is spliced in as JSON, so the caller passes the whole array, brackets included.
  const auto doc = [](std::string assets, std::string dist = std::string(64, 'a')) {
    return R"({"release":"caldermoss-forvale@0.9.0","rendererDist":")" + dist + R"(","assets":)" +
           assets + R"(,"sidecarDist":")" + std::string(64, 'b') + R"("})";
  };
  EXPECT_TRUE(BuildIdentity::installed());
  EXPECT_TRUE(BuildIdentity::from_text(doc(R"(["assets/a-1_b.js"])")));
  // In turn: a subdirectory, another extension, a space, an upper-case dist and an empty list of
  // assets.
  for (const auto& text :
       {doc(R"(["assets/x/a.js"])"), doc(R"(["assets/a.css"])"), doc(R"(["assets/a b.js"])"),
        doc(R"(["assets/a.js"])", std::string(64, 'A')), doc("[]")})
    EXPECT_FALSE(BuildIdentity::from_text(text)) << text;
  // Builds 513 different names, a0 to a512, so the list is refused for its length and not for a
  // repeated entry.
  std::string many = "[";
  for (int i = 0; i < 513; ++i)
    many += std::string(i ? "," : "") + "\"assets/a" + std::to_string(i) + ".js\"";
  EXPECT_FALSE(BuildIdentity::from_text(doc(many + "]")));
}

TEST(CrashContext, TheEmptyContextIsWrittenInItsOrder) {
  // Compares the text, since a parsed object would not show the order of the members.
  EXPECT_EQ(json::write(to_json(DiagnosticContext{})).value(),
            R"({"grant":null,"sdkDsn":null,"assets":[]})");
}

// Crash reporting as the agent service's output reader drives it: a runtime of one worker that a
// test can hold busy, and a clock it moves.
class SidecarIntake : public ::testing::Test {
 protected:
  SidecarIntake() {
    ingest.reply("POST", "/api/1/envelope/", 200, "{}");
    ingest_hosts::IngestHosts hosts;
    hosts.crash = ingest.base_url();
    hosts.http.extra_ca_file = ingest.ca_file();
    // Dates the consent one minute back, so a report stamped now falls after it and one moved back
    // two minutes falls before it.
    auto preferences =
        open_preferences(dir.path(), consent::ProductPreferences::system_now_ms() - 60'000);
    // Project 1 in this DSN is why the reply is set up on the path with 1 in it. The DSN names the
    // real form of host, while hosts.crash sends the traffic to the fixture.
    crash = make_diagnostics(CaptureTransport{"staging", std::nullopt}, hosts, preferences,
                             R"({"sentry":"https://)" + kKey + "@o1" + kSuffix + R"(/1"})", runtime,
                             &clock);
    crash->reconcile();
  }
  // The body of a destructor runs before the members are destroyed, so the runtime is shut down
  // while the host, folder and clock that its jobs may use still exist.
  ~SidecarIntake() override { runtime->shutdown(); }

  // Fills a report that fits the current grant, so a test need only vary the code, the time or the
  // source check. There must be a grant at the time of the call, since its fields are copied from
  // it.
  DiagnosticReport report(std::string code) {
    const auto context = crash->context(DiagnosticSurface::sidecar);
    EXPECT_TRUE(context.grant);
    DiagnosticReport r;
    r.schema_version = 1;
    r.grant_nonce = context.grant->nonce;
    r.consent_revision = context.grant->consent_revision;
    r.release = context.grant->release;
    r.dist = context.grant->dist;
    r.code = std::move(code);
    r.occurred_at_ms = now_ms();
    r.frames = {DiagnosticFrame{"app:///index.cjs", 4, std::nullopt}};
    return r;
  }
  // The fault codes of the envelopes received, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& request : ingest.requests()) {
      // The event is the last line of the envelope. The search starts at size - 2 to step over a
      // newline that ends the body: with 7 bytes and newlines at 1, 3 and 6, it starts at 5, finds
      // 3 and parses from 4.
      const auto event = nlohmann::json::parse(
          request.body.substr(request.body.rfind('\n', request.body.size() - 2) + 1));
      out.push_back(event["tags"]["fault_code"]);
    }
    return out;
  }
  // Waits for the count first and for idle second. The host sees a request before the sender has
  // dealt with the answer, and until then the next report could be refused.
  bool settles(std::size_t count) {
    return test_support::eventually([&] { return sent().size() == count; }) &&
           crash->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  // Holds the runtime's one worker until released.
  std::function<void()> hold_worker() {
    // gate keeps the job on its worker; started tells that the job has got there. Without waiting
    // for started, a report scheduled next could run before the worker is taken.
    auto gate = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    // share() turns the move-only future into one that can be copied, which makes the closure
    // copyable as well.
    runtime->spawn([wait = gate->get_future().share(), started] {
      started->set_value();
      wait.wait();
    });
    started->get_future().wait();
    // To be called once: setting the same promise a second time throws.
    return [gate] { gate->set_value(); };
  }

  test_support::HttpsFixture ingest;
  test_support::TempDir dir;
  async_runtime::ManualClock clock;
  // With two workers, a test has to hold both before a scheduled report is kept waiting.
  std::shared_ptr<async_runtime::Runtime> runtime =
      std::make_shared<async_runtime::Runtime>(async_runtime::RuntimeOptions{.max_workers = 2});
  std::shared_ptr<Diagnostics> crash;
  // The source check for a report whose agent service is still the current one.
  const std::function<bool()> current = [] { return true; };
};

TEST_F(SidecarIntake, AReportIsSentOnceAndOnlyWhileItsAgentServiceIsTheCurrentOne) {
  // Its agent service was replaced before the send: dropped, and the code stays unsent.
  EXPECT_TRUE(crash->schedule_sidecar(report("sidecar_uncaught_exception"), [] { return false; }));
  // The true returned above meant accepted, not sent. Waiting for idle lets the source check run
  // and drop the report before the same code is tried again.
  ASSERT_TRUE(crash->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(test_support::eventually(
      [&] { return crash->schedule_sidecar(report("sidecar_uncaught_exception"), current); }));
  ASSERT_TRUE(settles(1));
  EXPECT_EQ(sent(), std::vector<std::string>{"sidecar_uncaught_exception"});
  // The same code from the same source is refused now, because this time it was really sent.
  EXPECT_FALSE(crash->schedule_sidecar(report("sidecar_uncaught_exception"), current));
  // A report from before the grant's consent, or without a way to check its source, is refused.
  auto old = report("sidecar_startup_failure");
  // Two minutes back is one minute before the consent dated by the fixture.
  old.occurred_at_ms -= 120'000;
  EXPECT_FALSE(crash->schedule_sidecar(old, current));
  EXPECT_FALSE(crash->schedule_sidecar(report("sidecar_startup_failure"), {}));
}

TEST_F(SidecarIntake, OneReportAtATimeAndOneThatWaitedFiveSecondsIsDropped) {
  {
    // Both workers busy: the first report waits for its turn.
    auto release_one = hold_worker();
    auto release_two = hold_worker();
    EXPECT_TRUE(crash->schedule_sidecar(report("sidecar_pm_codex_failure"), current));
    // A different code, so it is refused because a report is already waiting and not as a repeat.
    EXPECT_FALSE(crash->schedule_sidecar(report("sidecar_pm_claude_failure"), current));
    // Moves the manual clock, so no real time passes. The waiting report is then five seconds old
    // when a worker takes it up, and that is already too late.
    clock.advance(std::chrono::seconds(5));
    release_one();
    release_two();
  }
  // Tried until accepted, because the dropped report may still hold the single place for a moment
  // after the workers are released.
  ASSERT_TRUE(test_support::eventually(
      [&] { return crash->schedule_sidecar(report("sidecar_pm_claude_failure"), current); }));
  // One and not two: had the late report been sent as well, the count would not settle here.
  ASSERT_TRUE(settles(1));
  // The late one was never sent, so its code still can be.
  EXPECT_TRUE(test_support::eventually(
      [&] { return crash->schedule_sidecar(report("sidecar_pm_codex_failure"), current); }));
  ASSERT_TRUE(settles(2));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"sidecar_pm_claude_failure", "sidecar_pm_codex_failure"}));
}

TEST_F(SidecarIntake, AnUnexpectedExitIsReportedOnceAndHidesNoReportOfTheAgentService) {
  crash->unexpected_exit();
  crash->unexpected_exit();
  // Two exits were signalled and one envelope is expected. Going idle as well makes room for the
  // report that follows.
  ASSERT_TRUE(settles(1));
  EXPECT_TRUE(crash->schedule_sidecar(report("sidecar_mcp_preflight_connection_timeout"), current));
  ASSERT_TRUE(settles(2));
  EXPECT_EQ(sent(), (std::vector<std::string>{"sidecar_unexpected_exit",
                                              "sidecar_mcp_preflight_connection_timeout"}));
  // While consent is being saved nothing is reported.
  auto late = report("sidecar_unhandled_rejection");
  // late was made beforehand, because building a report needs a grant. The returned value is kept
  // to the end of the test, so the save is still open when the report is offered.
  auto saving = crash->begin_save();
  EXPECT_FALSE(crash->schedule_sidecar(late, current));
}

TEST_F(SidecarIntake, SavingConsentAbandonsAReportBeingSent) {
  // Sets a new reply on the same path that holds its answer back for 30 seconds, so the send is
  // still under way when the save begins.
  ingest.reply("POST", "/api/1/envelope/", 200, "{}", {}, std::chrono::seconds(30));
  EXPECT_TRUE(crash->schedule_sidecar(report("sidecar_uncaught_exception"), current));
  // Waits until the host has the request; otherwise the save might meet a report that is still
  // queued, which is a different case.
  ASSERT_TRUE(test_support::eventually([&] { return !ingest.requests().empty(); }));
  const auto start = std::chrono::steady_clock::now();
  auto saving = crash->begin_save();
  EXPECT_TRUE(crash->wait_idle(start + std::chrono::seconds(10)));
  // Being idle within 5 seconds, far short of the 30 the host would take, shows that the send was
  // cut off and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The ingest fake of the dying child, and what it received, told on stderr as the child's last
// words (its terminate handler runs after the one under test).
test_support::HttpsFixture* g_ingest = nullptr;

// A terminate handler takes no arguments, so the host is reached through the global pointer. It
// must not return either, hence the abort at the end.
[[noreturn]] void tell_what_was_sent() {
  std::string summary = "requests=" + std::to_string(g_ingest->requests().size());
  if (!g_ingest->requests().empty()) {
    const std::string body = g_ingest->requests()[0].body;
    // Skips two newlines, the envelope header and the item header, and parses what follows as the
    // event.
    const auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1) + 1));
    const auto& frames = event["exception"]["values"][0]["stacktrace"]["frames"];
    // Starts out false for an empty list, so a report without frames cannot pass; the loop then
    // requires the mark and an address of each frame.
    bool in_app = !frames.empty() && frames.size() <= 20;
    for (const auto& frame : frames)
      in_app = in_app && frame["in_app"] == true && frame.contains("instruction_addr");
    // std::to_string turns the bool into 0 or 1, so the expected text ends in 1 when all frames
    // passed.
    summary += " level=" + event["level"].get<std::string>() +
               " code=" + event["tags"]["fault_code"].get<std::string>() +
               " image=" + event["debug_meta"]["images"][0]["code_file"].get<std::string>() +
               " frames_in_app=" + std::to_string(in_app);
  }
  std::fprintf(stderr, "%s\n", summary.c_str());
  std::abort();
}

// An uncaught exception is reported before the process ends. The child is a fresh process of its
// own, so that no lock of this one's threads is inherited.
TEST(NativeFault, TerminateSendsOneFatalReportOfTheExecutableOnly) {
  // The child's ingest host and preferences are made in here and go with it.
  const test_support::TemporaryRoot temporary;
  // In this style the child runs the test again from its beginning, so the lines above the death
  // check are carried out in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order of the last steps matters: tell_what_was_sent is set first, so the fault handler
  // installed after it runs first, sends the report and then passes on to it. The other way round,
  // it would replace the fault handler and count no requests. The host is allocated and not
  // deleted, so it still exists when the handler reads it.
  EXPECT_DEATH(
      {
        g_ingest = new test_support::HttpsFixture;
        g_ingest->reply("POST", "/api/1/envelope/", 200, "{}");
        static test_support::TempDir dir;
        ingest_hosts::IngestHosts hosts;
        hosts.crash = g_ingest->base_url();
        hosts.http.extra_ca_file = g_ingest->ca_file();
        auto preferences =
            open_preferences(dir.path(), consent::ProductPreferences::system_now_ms() - 60'000);
        auto crash =
            make_diagnostics(CaptureTransport{"staging", std::nullopt}, hosts, preferences,
                             R"({"sentry":"https://)" + kKey + "@o1" + kSuffix + R"(/1"})");
        crash->reconcile();
        std::set_terminate(tell_what_was_sent);
        install_fault_handler();
        std::terminate();
      },
      "requests=1 level=fatal code=native_panic image=app:///caldermoss-forvale frames_in_app=1");
}

}  // namespace
}  // namespace caldermoss::product_operations::diagnostics
