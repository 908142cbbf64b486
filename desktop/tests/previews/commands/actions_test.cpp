// The assistant's preview actions and the preview lines, as the router hands them their lines.

#include <gtest/gtest.h>

#include <atomic>

#include "previews/events/events.hpp"
#include "previews/tamsel_actions/tamsel_actions.hpp"
#include "previews_fixture.hpp"

namespace caldermoss::previews::testing {
namespace {

namespace live = sidecar::live_event_delivery;
using tamsel_actions::NativePreviewAction;
using tamsel_actions::PreviewAction;

// The version digit is the 4 that opens the third group, and the variant digit is the a that opens
// the fourth. The refused ids below change one of these two.
constexpr const char* kRequest = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";

// It accepts each event and keeps its name and dumped payload in order, so tests can compare the
// exact text.
struct Sink final : live::EventSink {
  std::expected<void, std::string> emit(std::string_view event,
                                        const ::caldermoss::json::Value& payload) override {
    events.emplace_back(std::string(event), payload.dump());
    return {};
  }
  bool window_exists(std::string_view) const override { return true; }
  std::vector<std::pair<std::string, std::string>> events;
};
// Both questions are answered from one flag whatever number is passed, so a test makes a
// connection stale by clearing current.
struct Gate final : live::ConnectionGate {
  bool connection_is_current(std::uint64_t) const override { return current; }
  bool import_cleanup_connection_is_current(std::uint64_t) const override { return current; }
  bool current = true;
};

// The fixture adds the bundle of services and the request path to the shared previews fixture. The
// action is fetched from that path with GET and its outcome is posted back to the same path.
class PreviewActions : public PreviewsFixture {
 protected:
  tamsel_actions::Services services() {
    return {supervisor, secrets, keys, starts, docker_jobs, opener};
  }
  std::string path() const { return std::string("/projects/preview-tamsel-native/") + kRequest; }
  // The result posted back, or null when nothing was.
  json reported() { return body_of("POST", path()); }
};

TEST_F(PreviewActions, OnlyAWholeWakeUpIsTaken) {
  start();
  Sink sink;
  Gate connections;
  std::atomic<int> found = 0;
  // The counter shows whether delivery got as far as asking for the services. Returning nullopt
  // ends the matter there, so no request is run.
  const tamsel_actions::FindServices find = [&]() -> std::optional<tamsel_actions::Services> {
    ++found;
    return std::nullopt;
  };
  const auto deliver = [&](const std::string& text) {
    // The line carries the supervisor's present generation, so the gate alone decides whether the
    // connection counts as current.
    live::EventLine line{text, supervisor->generation(), sink, connections};
    return tamsel_actions::deliver(line, *runtime, find);
  };
  const auto wakeup = [](const std::string& id) {
    return R"({"type":"project.preview.tamsel_requested","requestId":")" + id + R"("})";
  };
  using O = live::StdoutEventOutcome;
  // The expected type appears here only as the value of another field, which does not make the
  // line a wake-up.
  EXPECT_EQ(deliver(R"({"type":"x","text":"project.preview.tamsel_requested"})"), O::not_mine);
  // One extra field is enough for the line to be left to others, even though its type and id are
  // good.
  EXPECT_EQ(deliver(R"({"type":"project.preview.tamsel_requested","requestId":")" +
                    std::string(kRequest) + R"(","content":{}})"),
            O::not_mine);
  // The third group starts with 0, which is not a valid version. In the next line the fourth group
  // starts with c, outside the variant range 8 to b. Both lines are recognised but ignored before
  // the services are looked up.
  EXPECT_EQ(deliver(wakeup("123e4567-e89b-02d3-a456-426614174000")), O::ignored);
  EXPECT_EQ(deliver(wakeup("123e4567-e89b-42d3-c456-426614174000")), O::ignored);
  EXPECT_EQ(found.load(), 0);
  EXPECT_EQ(deliver(wakeup("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")), O::ignored);  // no services
  EXPECT_EQ(found.load(), 1);
  // With the connection stale the count stays at 1, so the line is dropped without another lookup.
  connections.current = false;
  EXPECT_EQ(deliver(wakeup("00000000-0000-0000-0000-000000000000")), O::ignored);
  EXPECT_EQ(found.load(), 1);
}

TEST_F(PreviewActions, ReportsTheOutcomeOfEachActionToTheServiceThatAsked) {
  struct Case {
    json action;
    json error;  // the reported error, null for success
  };
  // The service's message has 600 characters and the last case expects 500, so a long message is
  // cut before it is reported.
  const std::string long_message(600, 'm');
  json stack_stopped = {{"projectId", kProject},
                        {"previews", json::array()},
                        {"pendingChanges", json::array()},
                        {"summary",
                         {{"total", 0},
                          {"idle", 0},
                          {"installing", 0},
                          {"starting", 0},
                          {"ready", 0},
                          {"stopping", 0},
                          {"stopped", 0},
                          {"failed", 0}}}};
  const std::string project_path = std::string("/projects/") + kProject;
  // A missing or null previewId asks the user to choose a Preview, while one that is present but
  // malformed is called invalid. Malformed here means a project that is not a UUID, the path step
  // "..", or 801 characters. The last case passes these checks and fails at the service.
  const Case cases[] = {
      {{{"action", "stop"}, {"projectId", kProject}}, nullptr},
      {{{"action", "refresh"}, {"projectId", kProject}}, "Choose a saved Preview."},
      {{{"action", "open"}, {"projectId", kProject}, {"previewId", nullptr}},
       "Choose a saved Preview."},
      {{{"action", "start"}, {"projectId", "p1"}, {"previewId", "web"}},
       "Invalid Preview identifier."},
      {{{"action", "start"}, {"projectId", kProject}, {"previewId", ".."}},
       "Invalid Preview identifier."},
      {{{"action", "start"}, {"projectId", kProject}, {"previewId", std::string(801, 'w')}},
       "Invalid Preview identifier."},
      {{{"action", "start"}, {"projectId", kProject}, {"previewId", "web"}}, std::string(500, 'm')},
  };
  start();
  for (const auto& c : cases) {
    // The routes are replaced in each round because the same GET path must answer with a different
    // action.
    routes(json::array({route("GET", path(), 200, c.action),
                        route("DELETE", project_path + "/previews", 200, stack_stopped),
                        route("GET", project_path + "/previews/web?prepareStart=true", 422,
                              {{"error", "refused"}, {"message", long_message}})}));
    // Requests pile up across the rounds, so the count is taken before the run and must grow by
    // exactly one.
    const auto posts = std::ranges::count(requests(), "POST " + path());
    tamsel_actions::run_request(services(), kRequest, supervisor->generation());
    ASSERT_EQ(std::ranges::count(requests(), "POST " + path()), posts + 1) << c.action.dump();
    // Success is reported as an explicit null error and not as an empty object, so the asker gets
    // an answer in both outcomes.
    EXPECT_EQ(reported(), (json{{"error", c.error}})) << c.action.dump();
  }
  // Nothing was started for the refused identifiers; the stop reached this machine too.
  EXPECT_EQ(std::ranges::count(requests(), "GET /projects/p1/previews/web?prepareStart=true"), 0);
  // The log covers the whole loop. One entry, the project id followed by " *", means the stop
  // reached the Docker jobs once and the other cases added nothing.
  EXPECT_EQ(docker_jobs->seen(), (std::vector<std::string>{std::string(kProject) + " *"}));
}

TEST_F(PreviewActions, AnAssistantStartIsSavedOnlyAndUsesThePhonesOwnConnection) {
  json target = record(kProject, "app");
  target["runtimeKind"] = "docker";
  // The saved record's connection is "tunnel", and the start body below must carry the same value
  // although the action names no connection.
  target["phone"] = phone("tunnel");
  const std::string p = std::string("/projects/") + kProject + "/previews/app";
  // An assistant start makes three calls before it reports: fetch the action, fetch the prepared
  // record, then post the start.
  routes(json::array({route("GET", path(), 200,
                            {{"action", "start"}, {"projectId", kProject}, {"previewId", "app"}}),
                      route("GET", p + "?prepareStart=true", 200, prepared(target)),
                      route("POST", p, 200, record(kProject, "app", "starting"))}));
  start();
  tamsel_actions::run_request(services(), kRequest, supervisor->generation());
  // Both sides are compared as parsed JSON, so key order does not matter. The empty configurations
  // and environments together with savedOnly true show that the start adds no values of its own.
  EXPECT_EQ(body_of("POST", p), json::parse(R"({"configurations":{},"forceSetup":false,
                "phoneLaunch":{"accountEnv":{},"connection":"tunnel"},"previewId":"app",
                "projectEnv":{},"savedOnly":true})"));
  EXPECT_EQ(reported(), (json{{"error", nullptr}}));
}

TEST_F(PreviewActions, AReplacedServiceIsNeitherActedForNorAnswered) {
  routes(json::array({route("GET", path(), 200, {{"action", "stop"}, {"projectId", kProject}})}));
  start();
  // One above the present generation stands for a service that has since been replaced. The action
  // is still fetched, but the list of requests ends there: no DELETE for the stop and no POST with
  // an outcome.
  tamsel_actions::run_request(services(), kRequest, supervisor->generation() + 1);
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + path()}));
  EXPECT_TRUE(docker_jobs->seen().empty());
}

TEST(PreviewLines, OnlyTheCurrentLaunchReachesThePage) {
  Sink sink;
  Gate gate;
  const std::string line =
      R"({"type":"project.preview.event","eventType":"preview.status","projectId":"p",)"
      R"("previewId":"w","createdAt":"t"})";
  using O = live::StdoutEventOutcome;
  EXPECT_EQ(events::deliver({line, 7, sink, gate}), O::delivered);
  // The type is right but the other fields are missing, so the line is ignored and not handed on
  // as not_mine.
  EXPECT_EQ(events::deliver({R"({"type":"project.preview.event","projectId":"p"})", 7, sink, gate}),
            O::ignored);
  gate.current = false;
  // The line is the same good one as before, so the closed gate is the reason it is ignored. The
  // sink must still hold one event afterwards.
  EXPECT_EQ(events::deliver({line, 6, sink, gate}), O::ignored);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "caldermoss://project-preview-event");
  // The payload is rebuilt and not passed through: eventType becomes type, and the absent record
  // and log are written as null.
  EXPECT_EQ(sink.events[0].second,
            R"({"type":"preview.status","projectId":"p","previewId":"w","record":null,)"
            R"("log":null,"createdAt":"t"})");
}

}  // namespace
}  // namespace caldermoss::previews::testing
