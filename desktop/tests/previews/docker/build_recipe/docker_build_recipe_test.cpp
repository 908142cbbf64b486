/*
 * Runs capture on real checkout and payload directories and checks the two files it leaves for a
 * service: the recipe under the given name, and the ignore rules under that name plus
 * ".dockerignore". The fixture creates both directories, and its helpers build a DockerBuild and
 * pass it on with freshly opened directories. A recipe name cannot be captured twice, so a test
 * that needs several successes picks a new name for each one.
 */
#include "previews/docker/build_recipe/docker_build_recipe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_build_recipe {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using file_access::identities_equal;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Written out here rather than taken from the module, so a changed list shows.
const std::string kExclusions =
    "\n**/.git\n**/.caldermoss-preview\n**/.env*\n**/.ssh\n**/.aws\n**/.codex\n**/.docker\n"
    "**/.npmrc\n**/.pypirc\n**/*.pem\n**/*.p12\n**/*.pfx\n**/*.key\n";

struct Recipe : ::testing::Test {
  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  TempDir temp;
  fs::path context_path = temp / "checkout";
  fs::path payload_path = temp / "payload";
  InspectionControl control = InspectionControl::create(std::stop_token{}, {}).value();

  void SetUp() override {
    fs::create_directories(context_path);
    fs::create_directories(payload_path);
  }
  SourceDirectory open(const fs::path& path) {
    return SourceDirectory::open_matching(path, identities_equal).value();
  }
  std::expected<void, SourceFault> run(const DockerBuild& build, std::string_view name) {
    return capture(build, open(context_path), open(payload_path), name, control);
  }
  // This helper and the next one set one of the two recipe sources and leave the other empty,
  // because a build with both or neither is refused.
  static DockerBuild file(std::string path) {
    return DockerBuild{".", std::move(path), std::nullopt, std::nullopt, std::nullopt};
  }
  static DockerBuild inline_text(std::string text) {
    return DockerBuild{".", std::nullopt, std::move(text), std::nullopt, std::nullopt};
  }
};

TEST_F(Recipe, CopiesTheDockerfileAndEndsTheRulesWithTheExclusions) {
  write_file(context_path / "Dockerfile", "FROM node:20\nCOPY . /app\n");
  ASSERT_TRUE(run(file("Dockerfile"), "web.Dockerfile").has_value());
  EXPECT_EQ(read_file(payload_path / "web.Dockerfile"), "FROM node:20\nCOPY . /app\n");
  // One leading line feed plus 134 characters of rules; the count also catches a slip in the copy
  // above.
  EXPECT_EQ(kExclusions.size(), 135u);
  EXPECT_EQ(read_file(payload_path / "web.Dockerfile.dockerignore"), kExclusions);
  // Masking with perms::all keeps the nine read, write and execute bits and drops the set-id and
  // sticky bits, so the copy must be exactly 0600.
  EXPECT_EQ(fs::status(payload_path / "web.Dockerfile").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second capture for the same service finds its files there and fails.
  EXPECT_EQ(run(file("Dockerfile"), "web.Dockerfile").error().kind(), Kind::UnsafePath);
}

TEST_F(Recipe, TheDockerfilesOwnIgnoreFileWinsOverTheContexts) {
  fs::create_directories(context_path / "docker");
  write_file(context_path / "docker" / "app.Dockerfile", "FROM a\n");
  write_file(context_path / ".dockerignore", "node_modules");
  write_file(context_path / "docker" / "app.Dockerfile.dockerignore", "dist\n");
  ASSERT_TRUE(run(file("docker/app.Dockerfile"), "one.Dockerfile").has_value());
  EXPECT_EQ(read_file(payload_path / "one.Dockerfile"), "FROM a\n");
  EXPECT_EQ(read_file(payload_path / "one.Dockerfile.dockerignore"), "dist\n" + kExclusions);

  // Without it the context's rules apply, and a last rule without a line feed keeps its line.
  fs::remove(context_path / "docker" / "app.Dockerfile.dockerignore");
  ASSERT_TRUE(run(file("docker/app.Dockerfile"), "two.Dockerfile").has_value());
  EXPECT_EQ(read_file(payload_path / "two.Dockerfile.dockerignore"), "node_modules" + kExclusions);

  // An inline recipe takes only the context's rules.
  ASSERT_TRUE(run(inline_text("FROM b\n"), "three.Dockerfile").has_value());
  EXPECT_EQ(read_file(payload_path / "three.Dockerfile"), "FROM b\n");
  EXPECT_EQ(read_file(payload_path / "three.Dockerfile.dockerignore"),
            "node_modules" + kExclusions);
}

TEST_F(Recipe, RefusesRecipesOutsideTheirLimits) {
  struct Case {
    std::string name;
    DockerBuild build;
    bool captured;
    // In a refused case an empty fault leaves the kind unchecked, as for the link and the missing
    // paths.
    std::optional<Kind> fault = std::nullopt;
  };
  // 262144 is 256 * 1024, the largest file accepted. One more byte gives LimitExceeded, while an
  // inline text over its own limit gives PolicyUnavailable.
  write_file(context_path / "Big", std::string(262144, 'x'));
  write_file(context_path / "Bigger", std::string(262145, 'x'));
  fs::create_symlink(context_path / "Big", context_path / "Link");
  auto both = file("Big");
  both.dockerfileInline = "FROM x";
  // In the zero byte case the explicit length 6 keeps the zero byte and the x after it; a string
  // built from the bare literal would end at "FROM".
  const std::vector<Case> cases = {
      {"inline of 65536", inline_text(std::string(65536, 'i')), true},
      {"inline of 65537", inline_text(std::string(65537, 'i')), false, Kind::PolicyUnavailable},
      {"inline with a zero byte", inline_text(std::string("FROM\0x", 6)), false,
       Kind::PolicyUnavailable},
      {"inline empty", inline_text(""), false, Kind::PolicyUnavailable},
      {"both sources", both, false, Kind::PolicyUnavailable},
      {"neither source", DockerBuild{".", {}, {}, {}, {}}, false, Kind::PolicyUnavailable},
      {"dockerfile of 256 KiB", file("Big"), true},
      {"dockerfile one byte over", file("Bigger"), false, Kind::LimitExceeded},
      {"dockerfile through a link", file("Link"), false},
      {"dockerfile missing", file("Missing"), false},
      {"directory missing", file("nowhere/Dockerfile"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "s" + std::to_string(n++) + ".Dockerfile";
    auto captured = run(c.build, name);
    ASSERT_EQ(captured.has_value(), c.captured) << c.name;
    if (c.fault) {
      EXPECT_EQ(captured.error().kind(), *c.fault) << c.name;
    }
    // A refused capture must also leave no recipe file under its name.
    EXPECT_EQ(fs::exists(payload_path / name), c.captured) << c.name;
  }
  // Cases are numbered from 0, so s6 is the seventh, the 262144-byte file, which must arrive
  // whole.
  EXPECT_EQ(read_file(payload_path / "s6.Dockerfile").size(), 262144u);
}

}  // namespace
}  // namespace caldermoss::previews::docker_build_recipe
