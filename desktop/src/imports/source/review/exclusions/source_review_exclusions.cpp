/*
 * Condenses the entries a copy leaves out into three counts and a short sample list, and defines
 * the JSON forms for that summary. summarize merges inventory entries and committed sensitive
 * paths by path before counting, and valid checks the relations that a summary must satisfy, such
 * as retained ≤ tracked ≤ total.
 */
#include "imports/source/review/exclusions/source_review_exclusions.hpp"

#include <map>

#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/types/forms.hpp"

namespace caldermoss::imports::source_review_exclusions {

SourceExclusions summarize(std::span<const ReviewEntry> entries,
                           const std::set<std::string>* tracked_sensitive) {
  struct Mark {
    bool in_commit = false;
    Exclusion reason = Exclusion::sensitive;
  };
  std::map<std::string, Mark> excluded;  // byte order of the path
  for (const auto& entry : entries) {
    if (entry.exclusion)
      excluded[entry.path] = {entry.in_captured_commit, *entry.exclusion};
  }
  if (tracked_sensitive) {
    // Overwrites a mark set by the entries above, so a path found in both places counts once, as
    // committed and sensitive.
    for (const auto& path : *tracked_sensitive)
      excluded[path] = {true, Exclusion::sensitive};
  }
  // A committed version stays in the copy only when Git facts exist and the path isn't in the
  // sensitive set. With a.txt committed, key.pem in the set and c.log uncommitted, all excluded,
  // total is 3, tracked 2 and retained 1.
  const auto retains = [&](const std::string& path, const Mark& mark) {
    return mark.in_commit && tracked_sensitive && !tracked_sensitive->contains(path);
  };

  SourceExclusions out;
  out.total = excluded.size();
  for (const auto& [path, mark] : excluded) {
    out.tracked += mark.in_commit ? 1u : 0u;
    out.retained += retains(path, mark) ? 1u : 0u;
  }
  // Committed paths first: those are the ones a user is most likely to miss.
  for (bool committed : {true, false}) {
    for (const auto& [path, mark] : excluded) {
      // The limit spans both passes: with 12 or more portable committed paths, no uncommitted one
      // is shown.
      if (out.samples.size() == kMaxSamples)
        return out;
      // A path that isn't portable is still counted above but never shown, since valid refuses it
      // as a sample. The list can thus be shorter than total even below the limit.
      if (mark.in_commit != committed || !source_manifest::portable_path(path))
        continue;
      out.samples.push_back({path, mark.in_commit, retains(path, mark), mark.reason});
    }
  }
  return out;
}

bool SourceExclusions::valid() const {
  if (retained > tracked || tracked > total)
    return false;
  // Samples are drawn from the counted paths, so there can't be more of them than total.
  if (samples.size() > kMaxSamples || samples.size() > total)
    return false;
  for (const auto& sample : samples) {
    if (!source_manifest::portable_path(sample.path))
      return false;
    // Only a path that is in the commit has a committed version to retain.
    if (sample.retains_committed_version && !sample.in_captured_commit)
      return false;
  }
  return true;
}

namespace {

namespace record = json::record;
using record::defaulted_or_null;
using record::required;

// Read with the strict reader's wording.
constexpr record::Options kLocated{.array_form = false, .located = true};

constexpr auto kOmission = record::fields<Omission>(
    required<record::Text>("path", &Omission::path),
    required<record::Bool>("inCapturedCommit", &Omission::in_captured_commit),
    defaulted_or_null<record::Bool>("retainsCommittedVersion",
                                    &Omission::retains_committed_version),
    record::optional<record::Name<Exclusion, "not one of the accepted names">>("reason",
                                                                               &Omission::reason));

constexpr auto kSourceExclusions = record::fields<SourceExclusions>(
    required<record::U64>("total", &SourceExclusions::total),
    required<record::U64>("tracked", &SourceExclusions::tracked),
    defaulted_or_null<record::U64>("retained", &SourceExclusions::retained),
    required<types::ListForm<OmissionForm>>("samples", &SourceExclusions::samples));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(OmissionForm, kOmission, kLocated)
CALDERMOSS_IMPORT_FORM_OF(SourceExclusionsForm, kSourceExclusions, kLocated)

}  // namespace caldermoss::imports::source_review_exclusions
