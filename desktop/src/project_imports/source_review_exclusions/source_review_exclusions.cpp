/*
 * Condenses the entries a review leaves out into counts and a short list of sample paths, and
 * carries that summary to and from JSON. A summary is either built from review entries or read
 * from JSON, and valid() then checks its numbers and samples against each other. The readers check
 * shape only, so a summary that was read still needs valid().
 */
#include "project_imports/source_review_exclusions/source_review_exclusions.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "project_imports/source_manifest/source_manifest.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::source_review_exclusions {

// The map keeps one mark per path, so a repeated path counts once and its last mark wins; the
// tracked set goes in last and overrides the entries. With a (committed) and b (uncommitted) among
// the entries and c in the set, total is 3, tracked 2 and retained 1 (a), and the samples run a,
// c, b if all three are portable.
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
    for (const auto& path : *tracked_sensitive)
      excluded[path] = {true, Exclusion::sensitive};
  }
  // Without the set nothing counts as retained, and a path in the set never does.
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
      // The counts are already final here, so a full list can end the function early.
      if (out.samples.size() == kMaxSamples)
        return out;
      // A path that is not portable stays in the counts but gives no sample, since valid() refuses
      // such a sample.
      if (mark.in_commit != committed || !source_manifest::portable_path(path))
        continue;
      out.samples.push_back({path, mark.in_commit, retains(path, mark), mark.reason});
    }
  }
  return out;
}

// Retained paths are a subset of the tracked ones, and those of all excluded ones, so retained 2
// with tracked 1 is refused.
bool SourceExclusions::valid() const {
  if (retained > tracked || tracked > total)
    return false;
  if (samples.size() > kMaxSamples || samples.size() > total)
    return false;
  for (const auto& sample : samples) {
    if (!source_manifest::portable_path(sample.path))
      return false;
    if (sample.retains_committed_version && !sample.in_captured_commit)
      return false;
  }
  return true;
}

namespace rx = source_review_exclusions;
using json::ObjectReader;
using json::ReadError;
using json::Value;

std::expected<rx::Omission, ReadError> rx::OmissionForm::read(const Value& v,
                                                              std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  rx::Omission o;
  CALDERMOSS_TRY_ASSIGN(o.path, r.string("path"));
  CALDERMOSS_TRY_ASSIGN(o.in_captured_commit, r.boolean("inCapturedCommit"));
  // An absent member reads as false, while write() puts it out for every omission.
  CALDERMOSS_TRY(retains, r.optional_boolean("retainsCommittedVersion"));
  o.retains_committed_version = retains.value_or(false);
  // Null and absent both leave the reason empty; write() then omits the member.
  if (const Value* reason = r.optional_value("reason"); reason && !reason->is_null()) {
    CALDERMOSS_TRY(word, types::read_enum<rx::Exclusion>(*reason, r.member_path("reason")));
    o.reason = word;
  }
  CALDERMOSS_CHECK(r.finish());
  return o;
}

void rx::OmissionForm::write(const rx::Omission& o, Value& out) {
  out = Value::object();
  out["path"] = o.path;
  out["inCapturedCommit"] = o.in_captured_commit;
  out["retainsCommittedVersion"] = o.retains_committed_version;
  if (o.reason)
    out["reason"] = std::string(named_enum::to_string(*o.reason));
}

std::expected<rx::SourceExclusions, ReadError> rx::SourceExclusionsForm::read(
    const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  rx::SourceExclusions e;
  CALDERMOSS_TRY_ASSIGN(e.total, r.u64("total"));
  CALDERMOSS_TRY_ASSIGN(e.tracked, r.u64("tracked"));
  CALDERMOSS_TRY(retained, r.optional_u64("retained"));
  e.retained = retained.value_or(0);
  CALDERMOSS_TRY(samples, r.value("samples"));
  CALDERMOSS_TRY_ASSIGN(
      e.samples, types::ListForm<rx::OmissionForm>::read(*samples, r.member_path("samples")));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void rx::SourceExclusionsForm::write(const rx::SourceExclusions& e, Value& out) {
  out = Value::object();
  out["total"] = e.total;
  out["tracked"] = e.tracked;
  out["retained"] = e.retained;
  types::ListForm<rx::OmissionForm>::write(e.samples, out["samples"]);
}

}  // namespace caldermoss::project_imports::source_review_exclusions
