/*
 * Checks how a preview configuration becomes a Compose document and the two JSON files written
 * from it. render captures the build recipe into the payload directory and returns the document,
 * and write_document stores it as build.json. add_image_volumes and apply_healthchecks then change
 * the same document in place before it is stored again as compose.json, so build.json has to be
 * written first to hold the earlier state. The fixture offers one two-service configuration that
 * tests copy and alter, and the payload directory keeps what earlier calls in a test wrote.
 */
#include "previews/docker/compose/docker_compose.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "previews/docker/image_metadata/docker_image_metadata.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_compose {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using file_access::identities_equal;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Becomes part of the project name, the built image's name and the owner label in the rendered
// document.
constexpr std::string_view kOwner = "6f1c2b1e3a4d4c5e8f60718293a4b5c6";

// Two services: one built from the project with every kind of environment value, one image.
constexpr std::string_view kConfiguration = R"({
  "services": [
    {"name": "web", "image": null,
     "build": {"context": "app", "dockerfile": "docker/web.Dockerfile", "target": "prod",
               "args": {"TAG": "v$1", "NODE_ENV": "production"}},
     "platform": "linux/amd64", "command": ["npm", "run", "$SCRIPT"],
     "environment": {"TOKEN": {"kind": "secret", "key": "API_TOKEN"},
                     "CACHE_URL": {"kind": "service", "service": "cache", "scheme": "redis",
                                   "port": 6379, "path": "/0"},
                     "MODE": {"kind": "value", "value": "a$b"}},
     "dependsOn": ["cache", "cache"], "healthCommand": ["curl", "-f", "http://localhost:3000/"],
     "temporaryDirectories": ["/tmp", "/run", "/tmp"]},
    {"name": "cache", "image": "redis:7", "build": null, "entrypoint": [], "command": [],
     "environment": {}, "dependsOn": [], "healthCommand": [], "temporaryDirectories": []}
  ],
  "endpoint": {"service": "web", "port": 3000}
})";

struct Compose : ::testing::Test {
  TempDir temp;
  fs::path checkout_path = temp / "checkout";
  fs::path payload_path = temp / "payload";
  DockerPreview configuration = DockerPreview::read(kConfiguration).value();
  // Must follow configuration, which it is computed from. run passes this digest even for an
  // altered copy, so the configuration label matches only when the fixture is rendered unchanged.
  std::string digest = docker_types::configuration_digest(configuration).value();
  InspectionControl control = InspectionControl::create(std::stop_token{}, {}).value();

  void SetUp() override {
    fs::create_directories(checkout_path / "app" / "docker");
    fs::create_directories(payload_path);
    // The recipe path is relative to the build context, so "docker/web.Dockerfile" in context
    // "app" lies here.
    write_file(checkout_path / "app" / "docker" / "web.Dockerfile", "FROM node:20\n");
  }
  SourceDirectory open(const fs::path& path) {
    return SourceDirectory::open_matching(path, identities_equal).value();
  }
  std::expected<json::Value, SourceFault> run(const DockerPreview& preview) {
    const auto checkout = open(checkout_path);
    const auto payload = open(payload_path);
    return render(preview, checkout, payload, kOwner, digest, 41000, control);
  }
};

TEST_F(Compose, RendersTheLockedDownProjectByteForByte) {
  auto document = run(configuration);
  ASSERT_TRUE(document.has_value()) << document.error().user_text();
  ASSERT_TRUE(write_document(open(payload_path), kBuildFile, *document).has_value());

  // The same pair of labels is expected in four places: the network, both services and the web
  // build.
  const std::string labels =
      R"({"com.caldermoss.preview.configuration":")" + digest +
      R"(","com.caldermoss.preview.owner":"6f1c2b1e3a4d4c5e8f60718293a4b5c6"})";
  const std::string hardening =
      R"("cap_add":["CHOWN","DAC_OVERRIDE","FOWNER","SETUID","SETGID","NET_BIND_SERVICE"],)"
      R"("cap_drop":["ALL"],)";
  const std::string expected =
      R"({"name":"cm-6f1c2b1e3a4d4c5e8f60718293a4b5c6","networks":{"default":{"labels":)" + labels +
      R"(}},"services":{"cache":{)" + hardening +
      R"("depends_on":{},"entrypoint":[],"environment":{},"image":"redis:7","init":true,"labels":)" +
      labels +
      R"(,"mem_limit":"2g","pids_limit":256,"restart":"no","security_opt":["no-new-privileges:true"],)"
      R"("tmpfs":[]},"web":{"build":{"args":{"NODE_ENV":"production","TAG":"v$$1"},"context":")" +
      (checkout_path / "app").string() + R"(","dockerfile":")" +
      (payload_path / "web.Dockerfile").string() + R"(","labels":)" + labels +
      R"(,"target":"prod"},)" + hardening +
      R"("command":["npm","run","$$SCRIPT"],"depends_on":{"cache":{"condition":"service_started"}},)"
      R"("environment":{"CACHE_URL":"redis://cache:6379/0","MODE":"a$$b","TOKEN":)"
      R"("${CALDERMOSS_VALUE_f01bd2bec244960584f67d8da539c8fa1e35ef480b57e249e457bbc68e44e236)"
      R"(:?Required project value is missing}"},"healthcheck":{"interval":"2s","retries":30,)"
      R"("test":["CMD","curl","-f","http://localhost:3000/"],"timeout":"3s"},)"
      R"("image":"caldermoss-preview-6f1c2b1e3a4d4c5e8f60718293a4b5c6-web","init":true,"labels":)" +
      labels +
      R"(,"mem_limit":"2g","pids_limit":256,"platform":"linux/amd64","ports":["127.0.0.1:41000:3000"],)"
      R"("restart":"no","security_opt":["no-new-privileges:true"],"tmpfs":["/run","/tmp"]}}})";
  EXPECT_EQ(read_file(payload_path / "build.json"), expected);
  EXPECT_EQ(read_file(payload_path / "web.Dockerfile"), "FROM node:20\n");
  EXPECT_TRUE(fs::exists(payload_path / "web.Dockerfile.dockerignore"));

  // A dependency on a service with its own health command waits for it to be healthy.
  auto healthy = configuration;
  healthy.services[1].healthCommand = {"redis-cli", "ping"};
  // The first run left web.Dockerfile here, and a capture does not overwrite an existing recipe,
  // so the directory is emptied before rendering again.
  fs::remove_all(payload_path);
  fs::create_directories(payload_path);
  auto again = run(healthy);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["services"]["web"]["depends_on"]["cache"]["condition"], "service_healthy");
}

TEST_F(Compose, NoSecretValueOrKeyNameReachesTheFiles) {
  // The secret's value only ever travels in the environment of `compose up`; the files name it
  // by its variable alone.
  auto document = run(configuration);
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(write_document(open(payload_path), kBuildFile, *document).has_value());
  ASSERT_TRUE(add_image_volumes(*document, {{"cache", {"/data"}}}).has_value());
  ASSERT_TRUE(docker_image_metadata::apply_healthchecks(*document, {"cache"}).has_value());
  ASSERT_TRUE(write_document(open(payload_path), kComposeFile, *document).has_value());
  for (const auto* name : {"build.json", "compose.json"}) {
    const auto text = read_file(payload_path / name);
    EXPECT_EQ(text.find("API_TOKEN"), std::string::npos) << name;
    // Shows that the secret is still referenced, so the check above cannot pass merely because the
    // environment was dropped.
    EXPECT_NE(text.find("${CALDERMOSS_VALUE_"), std::string::npos) << name;
  }
  // Written once: a second build.json is refused.
  EXPECT_FALSE(write_document(open(payload_path), kBuildFile, *document).has_value());

  // The two files differ only where the images spoke: tmpfs and depends_on conditions.
  auto build = nlohmann::json::parse(read_file(payload_path / "build.json"));
  auto compose = nlohmann::json::parse(read_file(payload_path / "compose.json"));
  EXPECT_EQ(compose["services"]["cache"]["tmpfs"], nlohmann::json::array({"/data"}));
  EXPECT_EQ(compose["services"]["web"]["depends_on"]["cache"]["condition"], "service_healthy");
  // Putting build.json's values back in the two places that may differ makes the final equality
  // cover all the remaining members.
  compose["services"]["cache"]["tmpfs"] = build["services"]["cache"]["tmpfs"];
  compose["services"]["web"]["depends_on"] = build["services"]["web"]["depends_on"];
  EXPECT_EQ(compose, build);
}

TEST_F(Compose, ImageVolumesBecomeTemporaryFileSystems) {
  auto document = run(configuration).value();
  ASSERT_TRUE(add_image_volumes(document, {{"web", {"/var/lib/app", "/run"}}}).has_value());
  // web already had "/run" and "/tmp"; the merged list is sorted and holds the repeated "/run"
  // once.
  EXPECT_EQ(document["services"]["web"]["tmpfs"].dump(), R"(["/run","/tmp","/var/lib/app"])");

  EXPECT_EQ(add_image_volumes(document, {{"web", {"/var/lib/x:y"}}}).error().kind(),
            Kind::PolicyUnavailable);
  // An unknown service gives a different kind from a refused path.
  EXPECT_EQ(add_image_volumes(document, {{"db", {"/data"}}}).error().kind(),
            Kind::EvidenceIncomplete);
  // Services before the failing one keep their change.
  EXPECT_EQ(
      add_image_volumes(document, {{"cache", {"/data"}}, {"web", {"/a/../b"}}}).error().kind(),
      Kind::PolicyUnavailable);
  EXPECT_EQ(document["services"]["cache"]["tmpfs"].dump(), R"(["/data"])");
}

TEST_F(Compose, RenderStopsAtTheFirstFault) {
  // A build context that is a link, one that is missing, and a temporary directory that the
  // validation would have refused.
  fs::create_symlink(checkout_path / "app", checkout_path / "linked");
  auto linked = configuration;
  linked.services[0].build->context = "linked";
  EXPECT_FALSE(run(linked).has_value());
  auto missing = configuration;
  missing.services[0].build->context = "gone";
  EXPECT_FALSE(run(missing).has_value());
  auto colon = configuration;
  colon.services[1].temporaryDirectories = {"/a:b"};
  // Had a run above left a web.Dockerfile, this one would stop with UnsafePath at web,
  // services[0], before reaching the bad directory of cache, services[1].
  EXPECT_EQ(run(colon).error().kind(), Kind::PolicyUnavailable);
  // The recipe of the service before the fault stays.
  EXPECT_TRUE(fs::exists(payload_path / "web.Dockerfile"));
}

TEST(ComposeVolume, SafeVolumePaths) {
  // The length limit includes the leading slash: 1 + 499 = 500 characters pass and 501 do not. A
  // colon would begin mount options in a tmpfs entry, and "$" would begin a Compose variable. The
  // explicit length 4 keeps the zero byte inside its string, which would otherwise end at "/a" and
  // be accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tmp", true},
      {"/var/lib/x", true},
      {"/", false},
      {"/a/", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a:b", false},
      {"/$x", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"tmp", false},
      {"/" + std::string(499, 'v'), true},
      {"/" + std::string(500, 'v'), false},
  };
  for (const auto& [path, safe] : cases)
    EXPECT_EQ(safe_volume(path), safe) << path.substr(0, 20);
}

}  // namespace
}  // namespace caldermoss::previews::docker_compose
