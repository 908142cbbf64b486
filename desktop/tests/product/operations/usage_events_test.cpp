/*
 * Follows usage events from scheduling to delivery, with a local HTTPS server as the receiver and
 * a preferences file in a temporary directory. An event reserves its mark in the file's metrics,
 * is posted as a batch and then frees the in-flight flag of its kind, so the tests wait for that
 * flag before they read the file or count requests. A mark that is already set stops a later event
 * from being sent, even if the first delivery failed. The check of the server's acknowledgement is
 * tested separately, without the fixture.
 */
#include "product/operations/usage_events/usage_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "https_fixture/https_fixture.hpp"
#include "product/operations/service/operations.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::product_operations::usage_events {
namespace {

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::HttpsFixture;
using test_support::TempDir;

const std::string kToken = "phc_" + std::string(44, 'T');

class UsageEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The answer that counts as a successful delivery. A test that needs a failure or a delay
    // calls reply again for the same path.
    ingest_.reply("POST", "/batch/", 200, R"({"status":"Ok"})");
    ops_ = make(true);
  }

  // Without a host the analytics address stays unset, which leaves usage unconfigured. A second
  // call opens the same directory, so choices and marks saved earlier in the test carry over.
  std::shared_ptr<ProductOperations> make(bool with_host) {
    ingest_hosts::IngestHosts hosts;
    if (with_host)
      hosts.analytics = ingest_.base_url();
    // Lets the client verify the certificate of the local server.
    hosts.http.extra_ca_file = ingest_.ca_file();
    // 3,600,000 ms is one hour, so events stamped with the present time come later than the time
    // the preferences are opened with.
    const auto an_hour_ago = consent::ProductPreferences::system_now_ms() - 3'600'000;
    return std::make_shared<ProductOperations>(
        CaptureTransport{"staging", AnalyticsService{"https://eu.i.posthog.com", "1", kToken}},
        event_contract::PublicContext::from_os_text("6.1.0-18-amd64", "staging"),
        open_preferences(dir_.path(), an_hour_ago), std::move(hosts), runtime_);
  }

  // Read from disk on each call, so the checks see what was stored and not what the operations
  // hold in memory.
  nlohmann::json file() const {
    return nlohmann::json::parse(
        test_support::read_file(dir_.path() / "product-operations" / "preferences.json"));
  }
  // True when no event of the kind is under way. That is also so when nothing was ever scheduled,
  // so it proves delivery only together with a request count or a mark.
  bool idle(Kind kind) const { return !(*ops_->in_flight)[static_cast<std::size_t>(kind)]; }
  // False means either that nothing was scheduled, shown by a null outcome, or that the wait,
  // limited to 20 seconds, gave false. True means that the activity was recorded, not that it was
  // sent: a second activity on the same day gives true without a request.
  bool activity(std::string_view what) {
    auto outcome =
        schedule_metric(ops_, {"foreground_activity", Kind::foreground_activity, std::string(what),
                               std::chrono::system_clock::now(), std::nullopt});
    return outcome && outcome->wait(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }

  // Members are destroyed in reverse order, so the fixture lets go of ops_ before the runtime, the
  // server and the directory that it works with.
  TempDir dir_;
  HttpsFixture ingest_;
  std::shared_ptr<async_runtime::Runtime> runtime_ = std::make_shared<async_runtime::Runtime>();
  std::shared_ptr<ProductOperations> ops_;
};

TEST_F(UsageEvents, ADayOfActivitySendsOneBatchOfTheContractsMembers) {
  ASSERT_TRUE(activity("keyboard"));
  // Both conditions are needed: the server has counted the request before the client has dealt
  // with the reply, so the kind can still be in flight when the count reaches one.
  ASSERT_TRUE(eventually(
      [&] { return ingest_.requests().size() == 1 && idle(Kind::foreground_activity); }));
  const auto request = ingest_.requests().front();
  EXPECT_EQ(request.target, "/batch/");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["api_key"], kToken);
  ASSERT_EQ(body["batch"].size(), 1u);
  const auto& item = body["batch"][0];
  // The complete member lists are compared, so one additional member in what leaves the machine
  // fails the test. The JSON object keeps its keys sorted, which puts the names with a dollar sign
  // first and makes the order on the wire irrelevant.
  std::vector<std::string> members, properties;
  for (const auto& [key, _] : item.items())
    members.push_back(key);
  for (const auto& [key, _] : item["properties"].items())
    properties.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"distinct_id", "event", "properties", "timestamp", "uuid"}));
  EXPECT_EQ(properties,
            (std::vector<std::string>{"$geoip_disable", "$process_person_profile", "activity",
                                      "appVersion", "consentRevision", "environment", "osVersion",
                                      "schemaVersion", "surface", "target"}));
  EXPECT_EQ(item["event"], "foreground_activity");
  // The sender is known by the installation id kept in the preferences file.
  EXPECT_EQ(item["distinct_id"], file()["installationId"]);
  EXPECT_EQ(item["properties"]["activity"], "keyboard");
  EXPECT_EQ(item["properties"]["osVersion"], "6.1.0");
  EXPECT_EQ(item["properties"]["target"], "linux-x86_64");
  EXPECT_EQ(item["properties"]["surface"], "renderer");
  EXPECT_EQ(item["properties"]["$geoip_disable"], true);
  EXPECT_EQ(item["properties"]["$process_person_profile"], false);
  EXPECT_EQ(file()["metrics"]["activityDay"].is_string(), true);

  // The same day again: reserved already, so recorded but not sent.
  EXPECT_TRUE(activity("pointer"));
  ASSERT_TRUE(eventually([&] { return idle(Kind::foreground_activity); }));
  EXPECT_EQ(ingest_.requests().size(), 1u);
}

TEST_F(UsageEvents, AFailedDeliveryKeepsItsMarkAndIsNeverRepeated) {
  ingest_.reply("POST", "/batch/", 500, "{}");
  record_activation(ops_);
  ASSERT_TRUE(eventually(
      [&] { return ingest_.requests().size() == 1 && idle(Kind::installation_activated); }));
  // The mark outlives the failed delivery, so the second call finds it set and sends nothing. An
  // activation is therefore sent at most once and may be lost.
  EXPECT_EQ(file()["metrics"]["activated"], true);
  record_activation(ops_);
  ASSERT_TRUE(eventually([&] { return idle(Kind::installation_activated); }));
  EXPECT_EQ(ingest_.requests().size(), 1u);
}

TEST_F(UsageEvents, NothingIsSentWithUsageOffOrWithoutAHost) {
  // First half: a host is set but usage is switched off. The activity is refused and its day stays
  // null, so no mark is left behind.
  ASSERT_EQ(ops_->preferences->save(false, true, 1).status, consent::PreferenceStatus::ready);
  EXPECT_FALSE(activity("pointer"));
  ASSERT_TRUE(eventually([&] { return idle(Kind::foreground_activity); }));
  EXPECT_EQ(file()["metrics"]["activityDay"], nullptr);

  // Second half: no host. schedule_metric then returns null, so a caller must test the pointer
  // before waiting on it, as activity() does.
  ops_ = make(false);
  EXPECT_FALSE(ops_->usage_configured());
  EXPECT_EQ(schedule_metric(ops_, {"installation_activated", Kind::installation_activated,
                                   std::nullopt, std::chrono::system_clock::now(), std::nullopt}),
            nullptr);
  EXPECT_TRUE(ingest_.requests().empty());
}

TEST_F(UsageEvents, ABurstStartsOneEventOfAKindAtATime) {
  // The reply is held back for half a second to keep the first event in flight while the second is
  // scheduled. With an instant reply the first could be finished by then, and the null below would
  // no longer show the limit of one at a time.
  ingest_.reply("POST", "/batch/", 200, R"({"status":"Ok"})", {}, std::chrono::milliseconds(500));
  record_activation(ops_);
  EXPECT_EQ(schedule_metric(ops_, {"installation_activated", Kind::installation_activated,
                                   std::nullopt, std::chrono::system_clock::now(), std::nullopt}),
            nullptr);
  ASSERT_TRUE(eventually([&] { return idle(Kind::installation_activated); }));
  EXPECT_EQ(ingest_.requests().size(), 1u);
}

TEST_F(UsageEvents, OnlyAWellFormedCurrentSignalSchedulesTheFirstUsefulTask) {
  const auto now_ms = consent::ProductPreferences::system_now_ms();
  // Put together as text so that a row can slip another member in before the closing brace.
  const auto line = [&](std::uint64_t revision, std::uint64_t at, std::string extra = "") {
    return R"({"type":"product_activity.first_useful_task","consentRevision":)" +
           std::to_string(revision) + R"(,"occurredAtMs":)" + std::to_string(at) + extra + "}";
  };
  // Each row breaks one rule. 253,402,300,800,000 ms after 1970 is the first moment of the year
  // 10000. Trailing spaces are legal in JSON, so the last row is wrong only in its length.
  const std::string refused[] = {
      line(1, static_cast<std::uint64_t>(now_ms), ",\"x\":1"),
      line(1, 253'402'300'800'000ULL),
      R"({"type":"product_activity.other","consentRevision":1,"occurredAtMs":1})",
      line(1, static_cast<std::uint64_t>(now_ms)) + std::string(257, ' '),
  };
  for (const auto& text : refused) {
    accepted_sidecar_result(ops_, text);
    // Checked straight after the call, since a scheduled event would be holding the flag of its
    // kind.
    EXPECT_TRUE(idle(Kind::first_useful_task)) << text;
  }

  // The wrong consent revision is scheduled but reserves and sends nothing.
  accepted_sidecar_result(ops_, line(2, static_cast<std::uint64_t>(now_ms)));
  // The wait also clears the way for the next signal, which would be turned away while this one
  // was in flight.
  ASSERT_TRUE(eventually([&] { return idle(Kind::first_useful_task); }));
  EXPECT_EQ(file()["metrics"]["usefulTask"], false);

  accepted_sidecar_result(ops_, line(1, static_cast<std::uint64_t>(now_ms)));
  // One request in total also shows that none of the earlier lines was sent.
  ASSERT_TRUE(
      eventually([&] { return ingest_.requests().size() == 1 && idle(Kind::first_useful_task); }));
  EXPECT_EQ(nlohmann::json::parse(ingest_.requests()[0].body)["batch"][0]["event"],
            "first_useful_task");
  EXPECT_EQ(file()["metrics"]["usefulTask"], true);
}

TEST(BatchAcknowledgement, TakesOnlyOkWithoutAQuotaLimit) {
  // An empty quota list counts the same as none, while a list with an entry is refused. The status
  // is compared with its case, and an unknown member spoils the answer.
  EXPECT_TRUE(acknowledged(R"({"status":"Ok"})"));
  EXPECT_TRUE(acknowledged(R"({"status":"Ok","quota_limited":[]})"));
  EXPECT_FALSE(acknowledged(R"({"status":"Ok","quota_limited":["events"]})"));
  EXPECT_FALSE(acknowledged(R"({"status":"ok"})"));
  EXPECT_FALSE(acknowledged(R"({"status":"Ok","extra":1})"));
}

}  // namespace
}  // namespace caldermoss::product_operations::usage_events
