/*
 * Lets a provider test run one attempt without the coordinator. Attempt makes a temporary staging
 * directory, leases it and keeps the claim that the test fills through add_input() and output().
 * run() then passes these, together with the recording sink and the submission marker, to a
 * MediaRunner. Whatever the runner reports or changes stays readable on the Attempt afterwards,
 * after a failure too.
 */
#pragma once

// One attempt as the coordinator hands it to the runner: a leased staging directory with its
// inputs, a claim, a recording phase sink, the marker and the cancel signal.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "media/generation/runner/runner.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::testing {

// Turns each report into one line of text and accepts it, so a test can compare the whole sequence
// at once. Optional parts are added after a colon only when present: downloading without an expiry
// is just "downloading".
struct RecordingHost final : runner::PhaseSink {
  std::expected<void, contracts::MediaFailure> phase(
      std::string_view name, const std::optional<std::string>& operation) override {
    record(std::string(name) + (operation ? ":" + *operation : ""));
    return {};
  }
  std::expected<void, contracts::MediaFailure> quoted(double estimate) override {
    // std::to_string writes six decimals, so an estimate of 0.5 is recorded as "quoted:0.500000".
    record("quoted:" + std::to_string(estimate));
    return {};
  }
  std::expected<void, contracts::MediaFailure> provider_pending(std::string_view operation,
                                                                std::string_view revision,
                                                                std::string_view scope) override {
    record("provider_pending:" + std::string(operation) + ":" + std::string(revision) + ":" +
           std::string(scope));
    return {};
  }
  std::expected<void, contracts::MediaFailure> downloading(
      const std::optional<std::string>& expires) override {
    record("downloading" + (expires ? ":" + *expires : std::string()));
    return {};
  }
  bool checkpoint(const contracts::RetrievalCheckpoint& c) override {
    record("checkpoint:" + c.output_file);
    return refuse_checkpoint;
  }
  // Returns a copy made under the lock, so the caller can read it while reports still come in.
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex);
    return lines;
  }
  void record(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  bool refuse_checkpoint = false;
};

class Attempt {
 public:
  static constexpr const char* kId = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

  // The directory must exist before it is leased. A failed lease leaves staging_ empty, which
  // leased() tells.
  Attempt() {
    std::filesystem::create_directories(root_.path() / "media-generation-staging" / kId / "inputs");
    auto leased = staging::AttemptStaging::lease(root_.path(), kId, "nonce-1");
    if (leased)
      staging_.emplace(std::move(*leased));
    claim.attempt_id = kId;
  }

  // Writes inputs/<name> and adds it to the claim.
  void add_input(contracts::InputRole role, contracts::InputKind kind, std::string mime,
                 const std::string& name, const std::string& bytes) {
    // Size and digest are computed from the same bytes that are written, so the claim agrees with
    // the file. Names must differ within an attempt: a second input of the same name would
    // overwrite the file and leave the first entry with an old digest.
    const auto path = directory() / "inputs" / name;
    test_support::write_file(path, bytes);
    contracts::MediaInput input;
    input.role = role;
    input.kind = kind;
    input.mime_type = std::move(mime);
    input.byte_size = bytes.size();
    input.sha256 = *digest::sha256_hex(bytes);
    input.path = path.string();
    claim.inputs.push_back(std::move(input));
  }

  void output(contracts::OutputFormat format, std::uint64_t max_bytes) {
    claim.output.format = format;
    // The extension follows the format, so mp4 gives output.mp4 in the leased directory.
    claim.staging.output_path =
        (directory() / ("output." + std::string(named_enum::to_string(format)))).string();
    claim.staging.max_output_bytes = max_bytes;
  }

  std::filesystem::path directory() const {
    return root_.path() / "media-generation-staging" / kId;
  }
  bool leased() const { return staging_.has_value(); }

  // Needs a successful lease, as staging_ is dereferenced unchecked. The runner updates submitted,
  // cleanup and facts in place.
  std::expected<runner::RunSuccess, contracts::MediaFailure> run(const runner::MediaRunner& r) {
    const runner::AttemptContext context{claim, key,       revision,    *staging_,
                                         host,  submitted, cancellation};
    return r.run_inner(context, runner::AttemptState{cleanup, facts});
  }

  contracts::MediaNativeClaim claim;
  std::string key = "test-key-0001";
  std::string revision = "7";
  RecordingHost host;
  contracts::SubmissionMarker submitted{contracts::kNotSent};
  std::shared_ptr<runner::AnalysisCancellation> cancellation =
      runner::AnalysisCancellation::create();
  contracts::ProviderCleanup cleanup = contracts::ProviderCleanup::not_applicable;
  contracts::DeliveryFacts facts;

 private:
  test_support::TempDir root_;
  // Declared after root_ and so destroyed before it, which ends the lease while its directory
  // still exists.
  std::optional<staging::AttemptStaging> staging_;
};

}  // namespace caldermoss::media_generation::testing
