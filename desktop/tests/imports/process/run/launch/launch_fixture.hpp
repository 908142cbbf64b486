/*
 * Builds, in temporary directories, what a test needs to start guard children: a captured runtime,
 * an owning guard directory and a VerificationProcesses over both. The constructor does this in
 * one pass and throws when the guard can't be created, so a test never holds a half-built fixture.
 * Tests take a launch from launch(), aimed at the fixture's work tree, and hand it to processes().
 * revoke() reaches those processes through the stop token they were built with.
 */
#pragma once

// A process guard with a real pinned runtime, and launches for guard children of the real `app`.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "imports/process/run/launch/process_launch.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "test_support/test_support.hpp"

namespace launch_fixture {

namespace fs = std::filesystem;
namespace pi = caldermoss::imports;

// The refs and numbers set here all differ from each other, so two fields mixed up on the way show
// in a comparison.
inline pi::source_guard::GuardBinding binding(
    const std::string& marker = "6f1c2d3e-4b5a-4c6d-8e7f-000000000001") {
  pi::source_guard::GuardBinding b;
  b.jobRef = "0b1c2d3e-4b5a-4c6d-9e7f-000000000002";
  b.importRef = "1b1c2d3e-4b5a-4c6d-8e7f-000000000003";
  b.sourceRevision = 1;
  b.attemptId = "2b1c2d3e-4b5a-4c6d-8e7f-000000000004";
  b.effectOperationId = "3b1c2d3e-4b5a-4c6d-8e7f-000000000005";
  b.effectRevision = 2;
  b.nativeGeneration = "4b1c2d3e-4b5a-4c6d-8e7f-000000000006";
  b.sidecarGeneration = "5b1c2d3e-4b5a-4c6d-8e7f-000000000007";
  b.fence = 3;
  b.processGrant.nonce = caldermoss::test_support::process_nonce();
  b.processGrant.markerRef = marker;
  return b;
}

class Processes {
 public:
  Processes() {
    fs::create_directories(work_);
    auto captured = pi::source_import_runtime::NativeImportRuntime::capture_paths(
        tree_.root(), tree_.git(), tree_.gh(), {tree_.library()});
    runtime_ = *pi::source_guard::NativeImportRuntime::read(captured.value().write().value());
    auto owner =
        pi::source_guard::GuardDirectory::create(root_.path() / "processes", binding(), runtime_);
    if (!owner)
      throw std::runtime_error("guard not created");
    processes_.emplace(std::move(*owner), runtime_, revoke_.get_token());
    // A test may put another path here, as long as it does so before the start that should use it.
    processes_->executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
  }

  pi::process_launch::VerificationProcesses& processes() { return *processes_; }
  // Revokes the job the processes belong to.
  void revoke() { revoke_.request_stop(); }
  // Canonical, so that it equals what `pwd` prints in a child even when the temporary path goes
  // through a symlink.
  fs::path work() const { return fs::canonical(work_); }
  const fs::path& root() const { return root_.path(); }

  // A task launch of `program` in the work tree with PATH as its only plain variable.
  caldermoss::guard_stream_types::StreamLaunch launch(
      std::string program, std::vector<std::string> args,
      std::map<std::string, std::string> project = {}) {
    caldermoss::guard_stream_types::StreamLaunch l;
    l.program = std::move(program);
    l.args = std::move(args);
    l.intent.launchRef = caldermoss::source_fault::new_ref().value();
    // Taken from the fields of l, because the parameters have been moved from by now.
    l.intent.commandDigest = caldermoss::guard_stream_types::command_digest(l.program, l.args);
    l.intent.target.kind = caldermoss::guard_stream_types::StreamTargetKind::task;
    l.intent.target.root = work().string();
    struct stat st {};
    ::stat(work().c_str(), &st);
    // Device and inode are read from the directory named in root, so that path and identity
    // describe the same tree.
    l.intent.target.device = st.st_dev;
    l.intent.target.inode = st.st_ino;
    l.intent.timeoutMs = 30000;
    l.environment.emplace("PATH", caldermoss::secret::SecretString::copy_of("/usr/bin:/bin"));
    for (const auto& [name, value] : project)
      l.projectEnvironment.emplace(name, caldermoss::secret::SecretString::copy_of(value));
    return l;
  }

 private:
  caldermoss::test_support::TempDir root_;
  caldermoss::test_support::TempDir work_dir_;
  // Built from work_dir_, so it must stay declared after it.
  fs::path work_ = work_dir_.path() / "tree";
  caldermoss::git_fixture::RuntimeTree tree_;
  pi::source_guard::NativeImportRuntime runtime_;
  std::stop_source revoke_;
  // Declared last and so destroyed first, while the directories and the stop source it was built
  // with still exist.
  std::optional<pi::process_launch::VerificationProcesses> processes_;
};

}  // namespace launch_fixture
