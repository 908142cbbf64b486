// The Docker job exchange over a real supervisor and the development agent service.

#include "previews/docker/drive/docker_drive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "../../../vault/project_secrets/sidecar_fixture.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::docker_drive {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each test scripts the agent service's replies with `routes`, starts the sidecar, posts through a
// `DockerHttp` client, then checks either what the client returned or the raw bodies the service
// received. Failures are compared as exact texts, so rewording one in the client breaks a test
// here. Scripted replies limited with `times` are used up in array order, which ties the order of
// posts in a test to the order of its routes. The last tests cover requests that get no usable
// answer: another launch's generation, a supervisor never started, and a service that stays
// silent.
constexpr const char* kNative = "5f0c7a3e-2b1d-4c8e-9a6f-0d4e3b2a1c9f";
constexpr const char* kJob = "0b6f3c2a-9d8e-4f1a-b7c6-5e4d3a2b1c0d";

// `http` takes the supervisor's generation at the moment it is called, so tests that start the
// sidecar build their client after `start_sidecar`. `raw_bodies` returns bodies as unparsed text
// in the order received, so member order and spacing count in a comparison.
class DockerDriveTest : public caldermoss::testing::SidecarFixture {
 protected:
  DockerHttp http(async_runtime::Duration limit = kRequestLimit) const {
    return DockerHttp(kNative, supervisor, supervisor->generation(), &async_runtime::steady_clock(),
                      limit);
  }
  std::vector<std::string> raw_bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& request : received()) {
      // A logged entry with no `path` reads as "" here and is passed over instead of throwing.
      if (request.value("path", "") == path)
        out.push_back(request["body"].get<std::string>());
    }
    return out;
  }
};

// Needs no fixture, as the path is computed from the route alone; an underscore in the enumerator
// becomes a hyphen, as `claim_cleanup` gives `claim-cleanup`.
TEST(DockerRouteTest, PathsAreThePrefixAndTheRouteName) {
  EXPECT_EQ(route_path(Route::ready), "/project-previews/docker/native/ready");
  EXPECT_EQ(route_path(Route::claim_cleanup), "/project-previews/docker/native/claim-cleanup");
  EXPECT_EQ(route_path(Route::complete_cleanup),
            "/project-previews/docker/native/complete-cleanup");
}

// Compared as text because `nlohmann::json` sorts object keys by default: parsing the bodies would
// hide a change of member order.
TEST_F(DockerDriveTest, BodiesCarryTheirMembersInOrder) {
  routes(Json::array(
      {route("POST", "/project-previews/docker/native/append", 200, Json{{"accepted", true}}),
       route("POST", "/project-previews/docker/native/ready", 200, Json::object()),
       route("POST", "/project-previews/docker/native/complete", 200, Json{{"accepted", true}})}));
  start_sidecar();
  const auto client = http();
  ASSERT_TRUE(client.post(Route::ready, client.ready_body()));
  ASSERT_TRUE(
      client.post(Route::append, client.append_body(kJob, 7, json::Value{{"kind", "started"}})));
  ASSERT_TRUE(client.post(Route::complete,
                          client.event_body(kJob, json::Value{{"kind", "stdout"}, {"data", "x"}})));
  EXPECT_EQ(raw_bodies("/project-previews/docker/native/ready"),
            std::vector<std::string>{R"({"nativeGeneration":")" + std::string(kNative) + R"("})"});
  EXPECT_EQ(
      raw_bodies("/project-previews/docker/native/append"),
      std::vector<std::string>{R"({"jobRef":")" + std::string(kJob) + R"(","nativeGeneration":")" +
                               kNative + R"(","sequence":7,"event":{"kind":"started"}})"});
  // Unlike the append body, an event body has no `sequence`: the event follows `nativeGeneration`
  // directly.
  EXPECT_EQ(
      raw_bodies("/project-previews/docker/native/complete"),
      std::vector<std::string>{R"({"jobRef":")" + std::string(kJob) + R"(","nativeGeneration":")" +
                               kNative + R"(","event":{"kind":"stdout","data":"x"}})"});
}

// Four replies on one path, each good for a single request, so the first post meets `dropped` and
// the fourth `garbled`.
TEST_F(DockerDriveTest, FailuresBecomeTheirTexts) {
  Json dropped = route("POST", "/project-previews/docker/native/poll", 200, Json::object());
  dropped["drop"] = true;
  dropped["times"] = 1;
  // When the reply carries a `message`, that text is the error and the 409 does not show; `bare`
  // has none, so its error falls back to the status line.
  Json refused = route("POST", "/project-previews/docker/native/poll", 409,
                       Json{{"error", "conflict"}, {"message", "The job is not yours."}});
  refused["times"] = 1;
  Json bare = route("POST", "/project-previews/docker/native/poll", 500, Json::object());
  bare["times"] = 1;
  // The status is 200 but the JSON is cut off, so success is decided by the body as well as the
  // status.
  Json garbled = route("POST", "/project-previews/docker/native/poll", 200, Json::object());
  garbled["raw"] = "{\"cancel\":";
  garbled["times"] = 1;
  routes(Json::array({dropped, refused, bare, garbled}));
  start_sidecar();
  const auto client = http();
  // Must stay in the order of the array given to `routes`.
  const char* expected[] = {
      "Caldermoss is reconnecting automatically.",
      "The job is not yours.",
      "sidecar request returned 500 Internal Server Error",
      "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.",
  };
  for (const char* text : expected) {
    auto reply = client.post(Route::poll, client.job_body(kJob));
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(reply.error(), text);
  }
}

TEST_F(DockerDriveTest, ATypedReplyThatDoesNotReadIsUnreadable) {
  // A `nlohmann::json` object keeps one entry per key, so this reply goes out with a single
  // `jobRef` and reads well. A doubled member can only be sent as raw text, as further down.
  routes(Json::array({route("POST", "/project-previews/docker/native/claim", 200,
                            Json{{"jobRef", kJob}, {"jobRef", kJob}})}));
  start_sidecar();
  const auto client = http();
  const auto read_job = [](const json::Value& v) -> std::expected<std::string, json::ReadError> {
    CALDERMOSS_TRY(r, json::ObjectReader::over(v));
    CALDERMOSS_TRY(job, r.string("jobRef"));
    CALDERMOSS_CHECK(r.finish());
    return job;
  };
  auto good = client.post<std::string>(Route::claim, client.job_body(kJob), read_job);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, kJob);

  // A member given twice is refused, whatever the reader would take.
  Json twice = route("POST", "/project-previews/docker/native/claim", 200, Json::object());
  twice["raw"] = R"({"jobRef":"a","jobRef":"b"})";
  routes(Json::array({twice}));
  // The routes are replaced while the service runs, so an early post may still get the old, good
  // reply; that only causes another try. Matching the exact text keeps some other failure from
  // passing as the refusal.
  ASSERT_TRUE(test_support::eventually([&] {
    auto again = client.post<std::string>(Route::claim, client.job_body(kJob), read_job);
    return !again && again.error() == std::string(sidecar::loopback_client::kUnreadableReplyText);
  }));
}

TEST_F(DockerDriveTest, PollAndAcceptedRepliesAreReadStrictly) {
  using docker_contract::Accepted;
  using docker_contract::DockerPoll;
  // `DockerPoll` is filled in the order cancel, current: `{"cancel":false,"current":true}` gives
  // `{false, true}`. Missing members read as false, so `{}` means the job is no longer current.
  const struct {
    const char* what;
    const char* raw;
    std::optional<DockerPoll> poll;  // none: a failed request
  } polls[] = {
      {"an empty object stops the job", "{}", DockerPoll{false, false}},
      {"current and not cancelled", R"({"cancel":false,"current":true})", DockerPoll{false, true}},
      {"the array form", "[true,true]", DockerPoll{true, true}},
      {"a member of another name", R"({"current":true,"extra":1})", std::nullopt},
      {"a member given twice", R"({"current":true,"current":true})", std::nullopt},
  };
  Json all = Json::array();
  for (const auto& c : polls) {
    Json r = route("POST", "/project-previews/docker/native/poll", 200, Json::object());
    r["raw"] = c.raw;
    r["times"] = 1;
    all.push_back(r);
  }
  // The order matters: the first completion gets `{}`, where `accepted` is absent, and the second
  // gets the acceptance.
  for (const char* raw : {"{}", R"({"accepted":true})"}) {
    Json r = route("POST", "/project-previews/docker/native/complete", 200, Json::object());
    r["raw"] = raw;
    r["times"] = 1;
    all.push_back(r);
  }
  routes(all);
  start_sidecar();
  const auto client = http();
  for (const auto& c : polls) {
    auto poll = client.post<DockerPoll>(Route::poll, client.job_body(kJob), DockerPoll::from_json);
    // Tests whether a poll is expected at all, not its values: `{false, false}` is still a good
    // reply.
    if (c.poll) {
      ASSERT_TRUE(poll) << c.what << ": " << poll.error();
      EXPECT_EQ(*poll, *c.poll) << c.what;
    } else {
      ASSERT_FALSE(poll) << c.what;
      EXPECT_EQ(poll.error(),
                "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.")
          << c.what;
    }
  }
  docker_contract::DockerEvent::Finished end;
  end.receiptRef = kJob;
  end.result = "stopped";
  end.cleanupConfirmed = true;
  const docker_contract::DockerEvent event{end};
  // A 200 without `accepted` counts as a refusal, so a caller cannot take the event as recorded.
  auto refused = client.complete(kJob, event);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Preview result was not accepted.");
  EXPECT_TRUE(client.complete(kJob, event));
  const auto sent = raw_bodies("/project-previews/docker/native/complete");
  // Two calls, two bodies: `complete` does not repeat a refused event by itself.
  ASSERT_EQ(sent.size(), 2u);
  // Members left unset are still written: `exitCode` and `reason` as null, `trackedUnchanged` as
  // false.
  EXPECT_EQ(sent[0], R"({"jobRef":")" + std::string(kJob) + R"(","nativeGeneration":")" + kNative +
                         R"(","event":{"kind":"finished","receiptRef":")" + kJob +
                         R"(","result":"stopped","exitCode":null,"cleanupConfirmed":true,)"
                         R"("trackedUnchanged":false,"reason":null}})");
}

TEST_F(DockerDriveTest, ARequestForAnotherLaunchIsNeverSent) {
  start_sidecar();
  // One generation below and one above the running one, so a check for older launches alone would
  // fail here.
  for (const std::uint64_t other : {supervisor->generation() - 1, supervisor->generation() + 1}) {
    const DockerHttp client(kNative, supervisor, other);
    EXPECT_FALSE(client.current());
    auto reply = client.post(Route::claim, client.job_body(kJob));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Connection delivery was interrupted. Try again.");
  }
  EXPECT_TRUE(http().current());
  // The service's log shows no claim, so the refusal came before anything was sent.
  EXPECT_TRUE(raw_bodies("/project-previews/docker/native/claim").empty());
}

TEST_F(DockerDriveTest, NoConnectionYetIsNotReady) {
  // A supervisor that was never started has no connection to give.
  sidecar::SupervisorConfig config;
  config.runtime = runtime;
  config.app_data_dir = data_dir();
  auto idle = *sidecar::SidecarSupervisor::create(std::move(config));
  const DockerHttp client(kNative, idle, 1);
  auto reply = client.post(Route::ready, client.ready_body());
  ASSERT_FALSE(reply);
  // Differs from the text for another launch's generation, so the two cases can be told apart.
  EXPECT_EQ(reply.error(), "Sidecar connection is not ready.");
}

TEST_F(DockerDriveTest, ASilentServiceTimesOutWithinTheLimit) {
  Json slow = route("POST", "/project-previews/docker/native/claim", 200, Json::object());
  // Far beyond both the 400 ms limit and the 3 s bound below, so a client that ignored its limit
  // would fail the test.
  slow["delayMs"] = 10000;
  routes(Json::array({slow}));
  start_sidecar();
  const auto client = http(400ms);
  const auto begun = std::chrono::steady_clock::now();
  auto reply = client.post(Route::claim, client.job_body(kJob));
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Preview runtime did not respond.");
  // The lower bound shows that the client waited out its limit and did not fail early for another
  // reason.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace caldermoss::previews::docker_drive
