// One media attempt through the real `app`: the agent service announces it, the application
// claims it, runs the Together flow against the local fake and posts the completed result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "provider_keys/service/vault_requests.hpp"
#include "secret_vault_handle/handle.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The staging directory, the scripted claim route, the event and the posted paths are built from
// this one id. If one of them used another value, the claim would go unanswered or the checks
// would look in the wrong place.
const std::string kId = "0b6f3c2e-7a41-4d2b-9e85-3c1f0a9d7e64";
// This text must stay distinctive, because the test ends by searching standard error and the files
// under the sandbox for it.
const std::string kTogetherKey = "together-app-attempt-key-778899";

using MediaAttemptInApp = AgentServiceTest;

TEST_F(MediaAttemptInApp, ATogetherVideoRunsFromTheEventToThePostedResult) {
  test_support::TogetherFake together;
  together.done_on_submission();
  Sandbox box;
  // The claim below names output.mp4 in this directory, and the directory is created before the
  // child process starts.
  const fs::path stage = box.data_dir() / "media-generation-staging" / kId;
  fs::create_directories(stage / "inputs");

  // The key is in the vault before the application opens it.
  std::string revision;
  {
    // The handle lives only inside this block, so it is destroyed before the child starts. Only
    // the revision number leaves the block.
    auto vault = secret_vault_handle::SecretVault::open(box.data_dir());
    auto saved = provider_keys::vault_requests::save(vault, "together",
                                                     secret::SecretString::copy_of(kTogetherKey));
    ASSERT_TRUE(saved);
    // The revision is kept as text because the phase and the result carry it as a JSON string.
    revision = std::to_string(saved->revision);
  }

  const fs::path endpoints = box.root() / "endpoints.json";
  // The endpoint override sends the Together calls to the local fake and names the CA file for its
  // TLS certificate.
  test_support::write_file(endpoints, json{{"together", test_support::MediaFake::base_url()},
                                           {"caFile", together.ca_file().string()}}
                                          .dump());
  const fs::path hosts = box.root() / "media-hosts.json";
  test_support::write_file(
      hosts, json{{"allowLoopback", true}, {"hosts", {{"localhost", together.port()}}}}.dump());
  // This is the answer to the claim request. Its output limit of 1 << 20 is 1048576 bytes, inputs
  // is an empty array because text_to_video starts from the prompt alone, and the distant deadline
  // keeps the attempt from expiring during the run.
  const json claim = {
      {"attemptId", kId},
      {"operation", "together_video"},
      {"modality", "video"},
      {"model", "ByteDance/Seedance-2.5"},
      {"mode", "text_to_video"},
      {"prompt", "a lighthouse at dusk"},
      {"output", {{"format", "mp4"}, {"resolution", "720p"}, {"durationSeconds", 8}}},
      {"inputs", json::array()},
      {"storeInteraction", false},
      {"staging", {{"outputPath", (stage / "output.mp4").string()}, {"maxOutputBytes", 1 << 20}}},
      {"deadlineAt", "2099-01-01T00:00:00Z"}};
  const fs::path routes = box.root() / "routes.json";
  write_file_atomically(
      routes, json::array({test_support::scripted_route(
                              "POST", "/media-generation/native/" + kId + "/claim", 200, claim)})
                  .dump());
  const fs::path events = box.root() / "events.jsonl";
  // The event file starts out empty, so nothing is announced until the append further down.
  std::ofstream(events).close();

  Child child({}, box.env(true, {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints.string(),
                                 "CALDERMOSS_TEST_MEDIA_HOSTS=" + hosts.string(),
                                 "DEV_SIDECAR_ROUTES=" + routes.string(),
                                 "DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // The event is appended only after the application reports healthy, so a start-up failure shows
  // up here and not as a missing result.
  wait_healthy(*bridge, 1);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. The newline completes the line for the reader.
  std::ofstream(events, std::ios::app)
      << json{{"type", "media.generation.requested"}, {"attemptId", kId}}.dump() << '\n';

  const std::string route = "/media-generation/native/" + kId + "/";
  // The recorded requests are read afresh on each call, so the lambda can be polled. It returns
  // the bodies in recorded order, or an empty vector when nothing was posted to that path.
  auto posted = [&](std::string_view what) {
    std::vector<std::string> bodies;
    for (const auto& r : box.requests()) {
      if (r["method"] == "POST" && r["path"] == route + std::string(what))
        bodies.push_back(r["body"]);
    }
    return bodies;
  };
  ASSERT_TRUE(
      test_support::eventually([&] { return !posted("result").empty(); }, std::chrono::seconds(60)))
      << child.stderr_text();

  std::vector<json> phases;
  for (const auto& body : posted("phase"))
    phases.push_back(json::parse(body));
  // This must be an ASSERT, because the lines below index the vector up to 2.
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[0], (json{{"phase", "submission_started"}}));
  EXPECT_EQ(phases[1]["phase"], "provider_pending");
  EXPECT_EQ(phases[1]["providerOperation"], "job-1");
  EXPECT_EQ(phases[1]["credentialRevision"], revision);
  EXPECT_EQ(phases[2], (json{{"phase", "downloading"}}));
  // The scope has no fixed expected value here. It is taken from the pending phase, and the result
  // has to repeat it.
  const std::string scope = phases[1]["providerScope"];

  const fs::path output = stage / "output.mp4";
  const std::string video = together.video();
  EXPECT_EQ(test_support::read_file(output), video);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: 0600 lets the owner read and write
  // and gives others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(stage / "native.settled"));
  // The result exactly as the agent service received it.
  ASSERT_EQ(posted("result").size(), 1u);
  // The body is compared as text, so key order, spacing and the form of 0.42 count too. The size
  // and hash are computed from the bytes the fake served.
  EXPECT_EQ(posted("result")[0],
            R"({"status":"completed","output":{"mimeType":"video/mp4","byteSize":)" +
                std::to_string(video.size()) + R"(,"sha256":")" + *digest::sha256_hex(video) +
                R"("},"providerCleanup":"retained","credentialRevision":")" + revision +
                R"(","providerScope":")" + scope +
                R"(","providerOperation":"job-1","costUsd":0.42})");

  // The key went to Together only, in its header.
  for (const auto& r : together.requests()) {
    // Requests for the finished file are exempt from the header check that follows.
    if (r.target.starts_with("/files/"))
      continue;
    EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer " + kTogetherKey) << r.target;
  }
  // The child is stopped before its standard error and files are searched, so output written
  // during shutdown is covered as well.
  stop_cleanly(child);
  EXPECT_EQ(child.stderr_text().find(kTogetherKey), std::string::npos);
  // Nothing left under the sandbox holds it: logs, staging and the data directory included.
  EXPECT_TRUE(files_holding(box.root(), kTogetherKey).empty());
}

}  // namespace
}  // namespace caldermoss::app_harness
