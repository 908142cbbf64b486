/*
 * Tracks, under a root, which generation of a job holds that job's claim and whether its launch
 * was sealed or ruled out. A claim is a directory named after the job; prepare creates it with a
 * reservation record, and reservation and path check that record on later calls. The decision file
 * is then written by seal_launch or by never_launched, so both outcomes meet in one place.
 * release_stale removes the claim for a different generation, but keeps it while a sealed launch
 * may still live.
 */
#include "imports/source/guard/guard_detail.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_guard::claims {

namespace faults = source_fs::faults;
namespace records = file_access::private_records;
using detail::fresh_ref;

namespace {

// The guard is made before its child starts, so a launch without a guard never ran; one with a
// guard is over only once the guard is settled (a guard of an earlier boot settles here).
std::expected<bool, SourceFault> launch_may_live(const std::filesystem::path& root,
                                                 const GuardBinding& binding,
                                                 const BootReader& boot) {
  // The marker lies directly under the root, not inside the claim, so the guard is looked up apart
  // from the job's claim directory.
  const std::string& marker = binding.processGrant.markerRef;
  CALDERMOSS_TRY(guarded, entry_exists(root / marker));
  if (!guarded)
    return false;
  CALDERMOSS_TRY(guard, GuardDirectory::load(root / marker, binding, boot));
  // The answer is inverted: a settled guard means the launch is over. An error while loading or
  // recovering is passed on and never read as "over".
  CALDERMOSS_TRY(settled, recover_current(guard));
  return !settled;
}

// Jobs prepare their claims side by side: a directory that another job made a moment ago is as
// good as one made here, and the ownership check that follows judges either.
std::expected<void, SourceFault> directory_made(const std::filesystem::path& path) {
  CALDERMOSS_TRY(exists, entry_exists(path));
  if (exists)
    return {};
  // The result is kept instead of returned at once, because a failure may only mean that another
  // job won the race. Its error is used only if the path is still missing at the second look.
  auto made = records::create_directory(path);
  if (made)
    return {};
  CALDERMOSS_TRY(made_meanwhile, entry_exists(path));
  if (!made_meanwhile)
    return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace

// Both the job and the generation must match the stored record. A claim reserved for generation A
// therefore refuses generation B with evidence_incomplete.
std::expected<void, SourceFault> reservation(const std::filesystem::path& claim_directory,
                                             const std::string& job_ref,
                                             const std::string& native_generation) {
  CALDERMOSS_CHECK(records::private_directory(claim_directory));
  CALDERMOSS_TRY(reserved,
                 records::read_record<ClaimReservation>(claim_directory, kReservationFile));
  if (reserved.jobRef != job_ref || reserved.nativeGeneration != native_generation) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return {};
}

// A repeated call for the same job and generation ends in the reservation check and writes
// nothing. Going downwards, each parent passes the ownership check before anything is created
// inside it.
std::expected<void, SourceFault> prepare(const std::filesystem::path& root,
                                         const std::string& job_ref,
                                         const std::string& native_generation) {
  if (!root.is_absolute())
    return std::unexpected(faults::policy_unavailable());
  // The job reference becomes a directory name below, so its form is checked before it is joined
  // to a path.
  if (!safe_text::uuid(job_ref) || !safe_text::uuid(native_generation)) {
    return std::unexpected(faults::evidence_incomplete());
  }
  CALDERMOSS_CHECK(directory_made(root));
  CALDERMOSS_CHECK(records::private_directory(root));
  const std::filesystem::path claims_dir = root / kClaimsDirectory;
  CALDERMOSS_CHECK(directory_made(claims_dir));
  CALDERMOSS_CHECK(records::private_directory(claims_dir));
  const std::filesystem::path claim = claims_dir / job_ref;
  CALDERMOSS_TRY(claim_exists, entry_exists(claim));
  if (claim_exists)
    return reservation(claim, job_ref, native_generation);
  // Unlike directory_made, a failure here is returned without a second look: the claim is not
  // shared between jobs as its parents are.
  CALDERMOSS_CHECK(records::create_directory(claim));
  return records::write_record_new(claim, kReservationFile,
                                   ClaimReservation{job_ref, native_generation});
}

// Creates nothing, so prepare must have run for the binding's job and generation. The binding is
// validated first because its job reference goes into the path.
std::expected<std::filesystem::path, SourceFault> path(const std::filesystem::path& root,
                                                       const GuardBinding& binding) {
  if (!binding.valid())
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_CHECK(records::private_directory(root));
  const std::filesystem::path claim = root / kClaimsDirectory / binding.jobRef;
  CALDERMOSS_CHECK(reservation(claim, binding.jobRef, binding.nativeGeneration));
  return claim;
}

// A failed write is returned as it is, without reading any decision already present; only
// never_launched adopts an earlier one.
std::expected<void, SourceFault> seal_launch(const std::filesystem::path& root,
                                             const GuardBinding& binding) {
  CALDERMOSS_TRY(claim, path(root, binding));
  return records::write_record_new(claim, kDecisionFile, ClaimDecision::launched(binding));
}

// A returned reference means the launch is ruled out; an empty optional means it was sealed as
// launched. The reference is stored with the decision, so later calls with the same binding return
// the same one.
std::expected<std::optional<std::string>, SourceFault> never_launched(
    const std::filesystem::path& root, const GuardBinding& binding) {
  using Result = std::optional<std::string>;
  CALDERMOSS_TRY(claim, path(root, binding));
  CALDERMOSS_TRY(decided, entry_exists(claim / kDecisionFile));
  if (!decided) {
    CALDERMOSS_TRY(ref, fresh_ref());
    auto written = records::write_record_new(claim, kDecisionFile,
                                             ClaimDecision::never_launched(binding, ref));
    if (!written) {
      // Another writer may have decided first; adopt its decision when it is compatible.
      CALDERMOSS_TRY(now_decided, entry_exists(claim / kDecisionFile));
      if (!now_decided)
        return std::unexpected(faults::evidence_incomplete());
    }
  }
  // The record is read back even after this call wrote it, so the answer comes from what is
  // stored. If another writer was first, the fresh reference above is dropped in favour of the
  // stored decision.
  CALDERMOSS_TRY(decision, records::read_record<ClaimDecision>(claim, kDecisionFile));
  if (decision.binding != binding)
    return std::unexpected(faults::evidence_incomplete());
  if (decision.kind == ClaimDecision::Kind::Launched)
    return Result{};
  if (!safe_text::uuid(decision.settlement_ref))
    return std::unexpected(faults::evidence_incomplete());
  return Result{decision.settlement_ref};
}

// True means the claim was removed. False means there is no claim, it belongs to the current
// generation, or its launch may still live. With a reservation for A, current B and a sealed
// launch, the result is false until A's guard is settled; a later call then removes the claim.
std::expected<bool, SourceFault> release_stale(const std::filesystem::path& root,
                                               const std::string& job_ref,
                                               const std::string& current, BootReader boot) {
  if (!root.is_absolute())
    return std::unexpected(faults::policy_unavailable());
  if (!safe_text::uuid(job_ref) || !safe_text::uuid(current))
    return std::unexpected(faults::evidence_incomplete());
  const std::filesystem::path claims_dir = root / kClaimsDirectory;
  const std::filesystem::path claim = claims_dir / job_ref;
  CALDERMOSS_TRY(claimed, entry_exists(claim));
  if (!claimed)
    return false;
  CALDERMOSS_CHECK(records::private_directory(claim));
  CALDERMOSS_TRY(reserved, records::read_record<ClaimReservation>(claim, kReservationFile));
  if (reserved.jobRef != job_ref)
    return std::unexpected(faults::evidence_incomplete());
  // Returns before the decision is looked at, so the current generation's own claim is never
  // removed here.
  if (reserved.nativeGeneration == current)
    return false;
  CALDERMOSS_TRY(decided, entry_exists(claim / kDecisionFile));
  if (decided) {
    CALDERMOSS_TRY(decision, records::read_record<ClaimDecision>(claim, kDecisionFile));
    // The binding must agree with the reservation before its marker reference is used to find a
    // guard; otherwise the guard of some other launch could decide this claim's fate.
    if (!decision.binding.valid() || decision.binding.jobRef != job_ref ||
        decision.binding.nativeGeneration != reserved.nativeGeneration)
      return std::unexpected(faults::evidence_incomplete());
    if (decision.kind == ClaimDecision::Kind::Launched) {
      CALDERMOSS_TRY(live, launch_may_live(root, decision.binding, boot));
      if (live)
        return false;
    }
  }
  CALDERMOSS_CHECK(records::private_directory(claims_dir));
  CALDERMOSS_CHECK(detail::remove_tree(claims_dir, job_ref));
  return true;
}

}  // namespace caldermoss::imports::source_guard::claims
