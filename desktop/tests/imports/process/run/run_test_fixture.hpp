/*
 * Builds the context that a granted run starts with and collects what the run hands back for
 * keeping. context() reads the grant, claims its place below root() and fills in the fixture's
 * paths, connection and callbacks; a retained process then lands in retained_, where the derived
 * tests pick it up. A stop requested on revoke_ reaches each context made here, since they share
 * its state.
 */
#pragma once

// A granted run against the development agent service: the job reserved on disk, its workspaces,
// a pinned runtime, the approved value, and what the run retained.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../jobs/process_fixture.hpp"
#include "imports/process/run/process_run.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "setup/run_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_run {

namespace fs = std::filesystem;
using process_fixture::Json;

inline constexpr const char* kAppend = "/project-imports/process/native/append";
inline constexpr const char* kPoll = "/project-imports/process/native/poll";

using run_fixture::kReadsKey;

inline Json batch(Json inputs, bool current = true) {
  return Json{{"ok", true}, {"result", {{"current", current}, {"inputs", std::move(inputs)}}}};
}
inline Json end_input(std::uint64_t sequence) {
  return Json{{"kind", "end"}, {"sequence", sequence}};
}

class RunFixture : public process_fixture::ProcessFixture {
 protected:
  fs::path root() const { return work_.data() / "project-imports-native" / "processes"; }

  // The job reserved on disk as its worker leaves it before the run.
  RunContext context(const run_fixture::Json& grant_json) {
    RunContext c;
    c.grant = run_fixture::read_grant(grant_json);
    // Only the parent is made here; root() itself is left to prepare().
    fs::create_directories(root().parent_path());
    EXPECT_TRUE(source_guard::claims::prepare(root(), c.grant.common.jobRef,
                                              c.grant.common.nativeGeneration));
    c.material = work_.material();
    c.connection = connection();
    c.processes_root = root();
    c.data_directory = work_.data();
    c.stop_requested = revoke_.get_token();
    // The callback holds the fixture by pointer, so a context must not be used after its test. The
    // shared pointer stored here keeps the process alive once the run has returned.
    c.retain = [this](const std::string& job, std::shared_ptr<process_jobs::RetainedProcess> p) {
      retained_.emplace_back(job, std::move(p));
    };
    c.executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
    // The same value is returned for each grant, whether or not it approves a key.
    c.values =
        [](const ProcessGrant&) -> std::expected<guard_stream_types::Environment, SourceFault> {
      guard_stream_types::Environment values;
      values.emplace("API_KEY", secret::SecretString::copy_of("s3cr3t"));
      return values;
    };
    c.snapshot = [](const ProcessGrant&) -> std::expected<void, SourceFault> { return {}; };
    return c;
  }

  fs::path guard_of(const RunContext& c) const {
    return root() / c.grant.common.processGrant.markerRef;
  }

  // Every file below `dir` whose bytes hold `needle`.
  static std::vector<fs::path> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> found;
    // The iterator does not descend into linked directories, but a link to a regular file counts
    // as one and is read.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() &&
          test_support::read_file(entry.path()).find(needle) != std::string::npos)
        found.push_back(entry.path());
    }
    return found;
  }

  // The base class is constructed first, so its directory exists before the workspaces are laid
  // out below it.
  run_fixture::Workspaces work_{dir.path() / "app-data"};
  std::vector<std::pair<std::string, std::shared_ptr<process_jobs::RetainedProcess>>> retained_;
  std::stop_source revoke_;  // the job's stop, given to every run's context
};

}  // namespace caldermoss::imports::process_run
