/*
 * Drives the supervisor's HTTP helpers against a scripted service and checks what callers get
 * back: the parsed reply, the service's own message, or fixed wording when neither can be used. A
 * test typically starts the service, rewrites its routes, calls a helper and then reads the
 * request log, which shows whether anything was sent at all. The supervisor runs on a manual
 * clock, so deadlines expire when a test advances it.
 */
#include "sidecar/supervisor/http/supervisor_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "async_runtime/runtime.hpp"
#include "scripted_agent_service.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::sidecar::supervisor_http {
namespace {

using async_runtime::Deadline;
using namespace std::chrono_literals;

// A supervisor with a healthy development agent service, scripted by a routes file.
class SupervisorHttp : public ::testing::Test {
 protected:
  void start_healthy(std::uint64_t generation = 1) {
    ASSERT_TRUE(service.start_healthy(generation));
  }
  void routes(const std::string& json) { service.routes(json); }
  std::vector<nlohmann::json> requests(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (auto& e : service.requests()) {
      if (e.value("path", "") == path)
        out.push_back(e);
    }
    return out;
  }
  json::Value body(std::string_view key, std::string_view value) {
    json::Value v = json::Value::object();
    v[std::string(key)] = std::string(value);
    return v;
  }

  // Declared before service because the service's constructor hands its address to the supervisor;
  // in this order the clock is also destroyed after the service.
  async_runtime::ManualClock clock;
  testing::ScriptedAgentService service{[this](SupervisorConfig& config) {
    config.clock = &clock;
    config.timings.restart_short = 0ms;
  }};
  const std::filesystem::path& dir = service.dir();
  const std::shared_ptr<SidecarSupervisor>& supervisor = service.supervisor();
};

TEST_F(SupervisorHttp, WithoutAConnectionNothingIsSent) {
  EXPECT_EQ(get_home_overview(*supervisor).error(), "Sidecar connection is not ready.");
  EXPECT_EQ(post_sidecar_json_detailed(*supervisor, "/x", json::Value()).error(),
            (SidecarResponseError{"Sidecar connection is not ready.", std::nullopt}));
  // Generation 0 yields the missing-connection message, not the interrupted-delivery one, so a
  // missing connection takes precedence over a generation mismatch.
  EXPECT_EQ(post_sidecar_json_for_generation(*supervisor, 0, "/x", json::Value()).error(),
            "Sidecar connection is not ready.");
  EXPECT_FALSE(std::filesystem::exists(dir / "log.jsonl"));
}

TEST_F(SupervisorHttp, ForwardsRepliesAndRefusalsAsTheyCame) {
  start_healthy();
  // The entries for one path are used in order, and times 1 retires the first two after a single
  // reply, so the three calls below see 200, then 404, then a 200 that is not JSON.
  routes(R"([{"method":"GET","path":"/home/overview","status":200,"body":{},"times":1},
             {"method":"GET","path":"/home/overview","status":404,"body":{"message":"  Gone \n"},"times":1},
             {"method":"GET","path":"/home/overview","status":200,"raw":"<html>"}])");
  EXPECT_EQ(get_home_overview(*supervisor)->dump(), "{}");
  EXPECT_EQ(get_home_overview(*supervisor).error(), "  Gone \n");
  EXPECT_EQ(get_home_overview(*supervisor).error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
}

TEST_F(SupervisorHttp, BodiesAreCompactJsonAndBodilessRequestsCarryNone) {
  start_healthy();
  routes(R"([{"method":"POST","path":"/p","status":200,"body":null},
             {"method":"DELETE","path":"/d","status":200,"body":{"deleted":true}},
             {"method":"PUT","path":"/u","status":409,"body":{"error":"conflict","message":"Taken."}}])");
  EXPECT_TRUE(post_sidecar_json(*supervisor, "/p", json::Value())->is_null());
  EXPECT_TRUE(delete_sidecar_json(*supervisor, "/d"));
  EXPECT_EQ(put_sidecar_json(*supervisor, "/u", body("a", "b")).error(), "Taken.");
  auto post = requests("/p");
  ASSERT_EQ(post.size(), 1u);
  // A null value still makes a body, the four characters null with a JSON content type, whereas
  // the DELETE carries no content type.
  EXPECT_EQ(post[0]["body"], "null");
  EXPECT_EQ(post[0]["headers"]["Content-Type"], "application/json");
  auto del = requests("/d");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_FALSE(del[0]["headers"].contains("Content-Type"));
  EXPECT_EQ(requests("/u")[0]["body"], R"({"a":"b"})");
}

TEST_F(SupervisorHttp, TheDetailedFormKeepsTheAgentServicesCode) {
  start_healthy();
  // The message is blank, so text made from the status replaces it while the error code is kept.
  routes(
      R"([{"method":"POST","path":"/d","status":429,"body":{"error":"rate_limited","message":" "}}])");
  auto r = post_sidecar_json_detailed(*supervisor, "/d", json::Value());
  EXPECT_EQ(r.error(), (SidecarResponseError{"sidecar request returned 429 Too Many Requests",
                                             "rate_limited"}));
  auto raw = get_sidecar_response(*supervisor, "/health");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
}

TEST_F(SupervisorHttp, ADeliveryForAnOldGenerationIsRefusedBeforeSending) {
  start_healthy();
  routes(R"([{"method":"POST","path":"/deliver","status":200,"body":{"ok":true}}])");
  EXPECT_TRUE(post_sidecar_json_for_generation(*supervisor, 1, "/deliver", json::Value()));
  // The running generation is 1, so both an older and a newer number are refused; the log then
  // holds just the one delivery that matched.
  EXPECT_EQ(post_sidecar_json_for_generation(*supervisor, 0, "/deliver", json::Value()).error(),
            "Connection delivery was interrupted. Try again.");
  EXPECT_EQ(post_sidecar_json_for_generation(*supervisor, 2, "/deliver", json::Value()).error(),
            "Connection delivery was interrupted. Try again.");
  EXPECT_EQ(requests("/deliver").size(), 1u);
}

TEST_F(SupervisorHttp, ATimeLimitEndsInElapsedAndAFinishedReplyWins) {
  start_healthy();
  routes(R"([{"method":"POST","path":"/slow","status":200,"body":{},"delayMs":30000},
             {"method":"POST","path":"/fast","status":200,"body":null}])");
  const auto deadline = Deadline::after(clock, 3s);
  std::optional<std::expected<json::Value, Limited<std::string>>> slow;
  std::jthread waiter(
      [&] { slow = post_sidecar_json_until(*supervisor, "/slow", json::Value(), deadline); });
  // Waits until the service has logged the request, so that advancing the clock cuts off a reply
  // in progress rather than hitting the check made before sending.
  ASSERT_TRUE(test_support::eventually([&] { return requests("/slow").size() == 1; }));
  // Reaches the deadline exactly, which already counts as expired.
  clock.advance(3s);
  waiter.join();
  ASSERT_FALSE(*slow);
  EXPECT_TRUE(std::holds_alternative<Elapsed>(slow->error()));
  // Expired before it began: nothing is sent.
  EXPECT_TRUE(std::holds_alternative<Elapsed>(
      post_sidecar_null_until(*supervisor, "/fast", json::Value(), deadline).error()));
  EXPECT_TRUE(
      post_sidecar_null_until(*supervisor, "/fast", json::Value(), Deadline::after(clock, 3s)));
  // The expired call left no trace in the log; the single entry belongs to the call with the fresh
  // deadline.
  EXPECT_EQ(requests("/fast").size(), 1u);
}

TEST_F(SupervisorHttp, AProjectReadThatBreaksOffAsksForAReconnect) {
  start_healthy();
  routes(R"([{"method":"GET","path":"/projects/p%2F1","drop":true}])");
  // Encoding turns the slash in p/1 into %2F, so the identifier stays one path segment and matches
  // the scripted route.
  const std::string path = "/projects/" + loopback_client::encode_component("p/1");
  // Marks where the status list stood, so the search below ignores events from start-up.
  const std::size_t before = service.statuses().size();
  EXPECT_EQ(get_project_json(*supervisor, path).error(),
            "Caldermoss is reconnecting automatically.");
  // The reconnect probe may find the service healthy again at once, so look at the status the
  // read failure published rather than at the state of this moment.
  const auto statuses = service.statuses();
  EXPECT_TRUE(std::any_of(
      statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end(),
      [](const auto& s) { return s.contains("status") && s["status"] == "recovering"; }));
  // A refusal is an answer: no reconnect is asked for.
  routes(
      R"([{"method":"GET","path":"/projects/p%2F1","status":404,"body":{"message":"No project."}}])");
  EXPECT_EQ(get_project_json(*supervisor, path).error(), "No project.");
}

TEST_F(SupervisorHttp, AProjectReadThatIsTheCallersFaultIsNotAReconnect) {
  start_healthy();
  // The large reply is 65,536 characters repeated 1,024 times, 67,108,864 bytes in all. The route
  // for /projects/ would answer successfully if a request for it were sent.
  routes(R"([{"method":"GET","path":"/projects/","status":200,"body":[]},
             {"method":"GET","path":"/projects/big","raw":")" +
         std::string(64 * 1024, '1') + R"(","repeat":1024}])");
  const std::size_t before = service.statuses().size();
  // URL normalization would collapse the first path to /projects/ and the second to /, reaching a
  // different resource than the one asked for. These paths must fail before sending, for the
  // general reader as well as the project one.
  for (const std::string path : {"/projects/.", "/projects/..", "/projects/"}) {
    EXPECT_EQ(get_project_json(*supervisor, path).error(),
              "Caldermoss is reconnecting automatically.");
    EXPECT_EQ(get_sidecar_json(*supervisor, path).error(),
              "Caldermoss is reconnecting automatically.");
  }
  EXPECT_TRUE(requests("/projects/").empty());
  // 64 MiB against the default cap: the reply is unreadable, the connection is fine.
  EXPECT_EQ(get_project_json(*supervisor, "/projects/big").error(),
            "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.");
  // No status was published since the count was taken, although the bad paths return the reconnect
  // wording: the message alone does not mean that a reconnect was requested.
  EXPECT_EQ(service.statuses().size(), before);
}

}  // namespace
}  // namespace caldermoss::sidecar::supervisor_http
