/*
 * Takes a transaction from staging to ready. stage() opens the store, creates the owned stage
 * directory and writes the catalog there, then hands over to Run. Run settles the runtime,
 * downloads what is missing, loads the application, reserves disk space and writes the ready
 * record as its last fallible step. The downloads share a running byte count, so progress
 * continues from one artifact to the next. When Run fails, the directory handle is released and
 * the stored transaction is marked failed.
 */
#include <limits>
#include <optional>
#include <string>

#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "updates/repair_artifacts/repair_artifacts.hpp"
#include "updates/transaction/prepare/transaction_prepare.hpp"

namespace caldermoss::updates::transaction_prepare {
namespace {

using catalog::ArtifactKind;
using catalog::VerifiedRelease;
using repair_artifacts::RepairFiles;
using runtime::update_runtime::RuntimeCandidate;
using runtime::update_runtime::RuntimeCandidateKind;
using staging_paths::OwnedStage;
using transaction_state::TransactionRecord;
using update_state::UpdatePhase;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamping keeps a huge size from wrapping to a small one: the largest value plus 1,048,576
  // stays the largest value, so the space check that uses it fails as it should.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::expected<void, UpdateError> not_cancelled(std::stop_token cancelled) {
  if (cancelled.stop_requested())
    return fail(UpdateError::cancelled);
  return {};
}

std::expected<void, UpdateError> selection_permits(const TransactionStore& store,
                                                   const catalog::ReleaseBinding& binding) {
  CALDERMOSS_TRY(selection, store.selection(binding.environment));
  // With no stored selection, any binding is permitted. The test is made when staging starts and
  // again before the ready record is written, because the selection may change during a long
  // download.
  if (selection && !selection->permits(binding))
    return fail(UpdateError::requirement_mismatch);
  return {};
}

// Holds references to the arguments of stage() and must not outlive that call. The byte count is
// not reset, so each instance is good for one run().
class Run {
 public:
  Run(const TransactionRecord& record, const platform::updater::Update& update,
      const VerifiedRelease& release, std::stop_token cancelled, const Progress& progress,
      const StagingContext& context, const OwnedStage& stage)
      : record_(record),
        update_(update),
        release_(release),
        cancelled_(cancelled),
        progress_(progress),
        context_(context),
        stage_(stage) {}

  std::expected<ReadyTransaction, UpdateError> run() {
    const auto binding = release_.binding();
    const auto requirement = release_.app_requirement();
    const auto& runtime = requirement.runtime;

    // Earlier stages that may hold this runtime's pair.
    std::array<std::optional<std::string_view>, 2> earlier{};
    // A stage is offered when its recorded runtime equals the one needed now, with the repair
    // place ahead of the predecessor's own stage. Either slot may stay empty. The views point into
    // record_, which outlives them.
    if (record_.predecessor) {
      const auto& p = *record_.predecessor;
      if (p.repair_only && p.repair_only->runtime == runtime)
        earlier[0] = p.repair_only->id;
      if (p.binding.runtime == runtime)
        earlier[1] = p.id;
    }
    report(UpdatePhase::verifying, 0, 0);

    // This limit covers the inspection alone. stage_candidate() gets a fresh one later, so time
    // spent downloading counts against neither.
    const auto inspect_deadline =
        async_runtime::Deadline::after(*context_.clock, kRuntimeWorkLimit);
    auto installed = runtime::candidates::inspect_installed(
        context_.app_data_directory, requirement, cancelled_, inspect_deadline);
    if (!installed)
      return fail(runtime_error(installed.error()));
    std::optional<RuntimeCandidate> candidate;
    std::optional<RepairFiles> pair;
    // An error above ends the run, while an empty result means that the runtime still has to be
    // staged. The pair is looked for only when the runtime is installed, so a run without a
    // candidate has nothing retained and downloads both runtime files.
    if (*installed) {
      candidate = (*installed)->candidate;
      CALDERMOSS_TRY_ASSIGN(
          pair, RepairFiles::find(context_.app_data_directory, earlier,
                                  context_.embedded_runtime_directory,
                                  (*installed)->archive_file_name, runtime, cancelled_));
    }

    // Nothing has been retained yet, so the space estimate assumes that the runtime files will be
    // downloaded.
    CALDERMOSS_TRY(first, update_state::ReleaseSummary::from_release(
                              release_, update_state::RuntimeReuse::not_reused));
    const auto updater_size = release_.artifact(ArtifactKind::updater).size;
    std::uint64_t need = first.total_bytes;
    // With a total of 100,000,000 bytes, an updater of 60,000,000 and a runtime of 200,000,000
    // installed, the need is 628,435,456 including the margin. If the runtime is already installed
    // its term is zero and the need is 428,435,456.
    for (std::uint64_t more : {updater_size, kFirstSpaceMargin,
                               candidate ? std::uint64_t{0} : runtime.installed_bytes}) {
      // Tested before adding, since an unsigned sum would wrap and let an impossible size pass. A
      // need too large to represent counts as too little disk space.
      if (more > std::numeric_limits<std::uint64_t>::max() - need)
        return fail(UpdateError::disk_insufficient);
      need += more;
    }
    CALDERMOSS_TRY(space, context_.free_space(stage_.path()));
    if (space < need)
      return fail(UpdateError::disk_insufficient);

    bool retained = false;
    if (pair)
      CALDERMOSS_TRY_ASSIGN(retained,
                            RepairFiles::retain(std::move(*pair), stage_, release_, cancelled_));
    // Whether the pair was reused is known now, so the summary is made again. Its total must be
    // set before the first download reports progress against it.
    CALDERMOSS_TRY(summary, update_state::ReleaseSummary::from_release(
                                release_, retained ? update_state::RuntimeReuse::reused
                                                   : update_state::RuntimeReuse::not_reused));
    total_ = summary.total_bytes;

    if (!retained) {
      CALDERMOSS_CHECK(download(ArtifactKind::runtime_manifest));
      CALDERMOSS_CHECK(download(ArtifactKind::runtime_archive));
    }
    // Both files are in the stage at this point, because the branch above downloaded them.
    if (!candidate) {
      CALDERMOSS_CHECK(stage_.validate());
      report(UpdatePhase::verifying, done_, total_);
      CALDERMOSS_TRY(manifest, stage_.artifact_path(ArtifactKind::runtime_manifest));
      CALDERMOSS_TRY(archive, stage_.artifact_path(ArtifactKind::runtime_archive));
      auto staged = runtime::candidates::stage_candidate(
          context_.app_data_directory, requirement, manifest, archive, cancelled_,
          async_runtime::Deadline::after(*context_.clock, kRuntimeWorkLimit));
      if (!staged)
        return fail(runtime_error(staged.error()));
      candidate = *staged;
    }

    // The updater comes after the runtime, so a runtime that cannot be staged costs no updater
    // download.
    CALDERMOSS_CHECK(download(ArtifactKind::updater));
    report(UpdatePhase::verifying, done_, total_);
    CALDERMOSS_CHECK(not_cancelled(cancelled_));

    installer::LoadOptions load;
    load.clock = context_.clock;
    load.unix_now = context_.unix_now;
    load.free_space = context_.free_space;
    CALDERMOSS_TRY(app, installer::VerifiedApp::load(stage_, release_, update_, cancelled_, load));
    CALDERMOSS_TRY(reserved, update_disk::reserve_installation(context_.installation, app.bytes(),
                                                               cancelled_));
    CALDERMOSS_CHECK(not_cancelled(cancelled_));

    // Loading and reserving take time, so the release's validity and the stop request are tested
    // once more before the record is committed.
    CALDERMOSS_CHECK(in_window());
    CALDERMOSS_CHECK(not_cancelled(cancelled_));
    TransactionRecord ready = record_;
    // The write below also passes the old revision. A record begun at revision 1 becomes ready at
    // revision 2.
    ready.revision = record_.revision + 1;
    ready.candidate = candidate;
    // True when the runtime was already installed but its repair files had to be downloaded into
    // this stage. It is false when an existing pair was retained.
    ready.downloaded_repair = candidate->kind == RuntimeCandidateKind::installed && !retained;
    ready.stage = transaction_state::TransactionStage::ready;
    CALDERMOSS_TRY(store, TransactionStore::open(context_.app_data_directory, context_.origins));
    CALDERMOSS_CHECK(selection_permits(store, binding));
    // No error is returned after this write. One that was would make stage() mark a ready
    // transaction failed, which fail_stage() permits.
    CALDERMOSS_CHECK(store.write_with_installed_app(ready, transaction_store::WriteMode::continuing,
                                                    record_.revision, std::nullopt));
    return ReadyTransaction{std::move(ready),
                            std::make_shared<installer::VerifiedApp>(std::move(app)), reserved,
                            std::move(summary)};
  }

 private:
  void report(UpdatePhase phase, std::uint64_t done, std::uint64_t total) const {
    // The callback may be empty, and calling an empty std::function throws.
    if (progress_)
      progress_(phase, done, total);
  }

  std::expected<void, UpdateError> in_window() const {
    CALDERMOSS_TRY(now, context_.unix_now());
    if (!release_.valid_at(now))
      return fail(UpdateError::expired);
    return {};
  }

  // Fetches one artifact into a partial file and promotes it once the transfer, the repeated
  // checks and the sync have all succeeded. The byte count grows after promotion, so a failed
  // artifact adds nothing to it.
  std::expected<void, UpdateError> download(ArtifactKind kind) {
    CALDERMOSS_CHECK(in_window());
    CALDERMOSS_CHECK(stage_.validate());
    CALDERMOSS_CHECK(not_cancelled(cancelled_));
    const auto artifact = release_.artifact(kind);
    // Free space is asked for again because other programs may have used the disk since the
    // estimate in run().
    CALDERMOSS_TRY(space, context_.free_space(stage_.path()));
    if (space < saturating_add(artifact.size, kArtifactSpaceMargin))
      return fail(UpdateError::disk_insufficient);
    CALDERMOSS_TRY(partial, stage_.create_partial(kind));

    // The lambda gathers each failure after the partial file exists into one result. The checking
    // macros return early, and without it they would leave download() before the partial is
    // removed.
    const auto written = [&]() -> std::expected<std::uint64_t, UpdateError> {
      // Progress starts from the bytes already done: after a manifest of 2,000 bytes, the archive
      // reports from 2,000 upwards.
      staging::ProgressSink sink{done_, total_, [&](std::uint64_t done, std::uint64_t total) {
                                   report(UpdatePhase::downloading, done, total);
                                 }};
      // A copy, so the shared context stays unchanged. Its clock and the limit of 14,400 seconds
      // for each artifact replace whatever the transfer options carried.
      auto options = context_.transfer;
      options.clock = context_.clock;
      options.whole_limit = kArtifactTimeLimit;
      CALDERMOSS_TRY(bytes, staging::transfer(artifact.url, partial.get(), artifact.size,
                                              artifact.sha256, cancelled_, sink, options));
      CALDERMOSS_CHECK(not_cancelled(cancelled_));
      CALDERMOSS_CHECK(in_window());
      // The data must reach the disk before promotion, or a power loss could leave a promoted file
      // with missing contents.
      if (!owned_files::full_sync(partial.get()))
        return fail(UpdateError::storage_failed);
      CALDERMOSS_CHECK(not_cancelled(cancelled_));
      CALDERMOSS_CHECK(stage_.promote(kind, partial.get()));
      return bytes;
    }();
    if (!written) {
      // If the removal itself fails, its error is returned in place of the one that ended the
      // transfer.
      CALDERMOSS_CHECK(stage_.remove_partial(kind, partial.get()));
      return std::unexpected(written.error());
    }
    done_ += *written;
    return {};
  }

  const TransactionRecord& record_;
  const platform::updater::Update& update_;
  const VerifiedRelease& release_;
  std::stop_token cancelled_;
  const Progress& progress_;
  const StagingContext& context_;
  const OwnedStage& stage_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

std::expected<ReadyTransaction, UpdateError> stage(const TransactionRecord& record,
                                                   const platform::updater::Update& update,
                                                   const VerifiedRelease& release,
                                                   std::stop_token cancelled,
                                                   const Progress& progress,
                                                   const StagingContext& context) {
  std::optional<OwnedStage> owned;
  {
    CALDERMOSS_TRY(store, TransactionStore::open(context.app_data_directory, context.origins));
    CALDERMOSS_CHECK(selection_permits(store, release.binding()));
    CALDERMOSS_TRY_ASSIGN(owned,
                          OwnedStage::directory(context.app_data_directory, record.id, true));
    CALDERMOSS_CHECK(store.write_catalog(*owned, release));
  }
  auto ready = Run(record, update, release, cancelled, progress, context, *owned).run();
  // The temporary Run, which refers to this directory, is already gone. The handle is let go
  // before the transaction is marked failed.
  owned.reset();
  if (ready)
    return ready;
  // An error from marking the transaction takes precedence over the one that ended the run.
  CALDERMOSS_CHECK(
      fail_stage(context.app_data_directory, record.id, ready.error(), context.origins));
  return std::unexpected(ready.error());
}

}  // namespace caldermoss::updates::transaction_prepare
