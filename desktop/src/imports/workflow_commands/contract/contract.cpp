/*
 * Defines the JSON form of the workflow view and reply, the rules a valid one keeps, and the tests
 * for whether a reply shows that an action took effect. One set of constant tables drives both
 * reading and writing; reading settles shape and types, and valid() then checks words, limits and
 * agreement between the parts. A reply checks its view, which in turn checks its own parts.
 * Environment and copy records stay raw JSON and are judged by checks installed at run time, held
 * in two slots behind one mutex. The observation tests do not validate, so valid() should have
 * passed first.
 */
#include "imports/workflow_commands/contract/contract.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "imports/discovery/text/discovery_text.hpp"
#include "imports/source/check_journal/forms.hpp"
#include "imports/types/forms.hpp"
#include "imports/types/records_json.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::workflow_commands::contract {
namespace {

using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

// The two lengths are those of SHA-1 and SHA-256 object names in hex. Upper-case digits are
// refused, so one commit has one spelling and can be compared as text.
bool lower_hex_commit(std::string_view sha) {
  if (sha.size() != 40 && sha.size() != 64)
    return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word)
      return true;
  }
  return false;
}

// Guards both check slots. Like the slots, it is created on first use, so installing a check does
// not depend on the order in which static objects are set up.
std::mutex& checks_mutex() {
  static std::mutex m;
  return m;
}
RecordCheck& environment_check() {
  static RecordCheck check;
  return check;
}
RecordCheck& copy_check() {
  static RecordCheck check;
  return check;
}
// Copies the check under the lock and returns the copy, so the check itself runs unlocked. It may
// take its time, or install another check, without blocking on this mutex.
RecordCheck installed(RecordCheck& slot) {
  std::lock_guard lock(checks_mutex());
  return slot;
}

// An installed check replaces the built-in test entirely. The built-in one only confirms the
// members that WorkflowView::valid() goes on to compare.
bool environment_valid(const Value& v) {
  if (RecordCheck check = installed(environment_check()))
    return check(v);
  // The order matters: indexing a constant JSON object by a missing key is undefined, so each
  // contains() has to come before its lookup.
  return v.is_object() && v.contains("importRef") && v["importRef"].is_string() &&
         safe_text::uuid(v["importRef"].get<std::string>()) && v.contains("revision") &&
         v["revision"].is_number_unsigned() && v.contains("sourceRevision") &&
         v["sourceRevision"].is_number_unsigned();
}

bool copy_valid(const Value& v) {
  if (RecordCheck check = installed(copy_check()))
    return check(v);
  // A missing kind reads as null here and fails the comparison. The object test must come first,
  // because value() throws on anything else.
  return v.is_object() && v.value("kind", Value()) == "owned_import_copy" &&
         v.contains("importRef") && v["importRef"].is_string() &&
         safe_text::uuid(v["importRef"].get<std::string>()) && v.contains("sourceRevision") &&
         v["sourceRevision"].is_number_unsigned();
}

// Compares without conversion: an expected 7 matches the unsigned number 7, but not the text "7"
// or a floating-point 7.0. A missing member counts as unequal.
template <class T>
bool member_equals(const Value& v, const char* name, const T& expected) {
  const auto it = v.find(name);
  if (it == v.end())
    return false;
  if constexpr (std::is_same_v<T, std::string>)
    return it->is_string() && it->template get<std::string>() == expected;
  else
    return it->is_number_unsigned() && it->template get<std::uint64_t>() == expected;
}

// A record of another part, kept as received; its own check runs with valid().
struct AnyObject {
  using type = Value;
  static Read<Value> read(const Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(
          ReadError{json::ReadErrorKind::wrong_type, "expected an object", std::string(path)});
    return v;
  }
  static void write(const Value& v, Value& out) { out = v; }
};

// Adapts the options' own reader and writer to the static pair the record tables call.
struct SourceOptions {
  using type = review_view::ReviewOptions;
  static Read<type> read(const Value& v, std::string_view path = {}) {
    return review_view::ReviewOptions::read(v, path);
  }
  static void write(const type& options, Value& out) { out = options.write(); }
};

namespace record = json::record;
using import_forms::Name;
using record::Bool;
using record::Calls;
using record::nullable;
using record::omittable;
using record::optional;
using record::required;
using record::Text;
using record::U64;
using record::Via;

// The service may also send a record as the array of all its values in declaration order; only
// the object form is ever written.
constexpr record::Options kArrayToo{.array_complete = true, .located = true};
// For the draft and its guidance and notes, which are taken as objects only.
constexpr record::Options kObjects{.array_form = false, .located = true};

constexpr auto kGuidance =
    record::fields<ReviewedGuidance>(kObjects, required<Text>("key", &ReviewedGuidance::key),
                                     required<Text>("text", &ReviewedGuidance::text),
                                     required<Text>("actor", &ReviewedGuidance::actor));
constexpr auto kNote =
    record::fields<ReviewedNote>(kObjects, required<Text>("content", &ReviewedNote::content),
                                 required<Text>("actor", &ReviewedNote::actor));

constexpr auto kDraft = record::fields<ReviewDraft>(
    kObjects, required<Text>("name", &ReviewDraft::name),
    nullable<Text>("description", &ReviewDraft::description),
    omittable<Bool>("explore", &ReviewDraft::explore),
    omittable<Name<TaskCompletionPolicy>>("taskCompletionPolicy",
                                          &ReviewDraft::task_completion_policy),
    omittable<Bool>("includePreviewSetup", &ReviewDraft::include_preview_setup),
    required<record::List<record::Of<kGuidance>>>("guidance", &ReviewDraft::guidance),
    required<record::List<record::Of<kNote>>>("notes", &ReviewDraft::notes));

// Since the array form carries values by position, the order of members here is part of the
// format; moving or inserting one changes how such an array is read.
constexpr auto kExploration = record::fields<ExplorationView>(
    kArrayToo, required<Text>("importRef", &ExplorationView::import_ref),
    required<U64>("revision", &ExplorationView::revision),
    required<U64>("sourceRevision", &ExplorationView::source_revision),
    nullable<Text>("baselineSha", &ExplorationView::baseline_sha),
    nullable<Text>("attemptRef", &ExplorationView::attempt_ref),
    required<Name<ExplorationState>>("state", &ExplorationView::state),
    nullable<Calls<&discovery_evidence_types::read_source_evidence,
                   &discovery_evidence_types::write_source_evidence>>("proposal",
                                                                      &ExplorationView::proposal),
    nullable<Via<types::SafeErrorForm>>("blocker", &ExplorationView::blocker),
    required<Name<types::NextAction>>("nextAction", &ExplorationView::next_action),
    required<Bool>("canStart", &ExplorationView::can_start),
    required<Bool>("canRetry", &ExplorationView::can_retry),
    required<Bool>("canReconcile", &ExplorationView::can_reconcile));

constexpr auto kFollowUp =
    record::fields<WorkflowFollowUp>(kArrayToo, required<Text>("kind", &WorkflowFollowUp::kind),
                                     required<Text>("goal", &WorkflowFollowUp::goal),
                                     required<Text>("decision", &WorkflowFollowUp::decision));

constexpr const auto& kOwner = source_check_journal::forms::kOwnerIn<kArrayToo>;

// Nested tables are template arguments, so each must be defined before the table that holds it:
// the exploration, draft and follow-up tables before this one, and this one before the reply's.
constexpr auto kView = record::fields<WorkflowView>(
    kArrayToo, required<Via<types::StatusViewForm>>("status", &WorkflowView::status),
    required<Text>("implementation", &WorkflowView::implementation),
    required<Text>("origin", &WorkflowView::origin),
    nullable<Text>("projectId", &WorkflowView::project_id),
    required<record::Of<kExploration>>("exploration", &WorkflowView::exploration),
    nullable<Name<SuggestionDecision>>("suggestionDecision", &WorkflowView::suggestion_decision),
    required<Via<source_types::SourceViewForm>>("source", &WorkflowView::source),
    required<SourceOptions>("sourceOptions", &WorkflowView::source_options),
    required<Bool>("copied", &WorkflowView::copied),
    optional<Bool>("copyCheckActive", &WorkflowView::copy_check_active),
    required<Calls<&discovery_analysis_types::read_analysis_view,
                   &discovery_analysis_types::write_analysis_view>>("analysis",
                                                                    &WorkflowView::analysis),
    nullable<Calls<&discovery_activity_types::read_projection,
                   &discovery_activity_types::write_projection>>("activity",
                                                                 &WorkflowView::activity),
    nullable<record::Of<kDraft>>("draft", &WorkflowView::draft),
    nullable<AnyObject>("environment", &WorkflowView::environment),
    nullable<Text>("environmentDecision", &WorkflowView::environment_decision),
    nullable<record::Of<kFollowUp>>("followUp", &WorkflowView::follow_up),
    required<
        Calls<&review_continuation::read_continuation, &review_continuation::write_continuation>>(
        "continuation", &WorkflowView::continuation));

// The stored source travels beside the source view inside "view"; WorkflowReply::valid() requires
// both to be of the same import and revision.
constexpr auto kReply = record::fields<WorkflowReply>(
    kArrayToo, required<record::Of<kView>>("view", &WorkflowReply::view),
    required<Via<source_types::StoredSourceForm>>("source", &WorkflowReply::source),
    nullable<AnyObject>("copy", &WorkflowReply::copy),
    optional<record::Of<source_check_journal::forms::kOperationIn<kArrayToo>>>(
        "sourceOperation", &WorkflowReply::source_operation),
    optional<Text>("sourceCompletionId", &WorkflowReply::source_completion_id),
    optional<Text>("suggestionReviewOperationId", &WorkflowReply::suggestion_review_operation_id));

}  // namespace

// ---- project names ----

// ---- review draft ----

bool ReviewDraft::valid() const {
  using discovery_text::field_text;
  // An empty name is allowed in a draft; the "review" action is stricter and asks for one.
  if (!name.empty() && !valid_project_name(name))
    return false;
  if (description && !field_text(*description, 8192))
    return false;
  if (guidance.size() > 100 || !discovery_analysis_types::valid(guidance))
    return false;
  // The set holds views into the guidance strings, which outlive it. Two entries with the same key
  // make the draft invalid, whereas notes have no key and may repeat.
  std::set<std::string_view> keys;
  for (const auto& g : guidance) {
    if (!keys.insert(g.key).second)
      return false;
  }
  if (notes.size() > 100)
    return false;
  for (const auto& n : notes) {
    if (!field_text(n.content, 20000) || (n.actor != "agent" && n.actor != "user"))
      return false;
  }
  // The whole draft is limited as written JSON, because the single limits add up to far more: 100
  // notes of 20000 each would be 2000000 against 262144 here. A draft that cannot be written is
  // refused as well.
  Value written;
  write_draft(*this, written);
  auto text = json::write(written);
  return text && text->size() <= 262144;
}

Read<ReviewDraft> read_draft(const Value& value, std::string_view path) {
  return record::Of<kDraft>::read(value, path);
}

void write_draft(const ReviewDraft& d, Value& out) {
  record::write(kDraft, d, out);
}

// ---- exploration ----

bool ExplorationView::valid() const {
  using S = ExplorationState;
  if (proposal && !proposal->valid())
    return false;
  if (blocker && !blocker->valid())
    return false;
  if (attempt_ref && !safe_text::uuid(*attempt_ref))
    return false;
  // Without a baseline commit there can be no attempt or proposal, and neither a start nor a retry
  // may be offered.
  if (!baseline_sha && (proposal || attempt_ref || can_start || can_retry))
    return false;
  if (baseline_sha && !lower_hex_commit(*baseline_sha))
    return false;
  // A start is offered only from a clean beginning, so a blocker rules it out even in the
  // not_started state.
  if (can_start && (proposal || blocker || state != S::not_started))
    return false;
  // A retry, unlike a start, may be offered while a blocker is present.
  if (can_retry && (proposal || state != S::failed))
    return false;
  // Reconciling applies only while a stop is under way or a shutdown is unconfirmed.
  if (can_reconcile && state != S::stopping && state != S::shutdown_unconfirmed)
    return false;
  // The two stopping states count as well, because the attempt being stopped must still be named.
  // A failed exploration may come without an attempt.
  const bool attempt_running = state == S::preparing || state == S::running ||
                               state == S::stopping || state == S::shutdown_unconfirmed;
  if (attempt_running && !attempt_ref)
    return false;
  // Together with the baseline rule above, a ready proposal also implies a baseline commit.
  if (state == S::proposal_ready && (!attempt_ref || !proposal || blocker))
    return false;
  return true;
}

Read<ExplorationView> read_exploration(const Value& value, std::string_view path) {
  return record::Of<kExploration>::read(value, path);
}

void write_exploration(const ExplorationView& e, Value& out) {
  record::write(kExploration, e, out);
}

// ---- follow-up, owner, operation ----

bool WorkflowFollowUp::valid() const {
  if (!one_of(kind, {"repair_baseline", "execute_change", "plan_change"}))
    return false;
  // A goal for which no count comes back is refused, not treated as empty.
  const auto count = text::code_point_count(goal);
  if (!count || *count > 2000)
    return false;
  if (!discovery_text::content(goal, 8000, true) || text::contains_control(goal))
    return false;
  return one_of(decision, {"pause", "decline", "continue"});
}

Read<SourceOwner> read_owner(const Value& value, std::string_view path) {
  return record::Of<kOwner>::read(value, path);
}

Read<SourceOwner> read_owner_text(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return read_owner(value);
}

Value write_owner(const SourceOwner& owner) {
  return record::write(kOwner, owner);
}

// Installing an empty check brings the built-in test back. A validation that has already fetched
// its copy finishes with the earlier check.
void set_environment_check(RecordCheck check) {
  std::lock_guard lock(checks_mutex());
  environment_check() = std::move(check);
}

void set_copy_check(RecordCheck check) {
  std::lock_guard lock(checks_mutex());
  copy_check() = std::move(check);
}

// ---- view ----

bool WorkflowView::valid() const {
  // These three values are the reference for all the comparisons below: a view at revision 7 that
  // holds an exploration at revision 6 is refused, so parts taken at different moments cannot be
  // mixed.
  const std::string& import = import_ref();
  const std::uint64_t rev = revision();
  const std::uint64_t source_rev = source.source_revision;
  if (!status.valid() || implementation != "direct" ||
      !one_of(origin, {"projects", "pm_chat", "pm_live", "pm_realtime"}))
    return false;
  if (project_id && !safe_text::uuid(*project_id))
    return false;
  if (!source.valid() || !review_view::record_valid(source_options.value()) || !analysis.valid() ||
      !exploration.valid() || !continuation.valid())
    return false;
  if ((activity && !activity->valid()) || (draft && !draft->valid()) ||
      (environment && !environment_valid(*environment)) || (follow_up && !follow_up->valid()))
    return false;
  if (environment_decision && !one_of(*environment_decision, {"deferred", "configured"}))
    return false;
  // The flag is either absent or true; an explicit false is invalid. When true, the destination
  // must be reserved, nothing copied yet and no stop requested.
  if (copy_check_active &&
      (!*copy_check_active ||
       !source_options.flag(review_view::ReviewOptions::kDestinationReserved) || copied ||
       status.stop_requested.value_or(false)))
    return false;
  if (exploration.import_ref != import || exploration.revision != rev ||
      exploration.source_revision != source_rev)
    return false;
  if (source.import_ref != import || source.revision != rev)
    return false;
  if (source_options.import_ref() != import || source_options.revision() != rev ||
      source_options.source_revision() != source_rev)
    return false;
  if (analysis.import_ref != import || analysis.revision != rev ||
      analysis.source_revision != source_rev)
    return false;
  // Activity is tied to the import and the source revision only; its own revision, if it differs,
  // does not matter here.
  if (activity && (activity->import_ref != import || activity->source_revision != source_rev))
    return false;
  // This record is raw JSON, so an installed check may have accepted it without these members; a
  // missing one fails here.
  if (environment && (!member_equals(*environment, "importRef", import) ||
                      !member_equals(*environment, "revision", rev) ||
                      !member_equals(*environment, "sourceRevision", source_rev)))
    return false;
  if (exploration.baseline_sha != analysis.baseline_sha)
    return false;
  // A proposal and a decision come together or not at all; a proposal nobody has decided on
  // carries the pending value.
  if (exploration.proposal.has_value() != suggestion_decision.has_value())
    return false;
  // The rule runs one way: a project in the status must match the view's, but the view may name
  // one the status leaves out.
  if (status.project_id && project_id != status.project_id)
    return false;
  return true;
}

// Tells whether the view shows that the attempt named by a stop action is no longer simply
// running. An equal revision is enough: an action expecting 5 can be observed in a view at 5.
bool observes_explorer_stop(const WorkflowView& view, const ObservedAction& action) {
  using S = ExplorationState;
  if (view.import_ref() != action.import_ref || view.revision() < action.expected_revision)
    return false;
  if (action.parameters == nullptr || !action.parameters->is_object())
    return false;
  const auto it = action.parameters->find("attemptRef");
  if (it == action.parameters->end() || !it->is_string())
    return false;
  const ExplorationView& e = view.exploration;
  // A different attempt, or none, means the named one is no longer current, which counts as
  // stopped.
  if (!e.attempt_ref || *e.attempt_ref != it->get<std::string>())
    return true;
  // For the same attempt, stopping and shutdown_unconfirmed already count, since the stop has been
  // taken up even if it has not finished.
  return e.state != S::not_started && e.state != S::preparing && e.state != S::running;
}

// ---- reply ----

bool WorkflowReply::valid() const {
  if (!view.valid() || !source.valid() || source.import_ref != view.import_ref() ||
      source.revision != view.revision())
    return false;
  if (source_operation && !source_operation->valid())
    return false;
  if (source_completion_id && !safe_text::uuid(*source_completion_id))
    return false;
  // A review operation is recorded only with a settled decision, so its id beside a missing or
  // pending decision is refused.
  if (suggestion_review_operation_id &&
      (!safe_text::uuid(*suggestion_review_operation_id) || !view.suggestion_decision ||
       *view.suggestion_decision == SuggestionDecision::pending))
    return false;
  // The copy is matched on the source revision, not on the workflow revision, which the built-in
  // check does not ask a copy to carry.
  if (copy && (!copy_valid(*copy) || !member_equals(*copy, "importRef", source.import_ref) ||
               !member_equals(*copy, "sourceRevision", source.source_revision)))
    return false;
  return true;
}

// True means this reply proves the action's effect. False means only that it does not, either
// because the effect is not visible or because the action has no test here.
bool WorkflowReply::observes_action(const ObservedAction& action) const {
  if (view.import_ref() != action.import_ref)
    return false;
  const auto parameter = [&](const char* name) -> const Value* {
    if (action.parameters == nullptr || !action.parameters->is_object())
      return nullptr;
    const auto it = action.parameters->find(name);
    return it == action.parameters->end() ? nullptr : &*it;
  };
  // Finishing must have moved the revision on: an action expecting 5 needs a view at 6 or later,
  // activated and with a project.
  if (action.action == "finish") {
    return view.revision() > action.expected_revision &&
           view.status.status == types::Status::activated && view.project_id.has_value();
  }
  if (action.action == "review_suggestions") {
    const Value* proposal_ref = parameter("proposalRef");
    const Value* decision = parameter("decision");
    // The operation id ties the decision to this very action, and the proposal reference to the
    // proposal it was about. The null and type tests stand before the reads that depend on them.
    if (view.revision() <= action.expected_revision || !suggestion_review_operation_id ||
        *suggestion_review_operation_id != action.operation_id || !view.exploration.proposal ||
        proposal_ref == nullptr || !proposal_ref->is_string() ||
        proposal_ref->get<std::string>() != view.exploration.proposal->ref || decision == nullptr ||
        !decision->is_string() || !view.suggestion_decision)
      return false;
    // The outcome must match the request: asking to apply and finding the suggestions declined is
    // not an observation of this action.
    const std::string word = decision->get<std::string>();
    return (word == "apply" && *view.suggestion_decision == SuggestionDecision::applied) ||
           (word == "decline" && *view.suggestion_decision == SuggestionDecision::declined);
  }
  if (action.action == "stop_exploration")
    return observes_explorer_stop(view, action);
  return false;
}

// ---- reading and writing ----

Read<WorkflowView> read_view(const Value& value, std::string_view path) {
  return record::Of<kView>::read(value, path);
}

// Settles shape and types only; the agreement between view, source and copy is checked by
// WorkflowReply::valid().
Read<WorkflowReply> read_reply(const Value& value, std::string_view path) {
  return record::Of<kReply>::read(value, path);
}

Value write_view(const WorkflowView& view) {
  return record::write(kView, view);
}

}  // namespace caldermoss::imports::workflow_commands::contract
