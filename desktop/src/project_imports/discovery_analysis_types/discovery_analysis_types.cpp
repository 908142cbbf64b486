/*
 * Reads, checks and writes the analysis records of a project import as JSON. Reading and checking
 * are separate steps: the readers settle which members are there, their JSON types and enum names,
 * while lengths, counts and agreement between fields are left to the `valid` functions, which a
 * caller has to run on what a reader returned. Each reader hands its path down to nested readers,
 * so an error can name the member it arose in. The writers replace whatever `out` held and check
 * nothing, and they repeat the readers' member names, so a renamed member has to change in both.
 */
#include "project_imports/discovery_analysis_types/discovery_analysis_types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "project_imports/discovery_support_types/record_reading.hpp"
#include "project_imports/discovery_text/discovery_text.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::discovery_analysis_types {
namespace {

namespace record = discovery_support_types::record;
using discovery_text::field_text;
using json::ObjectReader;
using json::Value;
using record::Read;

// True for an empty list, so a check built on this does not demand an entry; a list that must not
// be empty would need its own size test.
template <class T, class F>
bool every(const std::vector<T>& items, F&& check) {
  return std::all_of(items.begin(), items.end(), std::forward<F>(check));
}

Read<std::string> string_value(const Value& v, std::string_view path) {
  return json::as_string(v, path);
}

Read<SuggestedProject> read_suggested_project(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  SuggestedProject s;
  CALDERMOSS_TRY_ASSIGN(s.name, types::optional_nonnull<std::string>(r, "name", &string_value));
  CALDERMOSS_TRY_ASSIGN(s.description, r.string("description"));
  // `finish` comes after the last member on a reader opened to reject unknown members, so a member
  // added to this record has to be read above it.
  CALDERMOSS_CHECK(r.finish());
  return s;
}

Read<DiscoveryGuidance> read_guidance(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  DiscoveryGuidance g;
  CALDERMOSS_TRY_ASSIGN(g.key, r.string("key"));
  CALDERMOSS_TRY_ASSIGN(g.text, r.string("text"));
  CALDERMOSS_CHECK(r.finish());
  return g;
}

Read<AnalysisProvenance> read_provenance(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  AnalysisProvenance p;
  CALDERMOSS_TRY_ASSIGN(p.actor, record::enum_member<AnalysisActor>(r, "actor"));
  CALDERMOSS_TRY_ASSIGN(p.attempt_ref, r.string("attemptRef"));
  CALDERMOSS_CHECK(r.finish());
  return p;
}

// Does for a value already in hand what `record::list` does for a named member; the callback for
// the optional `diagnostics` gets the value and not its parent's reader. The first element that
// fails ends the read with its own error, and no partial list is returned.
template <class T, class F>
Read<std::vector<T>> list_value(const Value& v, std::string_view path, F&& read) {
  CALDERMOSS_TRY(array,
                 json::ArrayReader::over(v, json::UnknownMembers::reject, std::string(path)));
  std::vector<T> out;
  for (std::size_t i = 0; i < array.size(); ++i) {
    CALDERMOSS_TRY(element, read(array[i], array.element_path(i)));
    out.push_back(std::move(element));
  }
  return out;
}

// Reads both halves without comparing them. That the reference and the analysis carry the same
// revision is settled later, in `AnalysisView::valid`.
Read<AnalysisProposal> read_proposal(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  AnalysisProposal p;
  CALDERMOSS_TRY(reference, r.value("reference"));
  CALDERMOSS_TRY_ASSIGN(p.reference, discovery_evidence_types::read_source_evidence(
                                         *reference, r.member_path("reference")));
  CALDERMOSS_TRY(analysis, r.value("analysis"));
  CALDERMOSS_TRY_ASSIGN(p.analysis, read_accepted_analysis(*analysis, r.member_path("analysis")));
  CALDERMOSS_CHECK(r.finish());
  return p;
}

// Judges each entry by itself: keys are not compared, so two entries with the same key pass. The
// count is tested first, so a list of 101 is refused before its texts are looked at.
bool guidance_valid(const std::vector<DiscoveryGuidance>& guidance) {
  return guidance.size() <= 100 && every(guidance, [](const DiscoveryGuidance& g) {
           return field_text(g.key, 120) && field_text(g.text, 8192);
         });
}

}  // namespace

// `docker_check` is passed on to each preview draft. A null one refuses the drafts that have a
// `docker` part and makes no difference to the others, so an analysis without such drafts can be
// checked with null.
bool AcceptedAnalysis::valid(DockerCheck docker_check) const {
  // The default minimum of 1 applies here, so source revision 0 is refused, although the view
  // around an analysis may hold 0.
  if (!record::safe_integer(source_revision) || !record::commit_sha(baseline_sha))
    return false;
  if (!field_text(summary, 2000))
    return false;
  // Leaving out the whole suggestion is fine, and so is a suggestion without a name, but once
  // there is one its description has to pass.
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
  // The two lists go together by count: three drafts with two references are refused, and two
  // empty lists pass.
  if (preview_proposal_refs.size() != preview_drafts.size() ||
      !every(preview_proposal_refs, [](const SourceEvidence& e) { return e.valid(); })) {
    return false;
  }
  if (!record::safe_integer(revision) || !safe_text::uuid(provenance.attempt_ref))
    return false;
  // No diagnostics and an empty list both pass; the presence test has to come first because the
  // rest dereferences the optional.
  return !diagnostics ||
         (diagnostics->size() <= 32 &&
          every(*diagnostics, [](const FindingDiagnostic& d) { return d.valid(); }));
}

// A view has two valid shapes. Without a proposal its own fields are enough; with one, the
// proposal must be valid and must also agree with the view about the source it was made from.
bool AnalysisView::valid(DockerCheck docker_check) const {
  if (!safe_text::uuid(import_ref))
    return false;
  // Source revision 0 can pass only while there is no proposal: with one, it must equal the
  // analysis's source revision, which is at least 1.
  if (!record::safe_integer(revision) || !record::safe_integer(source_revision, 0))
    return false;
  if (baseline_sha && !record::commit_sha(*baseline_sha))
    return false;
  if (!proposal)
    return true;
  const AcceptedAnalysis& analysis = proposal->analysis;
  // The reference must carry the analysis's revision, and the view must repeat the analysis's
  // source revision and baseline. With source revision 2 in the view and 3 in the analysis, the
  // view is refused. The view's own `revision` is not part of this comparison. `baseline_sha` is
  // tested before it is dereferenced, so a proposal without a baseline is refused and the empty
  // optional is not read.
  return proposal->reference.valid() && analysis.valid(docker_check) &&
         proposal->reference.revision == analysis.revision && baseline_sha &&
         source_revision == analysis.source_revision && *baseline_sha == analysis.baseline_sha;
}

// Applies the key and text limits of `guidance_valid` to each entry and takes just the two exact
// actor spellings. An empty list passes.
bool valid(const std::vector<ReviewedGuidance>& guidance) {
  return every(guidance, [](const ReviewedGuidance& g) {
    return field_text(g.key, 120) && field_text(g.text, 8192) &&
           (g.actor == "agent" || g.actor == "user");
  });
}

// Stops at the first member that cannot be read and returns that error. A returned analysis may
// still break the limits, so call `valid` before relying on it.
Read<AcceptedAnalysis> read_accepted_analysis(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  AcceptedAnalysis a;
  CALDERMOSS_TRY_ASSIGN(a.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(a.baseline_sha, r.string("baselineSha"));
  CALDERMOSS_TRY_ASSIGN(a.summary, r.string("summary"));
  CALDERMOSS_TRY_ASSIGN(a.suggested_project, types::optional_nonnull<SuggestedProject>(
                                                 r, "suggestedProject", &read_suggested_project));
  CALDERMOSS_TRY_ASSIGN(a.guidance, record::list<DiscoveryGuidance>(r, "guidance", &read_guidance));
  CALDERMOSS_TRY_ASSIGN(a.notes, record::strings(r, "notes"));
  CALDERMOSS_TRY_ASSIGN(a.environment_requirements,
                        record::list<EnvironmentFinding>(r, "environmentRequirements",
                                                         &findings::read_environment_finding));
  CALDERMOSS_TRY_ASSIGN(
      a.preview_drafts,
      record::list<PreviewDraft>(r, "previewDrafts", [](const Value& d, std::string_view p) {
        return discovery_support_types::read_preview_draft(d, p);
      }));
  CALDERMOSS_TRY_ASSIGN(a.preview_proposal_refs,
                        record::list<SourceEvidence>(
                            r, "previewProposalRefs", [](const Value& e, std::string_view p) {
                              return discovery_evidence_types::read_source_evidence(e, p);
                            }));
  CALDERMOSS_TRY_ASSIGN(a.revision, r.u64("revision"));
  CALDERMOSS_TRY(provenance, r.value("provenance"));
  CALDERMOSS_TRY_ASSIGN(a.provenance, read_provenance(*provenance, r.member_path("provenance")));
  CALDERMOSS_TRY_ASSIGN(a.diagnostics,
                        types::optional_nonnull<std::vector<FindingDiagnostic>>(
                            r, "diagnostics", [](const Value& d, std::string_view p) {
                              return list_value<FindingDiagnostic>(
                                  d, p, &findings::read_finding_diagnostic);
                            }));
  CALDERMOSS_CHECK(r.finish());
  return a;
}

// `baselineSha` and `proposal` may be null but have to be present; a view that leaves either out
// is a read error, which is why the writer puts an explicit null.
Read<AnalysisView> read_analysis_view(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(v, path));
  AnalysisView view;
  CALDERMOSS_TRY_ASSIGN(view.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(view.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(view.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(view.baseline_sha, record::nullable_string(r, "baselineSha"));
  CALDERMOSS_TRY_ASSIGN(view.proposal,
                        record::nullable<AnalysisProposal>(r, "proposal", &read_proposal));
  CALDERMOSS_CHECK(r.finish());
  return view;
}

// Repeated members can be refused only while parsing, since a parsed object holds one value for
// each name. Text that must meet that rule has to come in here and not as a ready `Value`.
Read<AnalysisView> read_analysis_view_text(std::string_view text) {
  CALDERMOSS_TRY(value, record::parse_strict(text));
  return read_analysis_view(value);
}

void write_accepted_analysis(const AcceptedAnalysis& a, Value& out) {
  out = Value::object();
  out["sourceRevision"] = a.source_revision;
  out["baselineSha"] = a.baseline_sha;
  out["summary"] = a.summary;
  // Unset optional parts are left out here, not written as null, both for the suggestion and for
  // the name inside it.
  if (a.suggested_project) {
    Value& s = out["suggestedProject"] = Value::object();
    if (a.suggested_project->name)
      s["name"] = *a.suggested_project->name;
    s["description"] = a.suggested_project->description;
  }
  // Each entry becomes an object because the JSON library reads a braced list of pairs, each
  // starting with a string, as members. An inner list of three items would turn the whole entry
  // into an array.
  Value& guidance = out["guidance"] = Value::array();
  for (const auto& g : a.guidance)
    guidance.push_back(Value{{"key", g.key}, {"text", g.text}});
  out["notes"] = record::string_array(a.notes);
  Value& environment = out["environmentRequirements"] = Value::array();
  for (const auto& f : a.environment_requirements) {
    // Adds a null as a place holder and lets the element's writer replace it where it stands. The
    // reference from `back()` is used before the next `push_back`, which may move the elements.
    environment.push_back(nullptr);
    findings::write_environment_finding(f, environment.back());
  }
  Value& drafts = out["previewDrafts"] = Value::array();
  for (const auto& d : a.preview_drafts) {
    drafts.push_back(nullptr);
    discovery_support_types::write_preview_draft(d, drafts.back());
  }
  Value& refs = out["previewProposalRefs"] = Value::array();
  for (const auto& e : a.preview_proposal_refs) {
    refs.push_back(nullptr);
    discovery_evidence_types::write_source_evidence(e, refs.back());
  }
  out["revision"] = a.revision;
  out["provenance"] = Value{{"actor", std::string(named_enum::to_string(a.provenance.actor))},
                            {"attemptRef", a.provenance.attempt_ref}};
  // An empty list is still written, as `[]`, so it stays distinct from no diagnostics, which
  // leaves the member out.
  if (a.diagnostics) {
    Value& diagnostics = out["diagnostics"] = Value::array();
    for (const auto& d : *a.diagnostics) {
      diagnostics.push_back(nullptr);
      findings::write_finding_diagnostic(d, diagnostics.back());
    }
  }
}

void write_analysis_view(const AnalysisView& view, Value& out) {
  out = Value::object();
  out["importRef"] = view.import_ref;
  out["revision"] = view.revision;
  out["sourceRevision"] = view.source_revision;
  out["baselineSha"] = view.baseline_sha ? Value(*view.baseline_sha) : Value(nullptr);
  if (view.proposal) {
    Value& p = out["proposal"] = Value::object();
    // Indexing with a new name creates a null member, which the called writer then replaces with
    // its object.
    discovery_evidence_types::write_source_evidence(view.proposal->reference, p["reference"]);
    write_accepted_analysis(view.proposal->analysis, p["analysis"]);
  } else {
    out["proposal"] = nullptr;
  }
}

}  // namespace caldermoss::project_imports::discovery_analysis_types
