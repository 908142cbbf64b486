// Media attempts through the real `app`: the agent service announces one, the application claims
// it, runs the provider's flow against the local fake and posts the completed result.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_harness/app_harness.hpp"
#include "digest/digest.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "test_support/test_support.hpp"
#include "vault/handle/handle.hpp"

namespace caldermoss::app_harness {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The id names both the staging directory and the route of the attempt, so the two always agree.
const std::string kId = "0b6f3c2e-7a41-4d2b-9e85-3c1f0a9d7e64";

// Three files steer the real application: one points the provider at the fake, one permits
// downloads from the fake's port, and one scripts the claim. A fourth, the event file, starts the
// attempt once the application is healthy. Tests then compare the posted bodies with what the fake
// served.
class MediaAttemptInApp : public AgentServiceTest {
 protected:
  fs::path stage() const { return box.data_dir() / "media-generation-staging" / kId; }

  // Stores the key before the application opens the vault; gives its revision.
  std::string store_key(const std::string& provider, const std::string& key, bool checked) {
    // The handle lives only in this function, so it is closed before the application is launched
    // on the same data directory.
    auto vault = secret_vault_handle::SecretVault::open(box.data_dir());
    auto saved =
        provider_keys::vault_requests::save(vault, provider, secret::SecretString::copy_of(key));
    EXPECT_TRUE(saved);
    if (!saved)
      return {};
    if (checked) {
      EXPECT_TRUE(provider_keys::vault_requests::mark_validated(
          vault, provider, saved->revision, "2026-12-01T00:00:00Z", std::nullopt));
    }
    // Reports carry the revision as text, so it is returned in that form for direct comparison.
    return std::to_string(saved->revision);
  }

  // Starts the app with `provider`'s host on the fake, announces the attempt whose claim is
  // `claim`, and waits for its result.
  void run_attempt(const std::string& provider, test_support::MediaFake& fake, json claim) {
    // The staging directories must exist before the attempt begins; the application works inside
    // them and does not start an attempt without them.
    fs::create_directories(stage() / "inputs");
    // The caller's claim holds only what is particular to its provider. It is taken by value, so
    // these common fields are added to a copy.
    claim["attemptId"] = kId;
    claim["inputs"] = json::array();
    claim["storeInteraction"] = false;
    // The output limit is 1 << 20, that is 1048576 bytes, and the fake's video has to fit in it.
    claim["staging"] = {{"outputPath", (stage() / "output.mp4").string()},
                        {"maxOutputBytes", 1 << 20}};
    // Far enough ahead that the deadline never ends the attempt; the application's own limits
    // still apply.
    claim["deadlineAt"] = "2099-01-01T00:00:00Z";

    const fs::path endpoints = box.root() / "endpoints.json";
    test_support::write_file(endpoints, json{{provider, test_support::MediaFake::base_url()},
                                             {"caFile", fake.ca_file().string()}}
                                            .dump());
    // The fake serves the finished video from localhost, so loopback must be allowed and its port
    // named for the download to go through.
    const fs::path hosts = box.root() / "media-hosts.json";
    test_support::write_file(
        hosts, json{{"allowLoopback", true}, {"hosts", {{"localhost", fake.port()}}}}.dump());
    const fs::path routes = box.root() / "routes.json";
    write_file_atomically(
        routes,
        json::array({test_support::scripted_route("POST", route + "claim", 200, claim)}).dump());
    const fs::path events = box.root() / "events.jsonl";
    // An empty file is created first, so that the agent service finds it when it starts and the
    // later append is seen as a new event.
    std::ofstream(events).close();

    child.emplace(std::vector<std::string>{},
                  box.env(true, {"CALDERMOSS_TEST_PROVIDER_ENDPOINTS=" + endpoints.string(),
                                 "CALDERMOSS_TEST_MEDIA_HOSTS=" + hosts.string(),
                                 "DEV_SIDECAR_ROUTES=" + routes.string(),
                                 "DEV_SIDECAR_EVENTS=" + events.string()}));
    // The event is written only after the application is connected and healthy, so it cannot be
    // announced before there is anyone to hear it.
    auto bridge = Bridge::connect(box.socket(), *child);
    ASSERT_TRUE(bridge.has_value()) << child->stderr_text();
    wait_healthy(*bridge);
    // The temporary stream is closed at the end of this statement, which puts the whole line on
    // disk at once.
    std::ofstream(events, std::ios::app)
        << json{{"type", "media.generation.requested"}, {"attemptId", kId}}.dump() << '\n';
    // An ASSERT here leaves only this helper, so each caller checks HasFatalFailure before it
    // reads any results.
    ASSERT_TRUE(test_support::eventually([&] { return !posted("result").empty(); },
                                         std::chrono::seconds(60)))
        << child->stderr_text();
  }

  // Bodies are returned as raw text, so a test can compare a result byte for byte, with its field
  // order.
  std::vector<std::string> posted(std::string_view what) const {
    std::vector<std::string> bodies;
    for (const auto& r : box.requests()) {
      if (r["method"] == "POST" && r["path"] == route + std::string(what))
        bodies.push_back(r["body"]);
    }
    return bodies;
  }
  std::vector<json> phases() const {
    std::vector<json> out;
    for (const auto& body : posted("phase"))
      out.push_back(json::parse(body));
    return out;
  }

  // The output the agent service is told of is the fake's video, owner-only, and the key went
  // nowhere but to the provider's API.
  void expect_staged(const std::string& video, const std::string& key) {
    // The staged file is checked while the application runs; the search for the key waits until it
    // has stopped.
    const fs::path output = stage() / "output.mp4";
    EXPECT_EQ(test_support::read_file(output), video);
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(stage() / "native.settled"));
    // Stopping first makes sure that all log output has been written, so a key that leaks during
    // shutdown is found as well.
    stop_cleanly(*child);
    EXPECT_EQ(child->stderr_text().find(key), std::string::npos);
    // Nothing left under the sandbox holds it: logs, staging and the data directory included.
    EXPECT_TRUE(files_holding(box.root(), key).empty());
  }

  // Built as text, not as a JSON object, because the field order is part of the comparison.
  static std::string output_json(const std::string& video) {
    return R"({"mimeType":"video/mp4","byteSize":)" + std::to_string(video.size()) +
           R"(,"sha256":")" + *digest::sha256_hex(video) + R"("})";
  }

  // Declared before the child, so it is destroyed after it and the process does not lose its
  // directories while running.
  Sandbox box;
  // Empty until run_attempt, because the key must be in the vault before the process starts.
  std::optional<Child> child;
  const std::string route = "/media-generation/native/" + kId + "/";
};

TEST_F(MediaAttemptInApp, ATogetherVideoRunsFromTheEventToThePostedResult) {
  const std::string key = "together-app-attempt-key-778899";
  test_support::TogetherFake together;
  // The job is finished as soon as it is submitted, so the phases go straight from pending to
  // downloading.
  together.done_on_submission();
  const std::string revision = store_key("together", key, false);
  run_attempt("together", together,
              {{"operation", "together_video"},
               {"modality", "video"},
               {"model", "ByteDance/Seedance-2.5"},
               {"mode", "text_to_video"},
               {"prompt", "a lighthouse at dusk"},
               {"output", {{"format", "mp4"}, {"resolution", "720p"}, {"durationSeconds", 8}}}});
  if (HasFatalFailure())
    return;

  const auto reports = phases();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (json{{"phase", "submission_started"}}));
  EXPECT_EQ(reports[1]["phase"], "provider_pending");
  EXPECT_EQ(reports[1]["providerOperation"], "job-1");
  EXPECT_EQ(reports[1]["credentialRevision"], revision);
  EXPECT_EQ(reports[2], (json{{"phase", "downloading"}}));
  // The scope is taken from the report and not computed here. The test asks only that the result
  // repeats the same value.
  const std::string scope = reports[1]["providerScope"];
  // The result exactly as the agent service received it.
  ASSERT_EQ(posted("result").size(), 1u);
  EXPECT_EQ(posted("result")[0], R"({"status":"completed","output":)" +
                                     output_json(together.video()) +
                                     R"(,"providerCleanup":"retained","credentialRevision":")" +
                                     revision + R"(","providerScope":")" + scope +
                                     R"(","providerOperation":"job-1","costUsd":0.42})");
  // Downloads are left out because they are not API calls. The lookup in the others relies on the
  // header being present.
  for (const auto& r : together.requests()) {
    if (!r.target.starts_with("/files/")) {
      EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer " + key) << r.target;
    }
  }
  expect_staged(together.video(), key);
}

// This provider is asked for a price first. The estimate of 0.25 is under the claim's limit of
// 1.0, so the submission goes ahead.
TEST_F(MediaAttemptInApp, AHiggsfieldVideoIsQuotedSubmittedAndPostedWithItsScope) {
  // The key is an id and a secret joined by a colon. Only the id is hashed for the scope, so the
  // scope holds nothing of the secret.
  const std::string key_id = "hf-app-key";
  const std::string key = key_id + ":hf-app-secret-445566";
  test_support::HiggsfieldFake higgsfield;
  const std::string revision = store_key("higgsfield", key, true);
  run_attempt("higgsfield", higgsfield,
              {{"operation", "higgsfield_video"},
               {"modality", "video"},
               {"model", "higgsfield/seedance-2.5"},
               {"mode", "text_to_video"},
               {"prompt", "a paper boat in the rain"},
               {"output", {{"format", "mp4"}, {"resolution", "720p"}, {"durationSeconds", 5}}},
               {"higgsfield",
                {{"revision", revision},
                 {"idempotencyKey", "6f1c2a3b-4d5e-4f60-8a9b-0c1d2e3f4a5b"},
                 {"maxCostUsd", 1.0}}}});
  if (HasFatalFailure())
    return;

  const std::string job = test_support::HiggsfieldFake::kRequestId;
  const std::string scope = *digest::sha256_hex(key_id);
  // The whole list is compared, so an extra, missing or reordered phase fails the test. The
  // estimate travels with the first phase, before the job exists.
  EXPECT_EQ(phases(),
            (std::vector<json>{{{"phase", "submission_started"}, {"estimateUsd", 0.25}},
                               {{"phase", "provider_pending"},
                                {"providerOperation", job},
                                {"credentialRevision", revision},
                                {"providerScope", scope}},
                               {{"phase", "downloading"}, {"expiresAt", "2027-01-01T00:00:00Z"}}}));
  // The estimate went out as a phase; the result carries no cost of its own.
  ASSERT_EQ(posted("result").size(), 1u);
  EXPECT_EQ(posted("result")[0],
            R"({"status":"completed","output":)" + output_json(higgsfield.video()) +
                R"(,"providerCleanup":"retained","credentialRevision":")" + revision +
                R"(","providerScope":")" + scope + R"(","providerOperation":")" + job + R"("})");
  for (const auto& r : higgsfield.requests()) {
    const auto auth = r.headers.find("Authorization");
    // The API gets the key; the file host it names gets none.
    EXPECT_EQ(auth != r.headers.end() ? auth->second : "",
              r.target.starts_with("/files/video") ? std::string() : "Key " + key)
        << r.target;
  }
  expect_staged(higgsfield.video(), key);
}

}  // namespace
}  // namespace caldermoss::app_harness
