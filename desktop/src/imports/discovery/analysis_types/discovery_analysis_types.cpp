/*
 * Maps the analysis records between JSON and structs, and judges their values in a separate step.
 * Constant field tables tie JSON keys to struct members, and the same table serves reading and
 * writing, so the two cannot drift apart. Smaller tables are nested in larger ones, and records
 * from other files join through their own read and write functions. The read functions here do not
 * call valid(), so a caller that needs the limits and cross-checks must call it afterwards.
 * AnalysisView::valid() goes down through the proposal to the analysis and its drafts, handing the
 * Docker check along.
 */
#include "imports/discovery/analysis_types/discovery_analysis_types.hpp"

#include <algorithm>

#include "imports/discovery/support_types/record_reading.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::discovery_analysis_types {
namespace {

namespace checks = discovery_support_types::record;
namespace record = json::record;
using checks::Read;
using discovery_text::field_text;
using json::Value;
using record::List;
using record::nullable;
using record::Of;
using record::omittable;
using record::required;
using record::Text;
using record::U64;
using Evidence = record::Calls<&discovery_evidence_types::read_source_evidence,
                               &discovery_evidence_types::write_source_evidence>;
using Draft = record::Calls<&discovery_support_types::read_preview_draft,
                            &discovery_support_types::write_preview_draft>;

constexpr auto kSuggestedProject = record::fields<SuggestedProject>(
    checks::kRecord, omittable<Text>("name", &SuggestedProject::name),
    required<Text>("description", &SuggestedProject::description));

constexpr auto kGuidance = record::fields<DiscoveryGuidance>(
    checks::kRecord, required<Text>("key", &DiscoveryGuidance::key),
    required<Text>("text", &DiscoveryGuidance::text));

// AnalysisActor has the single name "agent", so "user" is refused while reading. ReviewedGuidance
// is different: its actor is a plain string and may be either.
constexpr auto kProvenance = record::fields<AnalysisProvenance>(
    checks::kRecord,
    required<record::Name<AnalysisActor, "not one of the accepted names">>(
        "actor", &AnalysisProvenance::actor),
    required<Text>("attemptRef", &AnalysisProvenance::attempt_ref));

// The tables used inside Of<> are template arguments, so they must stay declared above this one.
// The string keys are the JSON contract: renaming one changes what is read and what is written at
// once.
constexpr auto kAcceptedAnalysis = record::fields<AcceptedAnalysis>(
    checks::kRecord, required<U64>("sourceRevision", &AcceptedAnalysis::source_revision),
    required<Text>("baselineSha", &AcceptedAnalysis::baseline_sha),
    required<Text>("summary", &AcceptedAnalysis::summary),
    omittable<Of<kSuggestedProject>>("suggestedProject", &AcceptedAnalysis::suggested_project),
    required<List<Of<kGuidance>>>("guidance", &AcceptedAnalysis::guidance),
    required<record::Texts>("notes", &AcceptedAnalysis::notes),
    required<List<
        record::Calls<&findings::read_environment_finding, &findings::write_environment_finding>>>(
        "environmentRequirements", &AcceptedAnalysis::environment_requirements),
    required<List<Draft>>("previewDrafts", &AcceptedAnalysis::preview_drafts),
    required<List<Evidence>>("previewProposalRefs", &AcceptedAnalysis::preview_proposal_refs),
    required<U64>("revision", &AcceptedAnalysis::revision),
    required<Of<kProvenance>>("provenance", &AcceptedAnalysis::provenance),
    omittable<List<
        record::Calls<&findings::read_finding_diagnostic, &findings::write_finding_diagnostic>>>(
        "diagnostics", &AcceptedAnalysis::diagnostics));

constexpr auto kProposal = record::fields<AnalysisProposal>(
    checks::kRecord, required<Evidence>("reference", &AnalysisProposal::reference),
    required<Of<kAcceptedAnalysis>>("analysis", &AnalysisProposal::analysis));

constexpr auto kAnalysisView = record::fields<AnalysisView>(
    checks::kRecord, required<Text>("importRef", &AnalysisView::import_ref),
    required<U64>("revision", &AnalysisView::revision),
    required<U64>("sourceRevision", &AnalysisView::source_revision),
    nullable<Text>("baselineSha", &AnalysisView::baseline_sha),
    nullable<Of<kProposal>>("proposal", &AnalysisView::proposal));

template <class T, class F>
bool every(const std::vector<T>& items, F&& check) {
  return std::all_of(items.begin(), items.end(), std::forward<F>(check));
}

// At most 100 entries, with limits of 120 for a key and 8192 for a text. An empty list passes,
// because every() is true when there is nothing to check.
bool guidance_valid(const std::vector<DiscoveryGuidance>& guidance) {
  return guidance.size() <= 100 && every(guidance, [](const DiscoveryGuidance& g) {
           return field_text(g.key, 120) && field_text(g.text, 8192);
         });
}

}  // namespace

// The checks run in sequence and stop at the first failure. The default null docker_check makes a
// draft with a Docker description fail in PreviewDraft::valid(), so a caller that expects such
// drafts has to pass a check.
bool AcceptedAnalysis::valid(DockerCheck docker_check) const {
  if (!checks::safe_integer(source_revision) || !checks::commit_sha(baseline_sha))
    return false;
  if (!field_text(summary, 2000))
    return false;
  // Both the project and its name are optional. A project without a name is accepted, but once
  // there is a project its description is judged.
  if (suggested_project &&
      ((suggested_project->name && !field_text(*suggested_project->name, 120)) ||
       !field_text(suggested_project->description, 8192))) {
    return false;
  }
  if (!guidance_valid(guidance))
    return false;
  if (notes.size() > 100 ||
      !every(notes, [](const std::string& n) { return field_text(n, 20000); }))
    return false;
  if (!findings::valid(environment_requirements))
    return false;
  if (preview_drafts.size() > 20 ||
      !every(preview_drafts, [&](const PreviewDraft& d) { return d.valid(docker_check); })) {
    return false;
  }
  // References are matched to drafts by position, so the counts must agree: two drafts with one
  // reference fail, none with none passes. This also holds the references to the 20 allowed for
  // drafts.
  if (preview_proposal_refs.size() != preview_drafts.size() ||
      !every(preview_proposal_refs, [](const SourceEvidence& e) { return e.valid(); })) {
    return false;
  }
  if (!checks::safe_integer(revision) || !safe_text::uuid(provenance.attempt_ref))
    return false;
  // Missing diagnostics and an empty list both pass; a list of 33 fails.
  return !diagnostics ||
         (diagnostics->size() <= 32 &&
          every(*diagnostics, [](const FindingDiagnostic& d) { return d.valid(); }));
}

bool AnalysisView::valid(DockerCheck docker_check) const {
  if (!safe_text::uuid(import_ref))
    return false;
  if (!checks::safe_integer(revision) || !checks::safe_integer(source_revision, 0))
    return false;
  if (baseline_sha && !checks::commit_sha(*baseline_sha))
    return false;
  // A view without a proposal is complete, with or without a baseline. With one, the checks below
  // make the baseline mandatory.
  if (!proposal)
    return true;
  const AcceptedAnalysis& analysis = proposal->analysis;
  // Ties the three parts together: the reference must name the analysis's own revision, and the
  // analysis must rest on the source revision and baseline that the view shows. A view at source
  // revision 7 with an analysis made for 6 is invalid. The view's own revision is not compared.
  // baseline_sha is tested before it is dereferenced, so that order must stay.
  return proposal->reference.valid() && analysis.valid(docker_check) &&
         proposal->reference.revision == analysis.revision && baseline_sha &&
         source_revision == analysis.source_revision && *baseline_sha == analysis.baseline_sha;
}

bool valid(const std::vector<ReviewedGuidance>& guidance) {
  // The actor is free text in this struct, so it is compared here, and exactly: "User" fails.
  return every(guidance, [](const ReviewedGuidance& g) {
    return field_text(g.key, 120) && field_text(g.text, 8192) &&
           (g.actor == "agent" || g.actor == "user");
  });
}

Read<AcceptedAnalysis> read_accepted_analysis(const Value& v, std::string_view path) {
  return record::read_at(kAcceptedAnalysis, v, path);
}

Read<AnalysisView> read_analysis_view(const Value& v, std::string_view path) {
  return record::read_at(kAnalysisView, v, path);
}

Read<AnalysisView> read_analysis_view_text(std::string_view text) {
  // A parse error leaves the function here. Repeated members are refused at this step, before the
  // field table looks anything up, so it never has to choose between two values.
  CALDERMOSS_TRY(value, checks::parse_strict(text));
  return read_analysis_view(value);
}

void write_accepted_analysis(const AcceptedAnalysis& analysis, Value& out) {
  record::write(kAcceptedAnalysis, analysis, out);
}

void write_analysis_view(const AnalysisView& view, Value& out) {
  record::write(kAnalysisView, view, out);
}

}  // namespace caldermoss::imports::discovery_analysis_types
