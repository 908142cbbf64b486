// Daemon selection, the prepared command line and its checks, against the fake client.

#include "previews/docker/platform/docker_platform.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fake_docker/fake_docker.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_platform {
namespace {

namespace fs = std::filesystem;
using fake_docker::FakeDocker;
using source_fault::InspectionLimits;
using test_support::TempDir;
using Kind = SourceFault::Kind;
using Env = std::vector<std::pair<std::string, std::string>>;

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()))
      old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

InspectionControl control(std::chrono::seconds deadline = std::chrono::seconds(60)) {
  return *InspectionControl::create(
      std::stop_token{}, InspectionLimits::with_times(deadline, std::chrono::seconds(2)));
}

SourceDirectory directory(const fs::path& path) {
  fs::create_directories(path);
  fs::permissions(path, fs::perms::owner_all);
  return *SourceDirectory::open_matching(path, file_access::identities_equal);
}

// A test with its own daemon, found as the application finds it.
struct Daemon {
  TempDir temp;
  FakeDocker docker{temp / "docker", "daemon-1"};
  ScopedEnv client{std::string(kExecutableOverrideVariable), docker.executable().string()};
  ScopedEnv host{"DOCKER_HOST", docker.host()};
  GitProcess slot;

  std::expected<DockerDaemon, SourceFault> select() {
    auto c = control();
    return DockerDaemon::selected(slot, c);
  }
};

TEST(DockerPlatform, DaemonAnswersAreReadStrictly) {
  EXPECT_EQ(linux_daemon("abc linux"), "abc");
  EXPECT_EQ(linux_daemon(std::string(200, 'i') + " linux"), std::string(200, 'i'));
  for (const std::string& answer :
       std::vector<std::string>{"abc windows", "abc  linux", "abc", "abc linux extra", " linux",
                                "abc\tx linux", std::string(201, 'i') + " linux",
                                "ab\xc2\xa0"
                                "c linux",
                                "abc Linux"}) {
    EXPECT_EQ(linux_daemon(answer), std::unexpected(SourceFault(Kind::DependencyUnavailable)))
        << answer;
  }
}

TEST(DockerPlatform, ClientIsLookedForInTheUsualPlacesAndTakenByItsTarget) {
  auto names = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
      out.push_back(p.string());
    return out;
  };
  const std::vector<std::string> fixed = {"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                          "/usr/bin/docker",
                                          "/Applications/Docker.app/Contents/Resources/bin/docker"};
  EXPECT_EQ(names(executable_candidates(nullptr)), fixed);
  EXPECT_EQ(names(executable_candidates("relative/home")), fixed);
  EXPECT_EQ(names(executable_candidates("/h")),
            (std::vector<std::string>{"/usr/local/bin/docker", "/opt/homebrew/bin/docker",
                                      "/usr/bin/docker", "/h/.docker/bin/docker",
                                      "/Applications/Docker.app/Contents/Resources/bin/docker",
                                      "/h/Applications/Docker.app/Contents/Resources/bin/docker"}));

  TempDir temp;
  test_support::write_file(temp / "plain", "");
  fs::permissions(temp / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(temp / "dir");
  test_support::write_file(temp / "real", "#!/bin/sh\n");
  fs::permissions(temp / "real", fs::perms::owner_all);
  fs::create_symlink(temp / "real", temp / "link");
  const auto canonical = fs::canonical(temp / "real");
  EXPECT_EQ(first_executable({temp / "missing", temp / "plain", temp / "dir", temp / "link"}),
            canonical);
  EXPECT_EQ(first_executable({temp / "plain", temp / "dir"}),
            std::unexpected(SourceFault(Kind::DependencyUnavailable)));
}

TEST(DockerPlatform, SelectionUsesASocketHostAndHandsTheClientOnlyItsOwnVariables) {
  Daemon d;
  ScopedEnv token("SOME_TOKEN", "not-for-docker");
  ScopedEnv context("DOCKER_CONTEXT", "default");
  auto daemon = d.select();
  ASSERT_TRUE(daemon) << caldermoss::source_fault::json_name(daemon.error().kind());
  EXPECT_EQ(daemon->executable, fs::canonical(d.docker.executable()));
  EXPECT_EQ(daemon->executable_identity, *FileIdentity::at(daemon->executable));
  EXPECT_EQ(daemon->host, d.docker.host());
  EXPECT_EQ(daemon->daemon_id, "daemon-1");

  // DOCKER_HOST names the host: no context is inspected, and the variable is not passed on.
  auto calls = d.docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--host", d.docker.host(), "info", "--format",
                                                     "{{.ID}} {{.OSType}}"}));
  EXPECT_EQ(calls[0].cwd, "/");
  for (const auto& [name, value] : calls[0].env) {
    EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "DOCKER_CONTEXT" ||
                name == "DOCKER_CONFIG")
        << name;
  }
  EXPECT_TRUE(calls[0].has_env("DOCKER_CONTEXT"));
}

TEST(DockerPlatform, WithoutDockerHostTheContextNamesTheHost) {
  Daemon d;
  ScopedEnv host("DOCKER_HOST", std::nullopt);
  // The fake prints the context's host followed by a line feed.
  auto daemon = d.select();
  ASSERT_TRUE(daemon) << caldermoss::source_fault::json_name(daemon.error().kind());
  EXPECT_EQ(daemon->host, d.docker.host());
  auto inspected = d.docker.calls({"context"});
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_EQ(inspected[0].args, (std::vector<std::string>{"context", "inspect", "--format",
                                                         "{{.Endpoints.docker.Host}}"}));
}

TEST(DockerPlatform, SelectionRefusesOtherEndpointsAndDaemons) {
  struct Case {
    const char* name;
    std::function<void(Daemon&)> arrange;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"tcp host", [](Daemon&) { ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2375", 1); },
       Kind::PolicyUnavailable},
      {"context with a line feed inside",
       [](Daemon& d) {
         ::unsetenv("DOCKER_HOST");
         d.docker.script({{{"command", "context inspect"}, {"stdout", "unix:///a\nunix:///b\n"}}});
       },
       Kind::PolicyUnavailable},
      {"windows daemon", [](Daemon& d) { d.docker.set_daemon("daemon-1", "windows"); },
       Kind::DependencyUnavailable},
      {"daemon not running", [](Daemon& d) { d.docker.set_running(false); },
       Kind::DependencyUnavailable},
      {"no client",
       [](Daemon& d) {
         ::setenv(kExecutableOverrideVariable.data(), (d.temp / "none").c_str(), 1);
       },
       Kind::DependencyUnavailable},
  };
  for (const auto& c : cases) {
    Daemon d;
    c.arrange(d);
    EXPECT_EQ(d.select(), std::unexpected(SourceFault(c.expected))) << c.name;
  }
}

TEST(DockerPlatform, CaptureWritesTheClientConfigurationAndBuildsIsolatedCommands) {
  Daemon d;
  auto selected = d.select();
  ASSERT_TRUE(selected) << "the stand-in Docker was not selected";
  auto daemon = *selected;
  auto home = directory(d.temp / "home");
  auto cli = DockerCli::capture(home, daemon);
  ASSERT_TRUE(cli) << caldermoss::source_fault::json_name(cli.error().kind());
  EXPECT_EQ(cli->environment(), (Env{{"HOME", home.path().string()},
                                     {"PATH", "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"},
                                     {"DOCKER_CONFIG", (home.path() / "docker-config").string()}}));
  auto config =
      nlohmann::json::parse(test_support::read_file(home.path() / "docker-config" / "config.json"));
  EXPECT_TRUE(config.contains("cliPluginsExtraDirs"));
  EXPECT_EQ(config.size(), 1u);

  auto c = control();
  const auto owner = std::string(32, 'a');
  const auto file = home.path() / "compose.json";
  ASSERT_TRUE(text(d.slot, cli->compose(owner, file, {"ls"}), c));
  ASSERT_TRUE(
      text(d.slot, cli->compose(owner, file, {"ls", "--all", "--format", "json", "-q"}), c));
  auto composed = d.docker.calls({"compose"});
  ASSERT_EQ(composed.size(), 2u);
  EXPECT_EQ(composed[0].args, (std::vector<std::string>{
                                  "--host", d.docker.host(), "compose", "--ansi", "never",
                                  "--project-name", "cm-" + owner, "--file", file.string(), "ls"}));
  EXPECT_EQ(composed[1].command().size(), 12u);
  Env sorted = cli->environment();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(composed[0].env, sorted);
  EXPECT_EQ(composed[0].cwd, home.path().string());

  // A home that already holds a client configuration is not reused.
  EXPECT_EQ(DockerCli::capture(home, daemon).error().kind(), Kind::UnsafePath);
}

TEST(DockerPlatform, OnlyComposeUpCarriesProjectValuesAndOnlyUnderTheirHashedNames) {
  Daemon d;
  auto selected = d.select();
  ASSERT_TRUE(selected) << "the stand-in Docker was not selected";
  auto daemon = *selected;
  auto home = directory(d.temp / "home");
  auto cli = *DockerCli::capture(home, daemon);
  d.docker.script({{{"command", "compose up"}, {"stdout", "up\n"}}});
  ProjectValues values;
  values.emplace("API_TOKEN", secret::SecretString::copy_of("s3cret"));
  values.emplace("HOME", secret::SecretString::copy_of("/elsewhere"));
  const std::string token = *docker_types::secret_name("API_TOKEN");

  auto up = cli.compose_up("o", home.path() / "compose.json", {"--no-build"}, values);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->env_value(token), std::nullopt);  // kept secret
  EXPECT_EQ(up->args()[8], home.path() / "compose.json");
  EXPECT_EQ(up->args()[9], "up");
  auto c = control();
  ASSERT_EQ(text(d.slot, std::move(*up), c), "up");
  ASSERT_TRUE(text(d.slot, cli.command({"version"}), c));

  auto calls = d.docker.calls();
  ASSERT_EQ(calls.size(), 3u);  // the selection's info, up, version
  Env expected = cli.environment();
  expected.emplace_back(*docker_types::secret_name("HOME"), "/elsewhere");
  expected.emplace_back(token, "s3cret");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls[1].env, expected);
  Env plain = cli.environment();
  std::sort(plain.begin(), plain.end());
  EXPECT_EQ(calls[2].env, plain);
  for (const auto& call : calls) {
    for (const auto& arg : call.args) {
      EXPECT_EQ(arg.find("API_TOKEN"), std::string::npos);
      EXPECT_EQ(arg.find("s3cret"), std::string::npos);
    }
  }
}

TEST(DockerPlatform, CaptureAndTheDaemonCheckNoticeChanges) {
  Daemon d;
  auto selected = d.select();
  ASSERT_TRUE(selected) << "the stand-in Docker was not selected";
  auto daemon = *selected;
  {
    auto home = directory(d.temp / "h1");
    auto cli = *DockerCli::capture(home, daemon);
    auto c = control();
    EXPECT_TRUE(cli.assert_daemon(d.slot, c));
    d.docker.set_daemon("daemon-2");
    EXPECT_EQ(cli.assert_daemon(d.slot, c).error().kind(), Kind::EvidenceIncomplete);
  }
  auto bad_host = daemon;
  bad_host.host = "tcp://127.0.0.1:2375";
  auto h2 = directory(d.temp / "h2");
  EXPECT_EQ(DockerCli::capture(h2, bad_host).error().kind(), Kind::SourceChanged);
  d.docker.replace_executable();
  auto h3 = directory(d.temp / "h3");
  EXPECT_EQ(DockerCli::capture(h3, daemon).error().kind(), Kind::SourceChanged);
}

TEST(DockerPlatform, CapturedTextIsBounded) {
  Daemon d;
  auto selected = d.select();
  ASSERT_TRUE(selected) << "the stand-in Docker was not selected";
  auto daemon = *selected;
  auto home = directory(d.temp / "home");
  auto cli = *DockerCli::capture(home, daemon);
  d.docker.script({{{"command", "version"}, {"stdoutHex", "fffe0a"}},
                   {{"command", "network ls"}, {"stderr", "no\n"}, {"exitCode", 1}}});
  auto c = control();
  EXPECT_EQ(text(d.slot, cli.command({"version"}), c).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(text(d.slot, cli.command({"network", "ls"}), c).error().kind(),
            Kind::DependencyUnavailable);
  // A control that ends before the command's own time limit does not start it.
  auto short_control = control(std::chrono::seconds(5));
  EXPECT_EQ(text(d.slot, cli.command({"info"}), short_control).error().kind(), Kind::LimitExceeded);
  EXPECT_EQ(d.docker.calls({"info"}).size(), 1u);  // the selection's own
}

TEST(DockerPlatform, DaemonRecordRoundTripsAndIsReadStrictly) {
  Daemon d;
  auto selected = d.select();
  ASSERT_TRUE(selected) << "the stand-in Docker was not selected";
  auto daemon = *selected;
  auto text_form = daemon.write();
  ASSERT_TRUE(text_form);
  auto value = nlohmann::ordered_json::parse(*text_form);
  std::vector<std::string> members;
  for (const auto& [key, ignored] : value.items())
    members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"executable", "executableIdentity", "host", "daemonId"}));
  EXPECT_EQ(DockerDaemon::read(*text_form), daemon);

  auto with = [&](const std::string& member, nlohmann::ordered_json v) {
    auto copy = value;
    if (v.is_discarded())
      copy.erase(member);
    else
      copy[member] = v;
    return DockerDaemon::read(copy.dump());
  };
  EXPECT_FALSE(with("extra", 1));
  EXPECT_FALSE(
      with("daemonId", nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)));
  EXPECT_FALSE(with("host", "tcp://h:1"));
  EXPECT_FALSE(with("executable", "docker"));
  EXPECT_FALSE(with("daemonId", "a b"));
  EXPECT_FALSE(
      DockerDaemon::read(text_form->substr(0, text_form->size() - 1) + ",\"host\":\"unix:///x\"}"));
}

}  // namespace
}  // namespace caldermoss::previews::docker_platform
