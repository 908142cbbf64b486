#pragma once

// Git for the import's tests: a managed runtime tree whose Git is a thin wrapper around this
// machine's git (recording every call and the environment it was given), a fake gh that answers
// what the test scripts, and real repositories made with this machine's git.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::git_fixture {

// One call of a runtime program as its wrapper recorded it.
struct RecordedCall {
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
};

class RuntimeTree {
 public:
  // Given as a Git argument, it makes the runtime's Git sleep instead of running.
  static constexpr std::string_view kHangArgument = "caldermoss-fixture-hang";

  // `ca_file`: the PEM bundle placed as the runtime's certificate bundle; by default one that
  // only has the shape of a certificate.
  explicit RuntimeTree(const std::filesystem::path& ca_file = {});
  RuntimeTree(const RuntimeTree&) = delete;
  RuntimeTree& operator=(const RuntimeTree&) = delete;

  // The version root, canonical.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path git() const { return root_ / "source-control/bin/git"; }
  std::filesystem::path gh() const { return root_ / "tools/bin/gh"; }
  std::filesystem::path library() const { return root_ / "lib"; }
  std::filesystem::path ca() const { return root_ / "native-artifact-media/ssl/cacert.pem"; }
  // A Node that records its call and exits 0: enough for a command that only has to start.
  std::filesystem::path node() const { return root_ / "slides-node/bin/node"; }

  // What the fake gh prints on stdout and the status it ends with (by default: nothing, 1).
  void gh_answers(int status, const std::string& stdout_text) const;

  std::vector<RecordedCall> git_calls() const;
  std::vector<RecordedCall> gh_calls() const;
  std::vector<RecordedCall> node_calls() const;

 private:
  test_support::TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path logs_;
};

// This machine's git in `dir` with a clean environment and a fixed author; its stdout. Throws
// when it fails.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A new repository at `dir` (created) on branch main; with files, one commit holding them.
void make_repository(const std::filesystem::path& dir,
                     const std::map<std::string, std::string>& files = {});
// Writes the files and commits them all.
void commit_files(const std::filesystem::path& dir, const std::map<std::string, std::string>& files,
                  const std::string& message = "change");

}  // namespace caldermoss::git_fixture
