// Product operations as the real `app` sets them up, the ingest services faked over HTTPS by
// the test override.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_harness/app_harness.hpp"
#include "https_fixture/https_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using ProductOperationsInApp = AgentServiceTest;

// Uses lstat, so a symbolic link would show its own mode rather than its target's. The buffer
// starts zeroed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file-type bits but keeps the set-id and sticky bits, so a match with 0700
  // or 0600 rules those out too.
  return st.st_mode & 07777;
}

// The override naming the fakes; without hosts it names only the authority.
std::string write_override(const Sandbox& box, const test_support::HttpsFixture& ingest,
                           bool with_hosts) {
  // The authority is named in both cases, so that the app can verify the fixture's HTTPS
  // certificate.
  nlohmann::json text = {{"caFile", ingest.ca_file().string()}};
  if (with_hosts) {
    text["analytics"] = ingest.base_url();
    text["crash"] = ingest.base_url();
  }
  const auto path = box.root() / "ingest.json";
  test_support::write_file(path, text.dump());
  // Returned as a NAME=value entry for the sandbox's environment list. The file lies under the
  // sandbox root, so the box has to outlive the child.
  return "CALDERMOSS_TEST_PRODUCT_OPERATIONS=" + path.string();
}

// Follows one installation from its first start to consent withdrawn: the defaults on disk, then
// the two events they allow, then a refusal that leaves the number of batches unchanged.
TEST_F(ProductOperationsInApp, AFirstStartWritesTheConsentAndOneDayOfActivitySendsOneBatch) {
  test_support::HttpsFixture ingest;
  // The reply is in place before the app starts, because a healthy agent service can trigger the
  // activation batch before the test makes any call.
  ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
  Sandbox box;
  Child child({}, box.env(true, {write_override(box, ingest, true)}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const auto file = box.data_dir() / "product-operations" / "preferences.json";
  // Directory and file are open to their owner alone, since the file holds the installation id.
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Parsed as ordered JSON to keep the members in file order; plain json would sort them and hide
  // a change of layout.
  const auto stored = nlohmann::ordered_json::parse(test_support::read_file(file));
  std::vector<std::string> members;
  for (const auto& [key, _] : stored.items())
    members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"schemaVersion", "revision", "usage", "diagnostics",
                                               "installationId", "metrics"}));
  EXPECT_EQ(stored["revision"], 1);
  EXPECT_EQ(stored["usage"], true);
  EXPECT_EQ(stored["diagnostics"], true);
  // The healthy agent service may already have counted as the activation.
  std::vector<std::string> marks;
  for (const auto& [key, _] : stored["metrics"].items())
    marks.push_back(key);
  EXPECT_EQ(marks, (std::vector<std::string>{"activated", "usefulTask", "activityDay"}));
  EXPECT_EQ(stored["metrics"]["usefulTask"], false);
  // Null until a first activity has been counted; the later poll waits for it to become a string.
  EXPECT_EQ(stored["metrics"]["activityDay"], nullptr);

  const auto view = bridge->call("get_product_operations_preferences");
  EXPECT_EQ(view["result"]["status"], "ready") << view.dump();
  EXPECT_EQ(view["result"]["reporting"]["usageConfigured"], true) << view.dump();

  // Reads the fixture afresh on each call, so it can be polled. It takes the first item of each
  // batch, which makes its size the number of batch requests.
  const auto batches = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& request : ingest.requests()) {
      if (request.target == "/batch/")
        out.push_back(nlohmann::json::parse(request.body)["batch"][0]);
    }
    return out;
  };
  const auto first = bridge->call("record_product_activity", {{"activity", "pointer"}});
  EXPECT_EQ(first["result"], nlohmann::json({{"recorded", true}})) << first.dump();
  // The activity and the one-time activation both go out, each exactly once.
  ASSERT_TRUE(test_support::eventually([&] { return batches().size() == 2; }));
  // A second call the same day is recorded (its mark is reserved) once the first has finished.
  ASSERT_TRUE(test_support::eventually([&] {
    // The call itself is repeated until it answers true, since it can answer otherwise while the
    // first activity's exchange is running. The repeats add no batch: the sorted list below still
    // holds two events.
    return bridge->call("record_product_activity", {{"activity", "keyboard"}})["result"] ==
           nlohmann::json({{"recorded", true}});
  }));
  // The marks reach the file separately from the requests reaching the fixture, so the file is
  // polled too.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto now = nlohmann::json::parse(test_support::read_file(file));
    return now["metrics"]["activated"] == true && now["metrics"]["activityDay"].is_string();
  }));
  std::vector<std::string> events;
  for (const auto& item : batches())
    events.push_back(item["event"]);
  // The two batches may arrive in either order, so the names are sorted before the comparison.
  std::ranges::sort(events);
  EXPECT_EQ(events, (std::vector<std::string>{"foreground_activity", "installation_activated"}));
  // Both events carry the id that was read from the file at first start, so the id did not change
  // when the marks were written.
  for (const auto& item : batches())
    EXPECT_EQ(item["distinct_id"], stored["installationId"]);

  // Turning usage reporting off stops the sending at once.
  const auto off = bridge->call(
      "save_product_operations_preferences",
      {{"choices", {{"usage", false}, {"diagnostics", false}}}, {"expectedRevision", 1}});
  // Revision 1 is still current here although the marks were saved since: counting an activity
  // does not advance the consent revision.
  EXPECT_EQ(off["result"]["status"], "ready") << off.dump();
  EXPECT_EQ(off["result"]["effective"], nlohmann::json({{"usage", false}, {"diagnostics", false}}));
  const auto after = bridge->call("record_product_activity", {{"activity", "pointer"}});
  EXPECT_EQ(after["result"], nlohmann::json({{"recorded", false}})) << after.dump();
  // Compared with the two batches from before, this shows that the refused activity sent nothing.
  EXPECT_EQ(batches().size(), 2u);
  stop_cleanly(child);
}

// Wall-clock time since the epoch, not a steady clock, because the value goes into reports as the
// moment of the event.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

nlohmann::json report_for(const nlohmann::json& grant, std::string filename) {
  return {
      {"schemaVersion", 1},
      {"grantNonce", grant["nonce"]},
      {"consentRevision", grant["consentRevision"]},
      {"release", grant["release"]},
      {"dist", grant["dist"]},
      {"code", "renderer_exception"},
      {"occurredAtMs", now_ms()},
      {"frames", nlohmann::json::array({{{"filename", filename}, {"lineno", 12}, {"colno", 3}}})}};
}

// Takes one renderer report through its whole life: refused for its file name, accepted and sent,
// refused as a repeat, then refused for lack of consent. One envelope in total should result.
TEST_F(ProductOperationsInApp, ARendererReportReachesTheIngestServiceAsItsProjectionOnly) {
  test_support::HttpsFixture ingest;
  const std::string envelope_path = "/api/4508123456/envelope/";
  ingest.reply("POST", envelope_path, 200, "{}");
  ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
  Sandbox box;
  Child child({}, box.env(true, {write_override(box, ingest, true)}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const auto context = bridge->call("get_product_diagnostics_context")["result"];
  ASSERT_TRUE(context["grant"].is_object()) << context.dump();
  EXPECT_EQ(context["grant"]["surface"], "renderer");
  EXPECT_EQ(context["grant"]["release"], "caldermoss-forvale@0.9.0");
  EXPECT_EQ(context["assets"], nlohmann::json::array({"assets/index.js"}));

  // A frame outside the shipped assets, a local path among them, refuses the whole report.
  const auto outside = bridge->call(
      "capture_product_diagnostic",
      {{"report", report_for(context["grant"], "file:///home/someone/secret/project.js")}});
  // This refusal uses up neither the grant nor the fault code: the next report has the same nonce
  // and code and is accepted.
  EXPECT_EQ(outside["result"], nlohmann::json({{"accepted", false}})) << outside.dump();

  const auto accepted =
      bridge->call("capture_product_diagnostic",
                   {{"report", report_for(context["grant"], "app:///assets/index.js")}});
  EXPECT_EQ(accepted["result"], nlohmann::json({{"accepted", true}})) << accepted.dump();
  const auto envelopes = [&] {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& request : ingest.requests()) {
      if (request.target == envelope_path)
        out.push_back(request);
    }
    return out;
  };
  // Acceptance is the answer to the call, while the envelope arrives on its own time, so its
  // arrival is polled.
  ASSERT_TRUE(test_support::eventually([&] { return envelopes().size() == 1; }));
  const auto sent = envelopes().front();
  EXPECT_EQ(sent.headers.find("content-type")->second, "application/x-sentry-envelope");
  EXPECT_EQ(sent.headers.find("x-sentry-auth")->second,
            "Sentry sentry_version=7,sentry_key=3f6c1b2e9a7d4c5e8b0a1f2d3c4b5a69,"
            "sentry_client=caldermoss-forvale");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sent.body.size()) {
    const auto end = sent.body.find('\n', start);
    lines.push_back(sent.body.substr(start, end - start));
    start = end + 1;
  }
  // The envelope header, the item header and the event, one JSON text per line.
  ASSERT_EQ(lines.size(), 3u) << sent.body;
  const auto event = nlohmann::json::parse(lines[2]);
  std::vector<std::string> members, tags;
  for (const auto& [key, _] : event.items())
    members.push_back(key);
  for (const auto& [key, _] : event["tags"].items())
    tags.push_back(key);
  // The full list of members is compared, not just the expected ones looked up, so an added field
  // that carried more about the user or machine would fail here. Plain json iterates its keys in
  // sorted order, hence the alphabetical lists.
  EXPECT_EQ(members, (std::vector<std::string>{"dist", "environment", "event_id", "exception",
                                               "level", "platform", "release", "tags"}));
  EXPECT_EQ(tags, (std::vector<std::string>{"fault_code", "os_version", "surface", "target"}));
  // Name, line and column come through as reported; in_app is added on the way.
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"],
            nlohmann::json::parse(
                R"([{"colno":3,"filename":"app:///assets/index.js","in_app":true,"lineno":12}])"));
  // The item header's length has to equal the byte count of the event line, since a reader of the
  // envelope uses it to find where the payload ends.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["length"], lines[2].size());

  // The same code is sent once per run.
  const auto again =
      bridge->call("capture_product_diagnostic",
                   {{"report", report_for(context["grant"], "app:///assets/index.js")}});
  EXPECT_EQ(again["result"], nlohmann::json({{"accepted", false}})) << again.dump();

  // Turning reporting off empties the context and refuses every report.
  const auto off = bridge->call(
      "save_product_operations_preferences",
      {{"choices", {{"usage", false}, {"diagnostics", false}}}, {"expectedRevision", 1}});
  // "Configured" stays true with consent withdrawn: it tells whether reporting has somewhere to
  // go, not whether the user allows it.
  EXPECT_EQ(off["result"]["reporting"]["diagnosticsConfigured"], true) << off.dump();
  EXPECT_EQ(bridge->call("get_product_diagnostics_context")["result"],
            nlohmann::json::parse(R"({"grant":null,"sdkDsn":null,"assets":[]})"));
  // Reuses the grant from before the change, with a code not yet sent in this run. The
  // once-per-run rule therefore can't be the cause of this refusal.
  auto stale = report_for(context["grant"], "app:///assets/index.js");
  stale["code"] = "renderer_render_failure";
  EXPECT_EQ(bridge->call("capture_product_diagnostic", {{"report", stale}})["result"],
            nlohmann::json({{"accepted", false}}));
  EXPECT_EQ(envelopes().size(), 1u);
  stop_cleanly(child);
}

// Feeds lines to the app as if its agent service had printed them: one that counts for usage, and
// one that ends crash reporting while consent stays on.
TEST_F(ProductOperationsInApp, TheAgentServicesLinesReachUsageAndCrashReporting) {
  test_support::HttpsFixture ingest;
  ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
  Sandbox box;
  const auto events = box.root() / "events.jsonl";
  // The file exists, empty, before the app starts; the development agent service passes on the
  // lines appended to it later.
  test_support::write_file(events, "");
  Child child({}, box.env(true, {write_override(box, ingest, true),
                                 "DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  // A grant is there to begin with, so the null one further down is a real change.
  ASSERT_TRUE(bridge->call("get_product_diagnostics_context")["result"]["grant"].is_object());

  // The stream closes when the call returns, so the line is flushed before the test starts waiting
  // for its effect.
  const auto append = [&](const std::string& line) {
    std::ofstream out(events, std::ios::app);
    out << line << "\n";
  };
  // The consent revision matches the one a first start writes.
  append(R"({"type":"product_activity.first_useful_task","consentRevision":1,"occurredAtMs":)" +
         std::to_string(now_ms()) + "}");
  // Looks through all batches rather than at the latest, because the activation event can arrive
  // before or after this one.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& request : ingest.requests()) {
      if (request.target == "/batch/" &&
          nlohmann::json::parse(request.body)["batch"][0]["event"] == "first_useful_task")
        return true;
    }
    return false;
  }));

  // The agent service cannot report: crash reporting is off for the rest of the run.
  append(R"({"type":"product_diagnostics.unavailable","schemaVersion":1})");
  // Waiting for the event first means that the context is read after the change, so no poll is
  // needed.
  EXPECT_TRUE(bridge->wait_event("product-diagnostics:changed",
                                 [](const nlohmann::json&) { return true; }));
  EXPECT_EQ(bridge->call("get_product_diagnostics_context")["result"],
            nlohmann::json::parse(R"({"grant":null,"sdkDsn":null,"assets":[]})"));
  // Saving diagnostics as true again does not bring reporting back. This time "configured" turns
  // false although the ingest host is set, because the run itself has lost the ability to report.
  const auto saved = bridge->call(
      "save_product_operations_preferences",
      {{"choices", {{"usage", true}, {"diagnostics", true}}}, {"expectedRevision", 1}});
  EXPECT_EQ(saved["result"]["reporting"]["diagnosticsConfigured"], false) << saved.dump();
  EXPECT_EQ(bridge->call("get_product_diagnostics_context")["result"]["grant"], nullptr);
  stop_cleanly(child);
}

// The events of the envelopes the crash ingest fake received, in order.
std::vector<nlohmann::json> envelope_events(const test_support::HttpsFixture& ingest,
                                            std::string_view path) {
  std::vector<nlohmann::json> out;
  for (const auto& request : ingest.requests()) {
    if (request.target != path)
      continue;
    // The search starts two from the end to step over a closing newline. In "a\nb\nc\n", six
    // characters long, it starts at index 4 and finds the newline at 3, so the text from index 4,
    // "c\n", is parsed; JSON allows the trailing newline.
    const auto last = request.body.rfind('\n', request.body.size() - 2);
    out.push_back(nlohmann::json::parse(request.body.substr(last + 1)));
  }
  return out;
}

// Reads the environment a process was started with, as entries separated by NUL. An unset name
// gives nullopt, a name set to nothing gives an empty string.
std::optional<std::string> environment_of(pid_t pid, std::string_view name) {
  const std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/environ");
  // With the equals sign in the prefix, a longer variable name that begins the same way does not
  // match.
  const std::string prefix = std::string(name) + "=";
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    const auto entry = text.substr(at, end - at);
    if (entry.starts_with(prefix))
      return entry.substr(prefix.size());
    // A last entry without a closing NUL ends the loop here; adding one to npos would wrap round
    // to 0 and start over.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return std::nullopt;
}

// Covers the agent service's side of crash reporting: the grant it is launched with, a report it
// makes itself, the app's report of its death, and the news of withdrawn consent on its standard
// input.
TEST_F(ProductOperationsInApp, TheAgentServicesReportsItsExitAndItsContextGoThroughTheApp) {
  test_support::HttpsFixture ingest;
  const std::string envelope_path = "/api/4508123456/envelope/";
  ingest.reply("POST", envelope_path, 200, "{}");
  ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
  Sandbox box;
  const auto events = box.root() / "events.jsonl";
  test_support::write_file(events, "");
  Child child({}, box.env(true, {write_override(box, ingest, true),
                                 "DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Kept so that the wait after a kill can ask for a later generation than this one.
  const std::uint64_t first = wait_healthy(*bridge)["generation"];

  // The healthy agent service counts as the installation's activation.
  ASSERT_TRUE(test_support::eventually([&] {
    for (const auto& request : ingest.requests()) {
      if (request.target == "/batch/" &&
          nlohmann::json::parse(request.body)["batch"][0]["event"] == "installation_activated")
        return true;
    }
    return false;
  }));

  // Its own grant came with its launch.
  const auto services = agent_services_of(child.pid());
  // With exactly one agent service under the app, services[0] is the process to inspect and later
  // to kill.
  ASSERT_EQ(services.size(), 1u);
  const auto text = environment_of(services[0], "CALDERMOSS_DIAGNOSTICS_CONTEXT");
  ASSERT_TRUE(text);
  const auto context = nlohmann::json::parse(*text);
  ASSERT_TRUE(context["grant"].is_object()) << *text;
  // This grant is separate from the renderer's: its surface is "sidecar" and its one asset is the
  // service's own bundle, so the report below has to name index.cjs.
  EXPECT_EQ(context["grant"]["surface"], "sidecar");
  EXPECT_EQ(context["assets"], nlohmann::json::array({"index.cjs"}));

  const auto append = [&](const std::string& line) {
    std::ofstream out(events, std::ios::app);
    out << line << "\n";
  };
  auto report = report_for(context["grant"], "app:///index.cjs");
  report["code"] = "sidecar_uncaught_exception";
  append(nlohmann::json(
             {{"type", "product_diagnostics.report"}, {"schemaVersion", 1}, {"report", report}})
             .dump());
  ASSERT_TRUE(
      test_support::eventually([&] { return envelope_events(ingest, envelope_path).size() == 1; }));
  auto sent = envelope_events(ingest, envelope_path);
  EXPECT_EQ(sent[0]["tags"]["surface"], "sidecar");
  EXPECT_EQ(sent[0]["tags"]["fault_code"], "sidecar_uncaught_exception");
  EXPECT_EQ(sent[0]["dist"], context["grant"]["dist"]);
  EXPECT_EQ(sent[0]["exception"]["values"][0]["stacktrace"]["frames"],
            nlohmann::json::parse(
                R"([{"colno":3,"filename":"app:///index.cjs","in_app":true,"lineno":12}])"));

  // Its crash is reported once, by the app. The exit path only tries its locks, so that it can
  // never hold up a restart: an exit that meets the snapshot in use (the first report's exchange
  // reads it at every slice) reports nothing and marks nothing, and a later crash is reported.
  std::uint64_t generation = first;
  pid_t service = services[0];
  bool reported = false;
  // Up to five crashes, each given ten seconds to yield the second envelope. The loop stops at the
  // first that does.
  for (int crash = 0; crash < 5 && !reported; ++crash) {
    // SIGKILL can't be caught, so the service has no chance to report its own end and the envelope
    // has to come from the app.
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    // Passing the previous generation makes this wait for the restarted service instead of
    // accepting the old state. Only then is the new process looked up, as each restart changes the
    // pid.
    generation = wait_healthy(*bridge, generation)["generation"];
    reported =
        test_support::eventually([&] { return envelope_events(ingest, envelope_path).size() == 2; },
                                 std::chrono::seconds(10));
    const auto now = agent_services_of(child.pid());
    ASSERT_EQ(now.size(), 1u);
    service = now[0];
  }
  ASSERT_TRUE(reported);
  sent = envelope_events(ingest, envelope_path);
  // Events are in order of arrival, so index 1 is the crash. Its surface is "native", where the
  // service's own report said "sidecar".
  EXPECT_EQ(sent[1]["tags"]["surface"], "native");
  EXPECT_EQ(sent[1]["tags"]["fault_code"], "sidecar_unexpected_exit");

  // A change of consent reaches the running agent service as a context line.
  const auto off = bridge->call(
      "save_product_operations_preferences",
      {{"choices", {{"usage", true}, {"diagnostics", false}}}, {"expectedRevision", 1}});
  EXPECT_EQ(off["result"]["status"], "ready") << off.dump();
  // The exact text, keys sorted, of a context line with nothing granted. The match below is on the
  // whole line.
  const std::string empty_line =
      R"({"context":{"grant":null,"sdkDsn":null,"assets":[]},"schemaVersion":1,)"
      R"("type":"product_diagnostics.context"})";
  // Searches all lines the service was given, since others may come before or after this one.
  ASSERT_TRUE(test_support::eventually([&] {
    const auto lines = box.stdin_lines();
    return std::find(lines.begin(), lines.end(), empty_line) != lines.end();
  }));
  // Neither the restarts nor the change of consent added a third envelope.
  EXPECT_EQ(envelope_events(ingest, envelope_path).size(), 2u);
  stop_cleanly(child);
}

// Consent is on by default here, but the override names no hosts, which separates what the user
// allows from what the app can send.
TEST_F(ProductOperationsInApp, WithoutIngestHostsNothingLeavesAndTheStatusSaysSo) {
  test_support::HttpsFixture ingest;
  ingest.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
  Sandbox box;
  Child child({}, box.env(true, {write_override(box, ingest, false)}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);

  const auto view = bridge->call("get_product_operations_preferences");
  EXPECT_EQ(view["result"]["reporting"],
            nlohmann::json({{"usageConfigured", false}, {"diagnosticsConfigured", false}}))
      << view.dump();
  // The choices stay in effect as made; a missing host does not rewrite them.
  EXPECT_EQ(view["result"]["effective"], nlohmann::json({{"usage", true}, {"diagnostics", true}}));
  const auto activity = bridge->call("record_product_activity", {{"activity", "pointer"}});
  // Nothing is counted when there is nowhere to send it, even with usage allowed.
  EXPECT_EQ(activity["result"], nlohmann::json({{"recorded", false}})) << activity.dump();
  EXPECT_EQ(bridge->call("get_product_diagnostics_context")["result"],
            nlohmann::json::parse(R"({"grant":null,"sdkDsn":null,"assets":[]})"));
  // Covers the activation as well: the service became healthy, which sends a batch when hosts are
  // set.
  EXPECT_TRUE(ingest.requests().empty());
  stop_cleanly(child);
}

// Separates two kinds of refusal: a stale revision is an ordinary result with its own status,
// while malformed arguments fail the call itself.
TEST_F(ProductOperationsInApp, SavesRefuseAStaleRevisionAndMalformedArguments) {
  Sandbox box;
  Child child({}, box.env(true));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge);
  const auto stale = bridge->call(
      "save_product_operations_preferences",
      {{"choices", {{"usage", true}, {"diagnostics", false}}}, {"expectedRevision", 3}});
  // The file is at revision 1 after a first start, so expecting 3 fails the save. The reply names
  // the actual revision, which a caller needs to try again.
  EXPECT_EQ(stale["result"]["status"], "save_failed") << stale.dump();
  EXPECT_EQ(stale["result"]["revision"], 1);
  // After the failed save both are reported off: neither the requested usage nor the defaults of a
  // first start are shown as in effect.
  EXPECT_EQ(stale["result"]["effective"],
            nlohmann::json({{"usage", false}, {"diagnostics", false}}));
  const auto extra =
      bridge->call("save_product_operations_preferences",
                   {{"choices", {{"usage", true}, {"diagnostics", false}, {"x", 1}}}});
  // The choices hold an unknown member and no expected revision is given, so there is no result
  // status to look at, only a failed call.
  EXPECT_EQ(extra["ok"], false) << extra.dump();
  // "pointer" and "keyboard" are accepted elsewhere in these tests; another word is an error, not
  // an activity left unrecorded.
  const auto touch = bridge->call("record_product_activity", {{"activity", "touch"}});
  EXPECT_EQ(touch["ok"], false) << touch.dump();
  stop_cleanly(child);
}

}  // namespace
}  // namespace caldermoss::app_harness
