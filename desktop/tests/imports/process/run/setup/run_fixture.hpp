#pragma once

// What a granted run needs on disk: an owned import copy with its marker, a task worktree and a
// preview's tree where the application keeps them, a pinned runtime, and the grant naming them.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "../../grant/grant_fixture.hpp"
#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/process/grant/process_grant.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "test_support/test_support.hpp"

namespace run_fixture {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr int kPastTheTestMs = 600000;

// Prints how long the value it was given is, read through the provider's environment file, and
// ends once its input has: a provider that exits before its input ended is not a clean exit, and
// the end of input may reach the guard after a program that does not wait for it has gone.
inline const std::string kReadsKey =
    R"(. "$CLAUDE_ENV_FILE"; printf '{"t":"hi%s"}\n' "${#API_KEY}"; cat >/dev/null)";

inline Json identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {{"deviceId", std::to_string(st.st_dev)}, {"fileId", std::to_string(st.st_ino)}};
}

class Workspaces {
 public:
  explicit Workspaces(const fs::path& data) : data_(fs::weakly_canonical(data)) {
    fs::create_directories(data_);
    // The owned copy: a repository on its managed branch with the copy's marker in .git.
    caldermoss::git_fixture::make_repository(copy_, {{"README.md", "copy\n"}});
    caldermoss::test_support::write_file(copy_ / ".git" / "caldermoss-import-copy.json",
                                         R"({"copy":true})");
    // The task's worktree, on its own branch.
    caldermoss::git_fixture::make_repository(worktree(), {{"task.txt", "task\n"}});
    caldermoss::git_fixture::git(worktree(), {"checkout", "-q", "-b", "task-branch"});
    revision_ = head(worktree());
  }

  static std::string head(const fs::path& repository) {
    std::string revision = caldermoss::git_fixture::git(repository, {"rev-parse", "HEAD"});
    while (!revision.empty() && (revision.back() == '\n' || revision.back() == '\r'))
      revision.pop_back();
    return revision;
  }

  const fs::path& data() const { return data_; }
  // The owned copy the runs are granted from.
  const fs::path& copy() const { return copy_; }
  fs::path worktree() const {
    return data_ / "task-worktrees" / caldermoss::imports::grant_fixture::kProject /
           caldermoss::imports::grant_fixture::kWorktree;
  }

  // A task-provider grant for `program` with `args`, approving `keys`.
  Json grant(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& keys = {},
             const std::string& provider = "claude_code_cli") const {
    Json g = caldermoss::imports::grant_fixture::grant();
    auto& source = g["source"];
    source["workspace"] = {{"path", fs::canonical(copy_).string()},
                           {"identity", identity_of(copy_)}};
    source["gitDirectoryIdentity"] = identity_of(copy_ / ".git");
    source["managedBranch"] = "main";
    source["markerDigest"] = *caldermoss::digest::sha256_hex(std::string(R"({"copy":true})"));
    g["target"] = {{"kind", "task_provider"},
                   {"provider", provider},
                   {"taskId", caldermoss::imports::grant_fixture::kTask},
                   {"runId", "run-1"},
                   {"worktreeId", caldermoss::imports::grant_fixture::kWorktree},
                   {"branch", "task-branch"},
                   {"workspace",
                    {{"path", worktree().string()},
                     {"identity", identity_of(worktree())},
                     {"revision", revision_},
                     {"cwd", "."}}}};
    g["launch"] = {{"program", program},
                   {"args", args},
                   {"environment", {{"PATH", "/usr/bin:/bin"}}},
                   // Ten minutes, past the 300 s a test may run: the test ends what it starts,
                   // and a shorter limit is a step that a slow runner reaches before the test's.
                   {"timeoutMs", kPastTheTestMs},
                   {"outputMode", "json_lines"}};
    g["projectEnvironment"]["approvedKeys"] = keys;
    if (keys.empty())
      g["projectEnvironment"]["metadataRevision"] = nullptr;
    return g;
  }

  // A preview's working tree where the application keeps them, made on first use.
  fs::path preview_tree() const { return data_ / "project-previews" / "preview-one"; }
  fs::path checkout_directory() const { return data_ / "project-previews" / "preview-checkout"; }

  // A `preview` or `preview_qa` grant for `program` in the preview's tree, its launch carrying
  // `environment`.
  Json preview_grant(const std::string& kind, const std::string& program,
                     const std::vector<std::string>& args, const std::vector<std::string>& keys,
                     const std::map<std::string, std::string>& environment) const {
    if (!fs::exists(preview_tree()))
      caldermoss::git_fixture::make_repository(preview_tree(), {{"index.js", "preview\n"}});
    namespace fixture = caldermoss::imports::grant_fixture;
    Json g = grant(program, args, keys);
    Json target = {{"kind", kind}};
    if (kind == "preview_qa")
      target["attemptRef"] = fixture::kOperation;
    target["configurationDigest"] = std::string(64, 'f');
    target["previewId"] = fixture::kWorktree;
    target["sessionRef"] = fixture::kActivation;
    target["workspace"] = {{"path", preview_tree().string()},
                           {"identity", identity_of(preview_tree())},
                           {"revision", head(preview_tree())},
                           {"cwd", "."}};
    g["target"] = target;
    g["launch"]["environment"] = environment;
    g["launch"]["outputMode"] = "text";
    return g;
  }

  // A checkout of the owned copy's commit into the preview's empty directory.
  Json checkout_grant(const std::vector<std::string>& keys = {}) const {
    fs::create_directories(checkout_directory());
    namespace fixture = caldermoss::imports::grant_fixture;
    Json g = grant("/bin/true", {}, keys);
    g["target"] = {{"kind", "preview_checkout"},
                   {"planRef", nullptr},
                   {"previewId", fixture::kWorktree},
                   {"sessionRef", fixture::kActivation},
                   {"workspace",
                    {{"path", checkout_directory().string()},
                     {"identity", identity_of(checkout_directory())},
                     {"revision", head(copy_)},
                     {"cwd", "."}}}};
    g["launch"]["outputMode"] = "text";
    return g;
  }

  const caldermoss::git_fixture::RuntimeTree& runtime() const { return runtime_; }

  caldermoss::runtime::contracts::RuntimeLaunchMaterial material() const {
    caldermoss::runtime::contracts::RuntimeLaunchMaterial m;
    m.root = runtime_.root();
    m.git = runtime_.git();
    m.gh = runtime_.gh();
    m.node = runtime_.node();
    m.library_paths = {runtime_.library()};
    return m;
  }

 private:
  caldermoss::test_support::TempDir scratch_;
  fs::path data_;
  fs::path copy_ = fs::weakly_canonical(scratch_.path()) / "copy";
  std::string revision_;
  caldermoss::git_fixture::RuntimeTree runtime_;
};

inline caldermoss::imports::process_grant::ProcessGrant read_grant(const Json& g) {
  auto grant = caldermoss::imports::process_grant::ProcessGrant::from_json(
      caldermoss::json::parse(g.dump(), {.max_bytes = 8u << 20}).value());
  EXPECT_TRUE(grant) << grant.error().message << " at " << grant.error().path;
  return std::move(*grant);
}

}  // namespace run_fixture
