/*
 * Turns the import workflow's view, reply, draft, exploration and owner records into and out of
 * JSON, and decides whether a record read this way is coherent. The read functions nest: a reply
 * reads its view, which reads its exploration, draft and follow-up, and the first failure ends the
 * whole read. Callers then run valid(), which checks each part and compares the identifiers and
 * revisions the parts share. Environment and copy records stay raw JSON and are judged by two
 * replaceable checks, process-wide state behind one mutex. The observes functions tell whether a
 * later view or reply already shows the effect of a given action.
 */
#include "project_imports/workflow_commands/contract/contract.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "project_imports/discovery_text/discovery_text.hpp"
#include "project_imports/types/records_json.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::workflow_commands::contract {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

// Turns on refusal of unknown members for the records read through here; the path goes along so
// that an error can name the place of the failing member.
Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

// A record may also come as the array of its values in declaration order; it is read as the
// object those values make. Only the object form is ever written.
template <std::size_t N>
Read<Value> object_form(const Value& v, const std::array<std::string_view, N>& names,
                        std::string_view record, std::string_view path) {
  // Anything that is not an array goes on unchanged, so judging a wrong type is left to object_of,
  // which the callers run next.
  if (!v.is_array())
    return v;
  // The length must match exactly, so an array cannot drop trailing members. A reply with nothing
  // optional still needs six elements: view, source and four nulls.
  if (v.size() != N)
    return std::unexpected(ReadError::invalid(
        std::string(path),
        "expected " + std::string(record) + " with " + std::to_string(N) + " elements"));
  // Pairs values with names by position: the owner array ["g1", "b1"] becomes {"generation": "g1",
  // "boot": "b1"}. After that both forms take the same reading path and meet the same rules.
  Value out = Value::object();
  for (std::size_t i = 0; i < N; ++i)
    out[std::string(names[i])] = v[i];
  return out;
}

// The order here is part of the format, because object_form matches array elements to names by
// index. Moving or inserting a name changes the meaning of arrays already written by others, while
// the object form would not notice.
constexpr std::array<std::string_view, 17> kViewMembers{
    "status",          "implementation", "origin",
    "projectId",       "exploration",    "suggestionDecision",
    "source",          "sourceOptions",  "copied",
    "copyCheckActive", "analysis",       "activity",
    "draft",           "environment",    "environmentDecision",
    "followUp",        "continuation"};
constexpr std::array<std::string_view, 6> kReplyMembers{"view",
                                                        "source",
                                                        "copy",
                                                        "sourceOperation",
                                                        "sourceCompletionId",
                                                        "suggestionReviewOperationId"};
constexpr std::array<std::string_view, 3> kFollowUpMembers{"kind", "goal", "decision"};
constexpr std::array<std::string_view, 3> kOperationMembers{"operationId", "owner",
                                                            "legacyObservedBoot"};
constexpr std::array<std::string_view, 2> kOwnerMembers{"generation", "boot"};
constexpr std::array<std::string_view, 12> kExplorationMembers{
    "importRef", "revision", "sourceRevision", "baselineSha", "attemptRef", "state",
    "proposal",  "blocker",  "nextAction",     "canStart",    "canRetry",   "canReconcile"};

Read<std::string> text_of(const Value& v, std::string_view path) {
  return json::as_string(v, path);
}

// The member must be present, and its text must be one of the enumeration's names; a missing
// member fails at value(), an unknown name in read_enum.
template <class E>
Read<E> enum_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return types::read_enum<E>(*v, r.member_path(name));
}

// For members that must appear but may be null. Leaving the member out is an error here, unlike
// with optional_text, so the choice between the two helpers is part of each record's format.
Read<std::optional<std::string>> nullable_text(ObjectReader& r, std::string_view name) {
  return types::required_nullable<std::string>(r, name, text_of);
}

// Optional members read as absent when left out or null.
Read<std::optional<std::string>> optional_text(ObjectReader& r, std::string_view name) {
  return r.optional_string(name);
}

// Writes an explicit null instead of dropping the member, since nullable_text refuses a record in
// which the member is missing.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

template <class E>
Value name_of(E value) {
  return Value(std::string(named_enum::to_string(value)));
}

// Accepts 40 or 64 hex digits, the lengths of SHA-1 and SHA-256 in hex. Upper case fails, so one
// hash has one spelling and the view can compare baselines as plain text.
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

// A function-local static is built on first use, so a check can be installed even while other
// static objects are still being set up.
std::mutex& checks_mutex() {
  static std::mutex m;
  return m;
}
// The slot starts empty, which selects the built-in test in environment_valid. Touch the reference
// only with checks_mutex() held.
RecordCheck& environment_check() {
  static RecordCheck check;
  return check;
}
RecordCheck& copy_check() {
  static RecordCheck check;
  return check;
}
// Returns a copy and drops the lock before the check runs. A running check may therefore install
// another one without deadlock, and a replacement does not destroy the callable in use.
RecordCheck installed(RecordCheck& slot) {
  std::lock_guard lock(checks_mutex());
  return slot;
}

// An installed check replaces the built-in test entirely; the two are not combined. The fallback
// covers just the identifying members.
bool environment_valid(const Value& v) {
  if (RecordCheck check = installed(environment_check()))
    return check(v);
  // The order of tests matters: operator[] on a const JSON object requires the key to exist, so
  // contains() must come first. is_number_unsigned() looks at the stored type, so a positive
  // number stored from a signed integer in code fails, while a parsed non-negative integer passes.
  return v.is_object() && v.contains("importRef") && v["importRef"].is_string() &&
         safe_text::uuid(v["importRef"].get<std::string>()) && v.contains("revision") &&
         v["revision"].is_number_unsigned() && v.contains("sourceRevision") &&
         v["sourceRevision"].is_number_unsigned();
}

bool copy_valid(const Value& v) {
  if (RecordCheck check = installed(copy_check()))
    return check(v);
  // value() throws on anything but an object, hence is_object() first. A missing "kind" yields
  // null, which does not equal the expected text, so it fails without a separate contains().
  return v.is_object() && v.value("kind", Value()) == "owned_import_copy" &&
         v.contains("importRef") && v["importRef"].is_string() &&
         safe_text::uuid(v["importRef"].get<std::string>()) && v.contains("sourceRevision") &&
         v["sourceRevision"].is_number_unsigned();
}

// Compares a member of a raw record with a typed value, and a missing member or one of another
// JSON type counts as unequal. Strings take the first branch; other types are compared as unsigned
// 64-bit numbers, so pass revisions as std::uint64_t.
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
Read<Value> any_object(const Value& v, std::string_view path) {
  if (!v.is_object())
    return std::unexpected(
        ReadError{json::ReadErrorKind::wrong_type, "expected an object", std::string(path)});
  return v;
}

Read<WorkflowFollowUp> read_follow_up(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(form, object_form(v, kFollowUpMembers, "struct WorkflowFollowUp", path));
  CALDERMOSS_TRY(f, object_of(form, path));
  WorkflowFollowUp follow_up;
  CALDERMOSS_TRY_ASSIGN(follow_up.kind, f.string("kind"));
  CALDERMOSS_TRY_ASSIGN(follow_up.goal, f.string("goal"));
  CALDERMOSS_TRY_ASSIGN(follow_up.decision, f.string("decision"));
  // finish() comes after the last member has been asked for, so the reader is closed with all the
  // known names already taken. A member added to the struct must be read above this call.
  CALDERMOSS_CHECK(f.finish());
  return follow_up;
}

}  // namespace

// ---- project names ----

// ---- review draft ----

bool ReviewDraft::valid() const {
  using discovery_text::field_text;
  // An empty name is allowed, so a draft can be kept before the project is named; a name that is
  // given must pass in full.
  if (!name.empty() && !valid_project_name(name))
    return false;
  if (description && !field_text(*description, 8192))
    return false;
  if (guidance.size() > 100 || !discovery_analysis_types::valid(guidance))
    return false;
  // The set holds views into the guidance keys, which stay put during the loop. A failed insert
  // means the key was seen before, and one repeated key fails the draft.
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
  // Measures the whole draft as written, so member names, quotes and escapes count too. Fields
  // that pass one by one can still fail together: 14 notes of 19000 ASCII letters hold 266000
  // bytes of content, above 262144. Text that cannot be written as JSON also makes the draft
  // invalid.
  Value written;
  write_draft(*this, written);
  auto text = json::write(written);
  return text && text->size() <= 262144;
}

// Takes the object form only: there is no object_form step here, so a draft given as an array
// fails even inside a view that is itself an array. The size and count limits are left to valid().
Read<ReviewDraft> read_draft(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(value, path));
  ReviewDraft d;
  CALDERMOSS_TRY_ASSIGN(d.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(d.description, nullable_text(r, "description"));
  // May be left out but not null, the reverse of description just above. The same rule holds for
  // the completion policy and the preview setting.
  CALDERMOSS_TRY_ASSIGN(d.explore, types::optional_nonnull<bool>(r, "explore", json::as_bool));
  CALDERMOSS_TRY_ASSIGN(d.task_completion_policy,
                        types::optional_nonnull<TaskCompletionPolicy>(
                            r, "taskCompletionPolicy", [](const Value& v, std::string_view p) {
                              return types::read_enum<TaskCompletionPolicy>(v, p);
                            }));
  CALDERMOSS_TRY_ASSIGN(d.include_preview_setup,
                        types::optional_nonnull<bool>(r, "includePreviewSetup", json::as_bool));
  CALDERMOSS_TRY(guidance, r.array("guidance"));
  for (std::size_t i = 0; i < guidance.size(); ++i) {
    CALDERMOSS_TRY(g, guidance.object(i));
    ReviewedGuidance entry;
    CALDERMOSS_TRY_ASSIGN(entry.key, g.string("key"));
    CALDERMOSS_TRY_ASSIGN(entry.text, g.string("text"));
    CALDERMOSS_TRY_ASSIGN(entry.actor, g.string("actor"));
    CALDERMOSS_CHECK(g.finish());
    d.guidance.push_back(std::move(entry));
  }
  CALDERMOSS_TRY(notes, r.array("notes"));
  for (std::size_t i = 0; i < notes.size(); ++i) {
    CALDERMOSS_TRY(n, notes.object(i));
    ReviewedNote note;
    CALDERMOSS_TRY_ASSIGN(note.content, n.string("content"));
    CALDERMOSS_TRY_ASSIGN(note.actor, n.string("actor"));
    CALDERMOSS_CHECK(n.finish());
    d.notes.push_back(std::move(note));
  }
  CALDERMOSS_CHECK(r.finish());
  return d;
}

// Assigning an object first discards whatever the slot held, so callers can pass a freshly created
// member. The three members without null support are left out when unset, because read_draft would
// refuse a null there.
void write_draft(const ReviewDraft& d, Value& out) {
  out = Value::object();
  out["name"] = d.name;
  out["description"] = text_or_null(d.description);
  if (d.explore)
    out["explore"] = *d.explore;
  if (d.task_completion_policy)
    out["taskCompletionPolicy"] = name_of(*d.task_completion_policy);
  if (d.include_preview_setup)
    out["includePreviewSetup"] = *d.include_preview_setup;
  out["guidance"] = Value::array();
  // In this JSON library a braced list of pairs that each start with a string becomes an object,
  // so each entry is written with named members.
  for (const auto& g : d.guidance)
    out["guidance"].push_back(Value{{"key", g.key}, {"text", g.text}, {"actor", g.actor}});
  out["notes"] = Value::array();
  for (const auto& n : d.notes)
    out["notes"].push_back(Value{{"content", n.content}, {"actor", n.actor}});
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
  // A proposal, an attempt, a start or a retry all need a baseline commit. Reconciling needs one
  // too, indirectly: its two states demand an attempt further down, and an attempt demands a
  // baseline here.
  if (!baseline_sha && (proposal || attempt_ref || can_start || can_retry))
    return false;
  if (baseline_sha && !lower_hex_commit(*baseline_sha))
    return false;
  // Each of the three action flags is tied to states of its own, so at most one can be set in a
  // valid view. A blocker rules out starting but not retrying, since a failed exploration may
  // carry one.
  if (can_start && (proposal || blocker || state != S::not_started))
    return false;
  if (can_retry && (proposal || state != S::failed))
    return false;
  if (can_reconcile && state != S::stopping && state != S::shutdown_unconfirmed)
    return false;
  // An attempt being stopped, or whose shutdown is not confirmed, still counts as running, so its
  // reference must be kept until the state moves on.
  const bool attempt_running = state == S::preparing || state == S::running ||
                               state == S::stopping || state == S::shutdown_unconfirmed;
  if (attempt_running && !attempt_ref)
    return false;
  // The rule runs one way. A ready state needs a proposal, but a proposal may also be present in
  // another state, such as running.
  if (state == S::proposal_ready && (!attempt_ref || !proposal || blocker))
    return false;
  return true;
}

Read<ExplorationView> read_exploration(const Value& value, std::string_view path) {
  // The converted value stays in a local for the whole function because the reader works over it
  // and hands out pointers to its members.
  CALDERMOSS_TRY(form, object_form(value, kExplorationMembers, "struct ExplorationView", path));
  CALDERMOSS_TRY(r, object_of(form, path));
  ExplorationView e;
  CALDERMOSS_TRY_ASSIGN(e.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(e.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(e.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(e.baseline_sha, nullable_text(r, "baselineSha"));
  CALDERMOSS_TRY_ASSIGN(e.attempt_ref, nullable_text(r, "attemptRef"));
  CALDERMOSS_TRY_ASSIGN(e.state, enum_member<ExplorationState>(r, "state"));
  CALDERMOSS_TRY_ASSIGN(e.proposal,
                        types::required_nullable<discovery_evidence_types::SourceEvidence>(
                            r, "proposal", [](const Value& v, std::string_view p) {
                              return discovery_evidence_types::read_source_evidence(v, p);
                            }));
  CALDERMOSS_TRY_ASSIGN(e.blocker, types::required_nullable<types::SafeError>(
                                       r, "blocker", [](const Value& v, std::string_view p) {
                                         return types::SafeErrorForm::read(v, p);
                                       }));
  CALDERMOSS_TRY_ASSIGN(e.next_action, enum_member<types::NextAction>(r, "nextAction"));
  CALDERMOSS_TRY_ASSIGN(e.can_start, r.boolean("canStart"));
  CALDERMOSS_TRY_ASSIGN(e.can_retry, r.boolean("canRetry"));
  CALDERMOSS_TRY_ASSIGN(e.can_reconcile, r.boolean("canReconcile"));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void write_exploration(const ExplorationView& e, Value& out) {
  out = Value::object();
  out["importRef"] = e.import_ref;
  out["revision"] = e.revision;
  out["sourceRevision"] = e.source_revision;
  out["baselineSha"] = text_or_null(e.baseline_sha);
  out["attemptRef"] = text_or_null(e.attempt_ref);
  out["state"] = name_of(e.state);
  // The null is written out because read_exploration requires the member to be present.
  if (e.proposal)
    discovery_evidence_types::write_source_evidence(*e.proposal, out["proposal"]);
  else
    out["proposal"] = nullptr;
  types::NullableForm<types::SafeErrorForm>::write(e.blocker, out["blocker"]);
  out["nextAction"] = name_of(e.next_action);
  out["canStart"] = e.can_start;
  out["canRetry"] = e.can_retry;
  out["canReconcile"] = e.can_reconcile;
}

// ---- follow-up, owner, operation ----

bool WorkflowFollowUp::valid() const {
  if (!one_of(kind, {"repair_baseline", "execute_change", "plan_change"}))
    return false;
  // The limit counts code points, not bytes: 2000 four-byte characters pass this step although
  // they fill 8000 bytes. No count at all also fails the goal.
  const auto count = text::code_point_count(goal);
  if (!count || *count > 2000)
    return false;
  if (!discovery_text::content(goal, 8000, true) || text::contains_control(goal))
    return false;
  return one_of(decision, {"pause", "decline", "continue"});
}

Read<SourceOwner> read_owner(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(form, object_form(value, kOwnerMembers, "struct SourceOwner", path));
  CALDERMOSS_TRY(r, object_of(form, path));
  SourceOwner o;
  CALDERMOSS_TRY_ASSIGN(o.generation, r.string("generation"));
  CALDERMOSS_TRY_ASSIGN(o.boot, r.string("boot"));
  CALDERMOSS_CHECK(r.finish());
  return o;
}

// For an owner held as JSON text. Bad syntax and a wrong shape come back through the same error
// type, and both the object and the array form are accepted.
Read<SourceOwner> read_owner_text(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return read_owner(value);
}

Value write_owner(const SourceOwner& owner) {
  return Value{{"generation", owner.generation}, {"boot", owner.boot}};
}

// Passing an empty check brings back the built-in test. A validation that has already copied the
// old check finishes with it; later ones see the new one.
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
  // These three values are the reference for the comparisons below: identifier and revision come
  // from the view's accessors, the source revision from the source record.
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
  // The flag is either absent or true; an explicit false is invalid. When set, the destination
  // must be reserved, the copy not yet made and no stop requested, with a missing stop request
  // counting as none.
  if (copy_check_active &&
      (!*copy_check_active ||
       !source_options.flag(review_view::ReviewOptions::kDestinationReserved) || copied ||
       status.stop_requested.value_or(false)))
    return false;
  // Each part can be valid alone and still belong to another moment. With the view at revision 7,
  // an exploration from revision 6 fails the whole view, so parts from different reads cannot be
  // mixed.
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
  // Activity is tied to the import and source revision only; its revision is not compared with the
  // view's.
  if (activity && (activity->import_ref != import || activity->source_revision != source_rev))
    return false;
  // Compared here as well as in environment_valid, because an installed check sees the record
  // alone and has no view to compare it with.
  if (environment && (!member_equals(*environment, "importRef", import) ||
                      !member_equals(*environment, "revision", rev) ||
                      !member_equals(*environment, "sourceRevision", source_rev)))
    return false;
  // Both are optional: two absent baselines are equal, while one present and one absent fails.
  if (exploration.baseline_sha != analysis.baseline_sha)
    return false;
  // A decision is present exactly when there is a proposal, so a fresh proposal needs its pending
  // decision at once.
  if (exploration.proposal.has_value() != suggestion_decision.has_value())
    return false;
  // One-way rule: the view may name a project while the status does not, but if the status names
  // one, both must agree.
  if (status.project_id && project_id != status.project_id)
    return false;
  return true;
}

// An equal revision is enough here, while finish and review_suggestions demand a newer one. Take a
// stop for attempt A at revision 5: a view at 5 with A stopping counts, with A still running it
// does not, and with attempt B in its place it does, because A is no longer current.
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
  if (!e.attempt_ref || *e.attempt_ref != it->get<std::string>())
    return true;
  // For the same attempt, any state past running counts, including stopping and unconfirmed
  // shutdown. A true result therefore shows that the stop took hold, not that the process has
  // ended.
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
  // A review operation may be named only once its result is known, so a missing or pending
  // decision fails the reply.
  if (suggestion_review_operation_id &&
      (!safe_text::uuid(*suggestion_review_operation_id) || !view.suggestion_decision ||
       *view.suggestion_decision == SuggestionDecision::pending))
    return false;
  if (copy && (!copy_valid(*copy) || !member_equals(*copy, "importRef", source.import_ref) ||
               !member_equals(*copy, "sourceRevision", source.source_revision)))
    return false;
  return true;
}

// An action name without a branch here gives false, so an unrecognised action is treated as not
// observed.
bool WorkflowReply::observes_action(const ObservedAction& action) const {
  if (view.import_ref() != action.import_ref)
    return false;
  // Gives a pointer into the action's parameters, or nullptr when they are missing, not an object
  // or lack the name. A JSON null still gives a non-null pointer, so callers must test the type as
  // well.
  const auto parameter = [&](const char* name) -> const Value* {
    if (action.parameters == nullptr || !action.parameters->is_object())
      return nullptr;
    const auto it = action.parameters->find(name);
    return it == action.parameters->end() ? nullptr : &*it;
  };
  if (action.action == "finish") {
    // The revision must have moved: an action sent at revision 4 needs a view at 5 or later, so an
    // old view cannot pass for the outcome.
    return view.revision() > action.expected_revision &&
           view.status.status == types::Status::activated && view.project_id.has_value();
  }
  if (action.action == "review_suggestions") {
    const Value* proposal_ref = parameter("proposalRef");
    const Value* decision = parameter("decision");
    // Matching the operation identifier and proposal reference keeps another review, or a review
    // of an earlier proposal, from being taken for this one. The presence tests stand before the
    // dereferences they guard, so keep the order.
    if (view.revision() <= action.expected_revision || !suggestion_review_operation_id ||
        *suggestion_review_operation_id != action.operation_id || !view.exploration.proposal ||
        proposal_ref == nullptr || !proposal_ref->is_string() ||
        proposal_ref->get<std::string>() != view.exploration.proposal->ref || decision == nullptr ||
        !decision->is_string() || !view.suggestion_decision)
      return false;
    const std::string word = decision->get<std::string>();
    // The requested word must agree with the recorded decision. Asking for "apply" when the
    // suggestion was declined is not observed, nor is any other word.
    return (word == "apply" && *view.suggestion_decision == SuggestionDecision::applied) ||
           (word == "decline" && *view.suggestion_decision == SuggestionDecision::declined);
  }
  if (action.action == "stop_exploration")
    return observes_explorer_stop(view, action);
  return false;
}

// ---- reading and writing ----

Read<WorkflowView> read_view(const Value& value, std::string_view path) {
  // Members are read in the order of kViewMembers, so if several are bad, the error names the
  // earliest one in that order.
  CALDERMOSS_TRY(form, object_form(value, kViewMembers, "struct WorkflowView", path));
  CALDERMOSS_TRY(r, object_of(form, path));
  CALDERMOSS_TRY(status_value, r.value("status"));
  CALDERMOSS_TRY(status, types::StatusViewForm::read(*status_value, r.member_path("status")));
  CALDERMOSS_TRY(implementation, r.string("implementation"));
  CALDERMOSS_TRY(origin, r.string("origin"));
  CALDERMOSS_TRY(project_id, nullable_text(r, "projectId"));
  CALDERMOSS_TRY(exploration_value, r.value("exploration"));
  CALDERMOSS_TRY(exploration, read_exploration(*exploration_value, r.member_path("exploration")));
  CALDERMOSS_TRY(suggestion, types::required_nullable<SuggestionDecision>(
                                 r, "suggestionDecision", [](const Value& v, std::string_view p) {
                                   return types::read_enum<SuggestionDecision>(v, p);
                                 }));
  CALDERMOSS_TRY(source_value, r.value("source"));
  CALDERMOSS_TRY(source,
                 source_types::SourceViewForm::read(*source_value, r.member_path("source")));
  CALDERMOSS_TRY(options_value, r.value("sourceOptions"));
  CALDERMOSS_TRY(options,
                 review_view::ReviewOptions::read(*options_value, r.member_path("sourceOptions")));
  WorkflowView view;
  view.status = std::move(status);
  view.implementation = std::move(implementation);
  view.origin = std::move(origin);
  view.project_id = std::move(project_id);
  view.exploration = std::move(exploration);
  view.suggestion_decision = suggestion;
  view.source = std::move(source);
  view.source_options = std::move(options);
  CALDERMOSS_TRY_ASSIGN(view.copied, r.boolean("copied"));
  // The one view member that may be missing. A false is accepted at this stage and refused later
  // by WorkflowView::valid().
  CALDERMOSS_TRY_ASSIGN(view.copy_check_active, r.optional_boolean("copyCheckActive"));
  CALDERMOSS_TRY(analysis_value, r.value("analysis"));
  CALDERMOSS_TRY_ASSIGN(view.analysis, discovery_analysis_types::read_analysis_view(
                                           *analysis_value, r.member_path("analysis")));
  CALDERMOSS_TRY_ASSIGN(
      view.activity,
      types::required_nullable<discovery_activity_types::DiscoveryActivityProjection>(
          r, "activity", [](const Value& v, std::string_view p) {
            return discovery_activity_types::read_projection(v, p);
          }));
  CALDERMOSS_TRY_ASSIGN(view.draft, types::required_nullable<ReviewDraft>(r, "draft", read_draft));
  // Kept as received so that writing the view gives the same record back; beyond being an object,
  // its content is not looked at until valid().
  CALDERMOSS_TRY_ASSIGN(view.environment,
                        types::required_nullable<Value>(r, "environment", any_object));
  CALDERMOSS_TRY_ASSIGN(view.environment_decision, nullable_text(r, "environmentDecision"));
  CALDERMOSS_TRY_ASSIGN(view.follow_up,
                        types::required_nullable<WorkflowFollowUp>(r, "followUp", read_follow_up));
  CALDERMOSS_TRY(continuation_value, r.value("continuation"));
  CALDERMOSS_TRY_ASSIGN(view.continuation, review_continuation::read_continuation(
                                               *continuation_value, r.member_path("continuation")));
  CALDERMOSS_CHECK(r.finish());
  return view;
}

Read<WorkflowReply> read_reply(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(form, object_form(value, kReplyMembers, "struct WorkflowReply", path));
  CALDERMOSS_TRY(r, object_of(form, path));
  CALDERMOSS_TRY(view_value, r.value("view"));
  CALDERMOSS_TRY(view, read_view(*view_value, r.member_path("view")));
  CALDERMOSS_TRY(source_value, r.value("source"));
  CALDERMOSS_TRY(source,
                 source_types::StoredSourceForm::read(*source_value, r.member_path("source")));
  WorkflowReply reply;
  reply.view = std::move(view);
  reply.source = std::move(source);
  CALDERMOSS_TRY_ASSIGN(reply.copy, types::required_nullable<Value>(r, "copy", any_object));
  // Absent and null both mean no operation, which lets the array form fill the position with null.
  // The same double test is made for the owner inside it.
  if (const Value* op = r.optional_value("sourceOperation"); op != nullptr && !op->is_null()) {
    CALDERMOSS_TRY(op_form, object_form(*op, kOperationMembers, "struct SourceOperation",
                                        r.member_path("sourceOperation")));
    CALDERMOSS_TRY(o, object_of(op_form, r.member_path("sourceOperation")));
    SourceOperation operation;
    CALDERMOSS_TRY_ASSIGN(operation.operation_id, o.string("operationId"));
    if (const Value* owner = o.optional_value("owner"); owner != nullptr && !owner->is_null()) {
      CALDERMOSS_TRY_ASSIGN(operation.owner, read_owner(*owner, o.member_path("owner")));
    }
    CALDERMOSS_TRY_ASSIGN(operation.legacy_observed_boot, optional_text(o, "legacyObservedBoot"));
    CALDERMOSS_CHECK(o.finish());
    reply.source_operation = std::move(operation);
  }
  CALDERMOSS_TRY_ASSIGN(reply.source_completion_id, optional_text(r, "sourceCompletionId"));
  CALDERMOSS_TRY_ASSIGN(reply.suggestion_review_operation_id,
                        optional_text(r, "suggestionReviewOperationId"));
  CALDERMOSS_CHECK(r.finish());
  return reply;
}

// Naming a member of out creates it as null and hands the nested writer a reference to fill. Empty
// values are written as null because read_view needs them present; copyCheckActive is the
// exception and is left out.
Value write_view(const WorkflowView& view) {
  Value out = Value::object();
  types::StatusViewForm::write(view.status, out["status"]);
  out["implementation"] = view.implementation;
  out["origin"] = view.origin;
  out["projectId"] = text_or_null(view.project_id);
  write_exploration(view.exploration, out["exploration"]);
  out["suggestionDecision"] =
      view.suggestion_decision ? name_of(*view.suggestion_decision) : Value(nullptr);
  source_types::SourceViewForm::write(view.source, out["source"]);
  out["sourceOptions"] = view.source_options.write();
  out["copied"] = view.copied;
  if (view.copy_check_active)
    out["copyCheckActive"] = *view.copy_check_active;
  discovery_analysis_types::write_analysis_view(view.analysis, out["analysis"]);
  if (view.activity)
    discovery_activity_types::write_projection(*view.activity, out["activity"]);
  else
    out["activity"] = nullptr;
  if (view.draft)
    write_draft(*view.draft, out["draft"]);
  else
    out["draft"] = nullptr;
  out["environment"] = view.environment ? *view.environment : Value(nullptr);
  out["environmentDecision"] = text_or_null(view.environment_decision);
  if (view.follow_up)
    out["followUp"] = Value{{"kind", view.follow_up->kind},
                            {"goal", view.follow_up->goal},
                            {"decision", view.follow_up->decision}};
  else
    out["followUp"] = nullptr;
  review_continuation::write_continuation(view.continuation, out["continuation"]);
  return out;
}

}  // namespace caldermoss::project_imports::workflow_commands::contract
