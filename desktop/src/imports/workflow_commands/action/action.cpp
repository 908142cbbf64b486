/*
 * Reads, checks and writes one wizard action, and derives the copy step that follows an approval.
 * Reading splits a JSON object into four named members and a parameters object without judging the
 * values, so a caller has to run valid() before relying on the result. That check looks the action
 * word up in a table, refuses parameter names the word does not list, and then applies the rules
 * for that word. The project destination is worked out in one place, used both by these rules and
 * when the copy step is built.
 */
#include "imports/workflow_commands/action/action.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/types/source_types.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::workflow_commands::action {
namespace {

using json::Value;
using source_review_input::git_ref;

// This is 2^53 - 1, the end of the range in which a double holds every integer exactly; valid()
// refuses larger revisions.
constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;
// Tested before the references are walked, so it also bounds the set built to find duplicates.
constexpr std::size_t kMaxEntryRefs = 100000;

// The list holds the names a kind may carry, not those it must carry; kind_rules() decides which
// are required.
struct Kind {
  std::string_view name;
  std::vector<std::string_view> parameters;
};

// Built on the first call and shared afterwards. A word added here without a branch in
// kind_rules() is accepted on its parameter names alone, with no check of their values.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table{
      {"retry", {}},
      {"cancel", {}},
      {"reconcile", {}},
      {"choose_local", {}},
      {"github", {"githubLocator"}},
      {"review", {"draft"}},
      {"inspect", {"selectedRef", "localMode"}},
      {"start_copy", {"projectName", "workspaceRootId"}},
      {"approve_source",
       {"inspectionRef", "contentChoice", "prBase", "entryRefs", "projectName", "workspaceRootId",
        "allChanges"}},
      {"confirm_boundary", {"inspectionRef", "proposedBoundaryRef"}},
      {"stop_exploration", {"attemptRef"}},
      {"retry_exploration", {"includePreviewSetup"}},
      {"finish", {"explore", "includePreviewSetup"}},
      {"follow_up", {"decision"}},
      {"review_suggestions", {"proposalRef", "decision", "include"}},
      {"authorize_publication", {"baseBranch"}},
  };
  return table;
}

// Typed lookups over a borrowed parameters object. The object must outlive this reader, and the
// pointers it returns point into that object.
class Parameters {
 public:
  explicit Parameters(const Value& object) : object_(object) {}
  const Value* get(std::string_view name) const {
    const auto it = object_.find(std::string(name));
    return it == object_.end() ? nullptr : &*it;
  }
  // Null stands both for an absent member and for one that is not a string, so callers cannot tell
  // the two apart.
  const std::string* text(std::string_view name) const {
    const Value* v = get(name);
    return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
  }
  bool uuid(std::string_view name) const {
    const std::string* t = text(name);
    return t != nullptr && safe_text::uuid(*t);
  }
  bool word(std::string_view name, std::initializer_list<std::string_view> words) const {
    const std::string* t = text(name);
    return t != nullptr && std::ranges::find(words, std::string_view(*t)) != words.end();
  }
  // Absent passes, but an explicit null does not, because null is not a boolean.
  bool optional_bool(std::string_view name) const {
    const Value* v = get(name);
    return v == nullptr || v->is_boolean();
  }
  // null, or a text that names a Git reference.
  bool ref_or_null(std::string_view name) const {
    // The member itself is required: leaving it out fails, while sending null passes.
    const Value* v = get(name);
    if (v == nullptr)
      return false;
    return v->is_null() || (v->is_string() && git_ref(v->get<std::string>()));
  }

 private:
  const Value& object_;
};

// Equal size plus a hit for each name means exactly these five members. A sixth member fails on
// size, and a misspelled one among five fails on lookup.
bool include_shape(const Value& include) {
  static constexpr std::array<std::string_view, 5> kMembers{"description", "guidance", "notes",
                                                            "previews", "environment"};
  if (!include.is_object() || include.size() != kMembers.size())
    return false;
  for (std::string_view m : kMembers) {
    const auto it = include.find(std::string(m));
    if (it == include.end() || !it->is_boolean())
      return false;
  }
  return true;
}

// Runs after valid() has refused unknown actions and unlisted parameter names, so only presence
// and values remain to be checked here.
bool kind_rules(const WorkflowAction& a, const Parameters& p) {
  const std::string& k = a.action;
  if (k == "github") {
    const std::string* locator = p.text("githubLocator");
    return locator != nullptr && source_types::valid_github_locator(*locator);
  }
  if (k == "review") {
    const Value* draft = p.get("draft");
    if (draft == nullptr)
      return false;
    // ReviewDraft::valid() lets an empty name through, so this action asks for a name itself.
    auto read = contract::read_draft(*draft);
    return read && !read->name.empty() && read->valid();
  }
  if (k == "inspect") {
    // The reference must be sent, even if as null. The mode may be left out, but a null mode fails
    // because text() finds no string.
    return p.ref_or_null("selectedRef") &&
           (p.get("localMode") == nullptr ||
            p.word("localMode", {"full", "files_only", "committed_only"}));
  }
  if (k == "start_copy")
    return a.destination().has_value();
  if (k == "approve_source") {
    if (!a.destination() || !p.optional_bool("allChanges") || !p.uuid("inspectionRef") ||
        !p.word("contentChoice", {"committed", "selected_files", "selected_changes"}) ||
        !p.ref_or_null("prBase"))
      return false;
    // Required, though an empty array passes.
    const Value* refs = p.get("entryRefs");
    if (refs == nullptr || !refs->is_array() || refs->size() > kMaxEntryRefs)
      return false;
    std::set<std::string> seen;
    for (const Value& ref : *refs) {
      // The string test comes first because get<std::string>() throws on other types. A repeated
      // reference fails on its second insert, so [a, b, a] is refused at the third element.
      if (!ref.is_string() || !safe_text::uuid(ref.get<std::string>()) ||
          !seen.insert(ref.get<std::string>()).second)
        return false;
    }
    return true;
  }
  if (k == "confirm_boundary")
    return p.uuid("inspectionRef") && p.uuid("proposedBoundaryRef");
  if (k == "stop_exploration")
    return p.uuid("attemptRef");
  if (k == "retry_exploration")
    return p.optional_bool("includePreviewSetup");
  if (k == "finish")
    return p.optional_bool("explore") && p.optional_bool("includePreviewSetup");
  if (k == "follow_up")
    return p.word("decision", {"continue", "decline"});
  if (k == "review_suggestions") {
    if (!p.uuid("proposalRef") || !p.word("decision", {"apply", "decline"}))
      return false;
    // A declined review may omit this member, but if it is sent its shape must still be right.
    const Value* include = p.get("include");
    if (include != nullptr && !include_shape(*include))
      return false;
    // Dereferencing is sound because word() has already established that the decision is a string.
    if (*p.text("decision") == "apply") {
      if (include == nullptr)
        return false;
      // Applying must select something: five false members are refused, one true among them is
      // enough. Reading each as a boolean cannot throw after include_shape().
      bool any = false;
      for (const auto& [_, v] : include->items())
        any = any || v.get<bool>();
      return any;
    }
    return true;
  }
  if (k == "authorize_publication") {
    const std::string* base = p.text("baseBranch");
    return base != nullptr && git_ref(*base);
  }
  return true;  // retry, cancel, reconcile, choose_local
}

}  // namespace

// Uses the member names destination() looks up, so the result can serve directly as the parameters
// of a "start_copy".
Value write_destination(const ReviewedDestination& d) {
  return Value{{"projectName", d.project_name}, {"workspaceRootId", d.workspace_root_id}};
}

bool WorkflowAction::valid() const {
  // Zero is refused, which also catches a record whose revision was left at its default.
  if (!safe_text::uuid(import_ref) || !safe_text::uuid(operation_id) || expected_revision == 0 ||
      expected_revision > kMaxRevision)
    return false;
  const auto& table = kinds();
  const auto kind = std::ranges::find(table, std::string_view(action), &Kind::name);
  if (kind == table.end() || !parameters.is_object())
    return false;
  // read_action() files every member it does not know under the parameters, so a misspelled member
  // is rejected here, not while reading.
  for (const auto& [name, _] : parameters.items()) {
    if (std::ranges::find(kind->parameters, std::string_view(name)) == kind->parameters.end())
      return false;
  }
  return kind_rules(*this, Parameters(parameters));
}

// The name is checked as received and normalised only in the result; the parameters keep the
// received spelling.
std::optional<ReviewedDestination> WorkflowAction::destination() const {
  const Parameters p(parameters);
  const std::string* name = p.text("projectName");
  const std::string* root = p.text("workspaceRootId");
  if (name == nullptr || root == nullptr || !contract::valid_project_name(*name) ||
      !safe_text::uuid(*root))
    return std::nullopt;
  return ReviewedDestination{contract::normalize_project_name(*name), *root};
}

std::optional<std::string> WorkflowAction::text_parameter(std::string_view name) const {
  const std::string* t = Parameters(parameters).text(name);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// The result points at this action's parameters, so it must not outlive the action.
contract::ObservedAction WorkflowAction::observed() const {
  return contract::ObservedAction{import_ref, operation_id, expected_revision, action, &parameters};
}

// Gives a follow-on only when the reply proves that this very approval completed. Any doubt,
// including a requested stop or a cancelled import, yields none.
std::optional<WorkflowAction> WorkflowAction::approved_copy(
    const contract::WorkflowReply& reply) const {
  if (action != "approve_source")
    return std::nullopt;
  const types::StatusView& status = reply.view.status;
  if (status.stop_requested.value_or(false) || status.status == types::Status::cancelled)
    return std::nullopt;
  if (reply.source.import_ref != import_ref)
    return std::nullopt;
  // The completion must carry this action's operation id; one left by another approval of the same
  // import does not count.
  if (!reply.source_completion_id || *reply.source_completion_id != operation_id)
    return std::nullopt;
  if (!reply.view.source_options.has_review())
    return std::nullopt;
  auto target = destination();
  if (!target)
    return std::nullopt;
  WorkflowAction follow_on;
  follow_on.import_ref = import_ref;
  // The operation id is carried over, but the revision comes from the reply: an approval sent at
  // revision 4 and answered at 5 gives a copy that expects 5.
  follow_on.operation_id = operation_id;
  follow_on.action = "start_copy";
  follow_on.expected_revision = reply.source.revision;
  follow_on.parameters = write_destination(*target);
  return follow_on;
}

namespace {

namespace record = json::record;

// The named members; every other member is a parameter of the action.
constexpr auto kAction = record::fields<WorkflowAction>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<record::Text>("importRef", &WorkflowAction::import_ref),
    record::required<record::U64>("expectedRevision", &WorkflowAction::expected_revision),
    record::required<record::Text>("operationId", &WorkflowAction::operation_id),
    record::required<record::Text>("action", &WorkflowAction::action));

bool named(std::string_view name) {
  for (std::string_view n : kAction.names) {
    if (n == name)
      return true;
  }
  return false;
}

}  // namespace

// With "action", the other three named members and "attemptRef" in the input, only "attemptRef"
// ends up in the parameters.
std::expected<WorkflowAction, json::ReadError> read_action(const Value& value) {
  CALDERMOSS_TRY(a, record::read(kAction, value));
  // The names are distinct and none of the record's own: each appended without a search.
  for (const auto& [name, member] : value.items()) {
    if (!named(name))
      json::append_member(a.parameters, name, member);
  }
  return a;
}

Value write_action(const WorkflowAction& a) {
  Value out = record::write(kAction, a);
  const Value params = record::sorted(a.parameters);
  for (const auto& [name, member] : params.items()) {
    // Parameters set by hand may reuse a named member's name. Assigning then replaces the value
    // already written, where appending would add the same name twice.
    if (named(name))
      out[name] = member;
    else
      json::append_member(out, name, member);
  }
  return out;
}

}  // namespace caldermoss::imports::workflow_commands::action
