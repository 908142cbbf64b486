/*
 * Holds the rules for choosing an import's source and the JSON shapes the choice travels in. Small
 * checks on identifiers, revisions, labels and locators feed the valid() methods; the stored
 * source and its view share one check of their common members, and each then ties its selection to
 * the source revision in its own way. Records that are read from JSON go through the field tables,
 * while the selection request and the commit input are built member by member.
 */
#include "imports/source/types/source_types.hpp"

#include <nlohmann/json.hpp>

#include "imports/source/github/hosts/source_github_hosts.hpp"
#include "imports/types/forms.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_types {
namespace {

bool identifier(std::string_view text) {
  return safe_text::uuid(text);
}

// Repository names may also hold an underscore or a dot; owners may not, so the caller says which
// set applies.
bool in_set(char c, bool allow_underscore_dot) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
    return true;
  return allow_underscore_dot && (c == '_' || c == '.');
}

// Rules 1 to 4 shared by the stored source and its view.
template <class R>
bool source_head_valid(const R& r) {
  if (!identifier(r.import_ref) || !source_types::revision(r.revision))
    return false;
  // An operation id makes sense only beside the selection it produced. A selection without an
  // operation id passes.
  if (r.selection_operation_id && (!identifier(*r.selection_operation_id) || !r.selection))
    return false;
  return !r.suggested_github_locator || valid_github_locator(*r.suggested_github_locator);
}

}  // namespace

// Counts as UTF-16 does: "a" followed by U+1F600 gives 1 + 2 = 3. Text that cannot be decoded
// gives SIZE_MAX, so a caller's "at most" test fails without a separate error path.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const auto decoded = text::decode_first(text);
    if (!decoded)
      return SIZE_MAX;
    units += decoded->code_point >= 0x10000 ? 2U : 1U;
    text.remove_prefix(decoded->length);
  }
  return units;
}

// Zero fails, so a source revision, which is 0 before any selection, is compared directly where it
// may be unset.
bool revision(std::uint64_t value) {
  return value >= 1 && value <= kMaxRevision;
}

bool label(std::string_view text) {
  return safe_text::safe_text(text, kLabelMax) && utf16_units(text) <= kLabelMax;
}

// Accepts https, the configured host, an owner and a repository name, with one optional slash at
// the end and nothing more.
bool valid_github_locator(std::string_view text) {
  if (text.size() > 512)
    return false;
  // The host the build's GitHub is at, so that a test build's local GitHub names its own.
  const std::string prefix = "https://" + source_github_hosts::current().web_host + "/";
  // Scheme and host match in any letter case. The prefix ends in a slash, so a longer host name
  // that merely starts with the same letters does not match.
  if (text.size() < prefix.size() || !text::ascii_iequals(text.substr(0, prefix.size()), prefix))
    return false;
  std::string_view rest = text.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // A slash at the start means an empty owner, and no slash means that there is no repository
  // name.
  if (slash == 0 || slash == std::string_view::npos)
    return false;
  const std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // Only one slash is dropped. "owner/name/" passes, but "owner/name//" and "owner/name/tree" keep
  // a slash in the name, which the character check below refuses, as it does a query or a
  // fragment.
  if (name.ends_with('/'))
    name.remove_suffix(1);
  if (name.empty())
    return false;
  for (char c : owner) {
    if (!in_set(c, false))
      return false;
  }
  for (char c : name) {
    if (!in_set(c, true))
      return false;
  }
  // These three names use only permitted characters, so they need their own refusal, and lower
  // case catches ".GIT" too. The whole name is compared, so "tool.git" still passes.
  const std::string lower = text::ascii_lower(name);
  return lower != "." && lower != ".." && lower != ".git";
}

bool PendingSelection::valid() const {
  // `label` is qualified because the member of that name hides the function. A selection already
  // marked reviewed is refused: a pending one has its review still ahead.
  return identifier(selection_ref) && revision(selection_revision) && source_types::label(label) &&
         !reviewed;
}

bool StoredSource::valid() const {
  if (!source_head_valid(*this))
    return false;
  if (selection) {
    // The selection must be the one the current source revision stands for; an older selection
    // beside a newer revision fails.
    if (!selection->valid() || selection->selection_revision != source_revision)
      return false;
    // A GitHub selection must carry no native generation, and any other must carry a valid one.
    if (selection->mode == SourceMode::github)
      return !native_generation;
    return native_generation && identifier(*native_generation);
  }
  // Without a selection the source is untouched: revision 0 and no generation left over.
  return source_revision == 0 && !native_generation;
}

bool SourceView::valid() const {
  if (!source_head_valid(*this))
    return false;
  if (selection) {
    if (!selection->valid() || selection->selection_revision != source_revision)
      return false;
    // `selected` fits either kind of source, but only a local one can ask to be selected again. A
    // selection together with `none` fails.
    if (availability == Availability::selected)
      return true;
    return availability == Availability::reselect_required && selection->mode == SourceMode::local;
  }
  return source_revision == 0 && availability == Availability::none;
}

bool SelectionReceipt::valid() const {
  // The revision and the source revision are separate counters; only the source revision has to
  // equal the selection's own.
  return identifier(import_ref) && source_types::revision(revision) && selection.valid() &&
         source_revision == selection.selection_revision;
}

bool SourcePreflight::valid() const {
  if (!source.valid())
    return false;
  // No replay is a normal answer. One that is present must be valid and belong to the same import
  // as the source.
  if (!replay)
    return true;
  return replay->valid() && replay->import_ref == source.import_ref;
}

// The mode is derived from whether a locator is present, so the two cannot disagree. Without a
// locator the member is left out, not sent as null.
json::Value SelectionRequest::body() const {
  json::Value out = json::Value::object();
  out["expectedRevision"] = input.expected_revision;
  if (github_locator)
    out["githubLocator"] = *github_locator;
  out["importRef"] = input.import_ref;
  out["mode"] = github_locator ? "github" : "local";
  out["operationId"] = input.operation_id;
  return out;
}

json::Value CommitInput::to_json() const {
  json::Value action = json::Value::object();
  if (github_locator)
    action["githubLocator"] = *github_locator;
  action["kind"] = "select_source";
  action["label"] = selection.label;
  action["mode"] = std::string(named_enum::to_string(selection.mode));
  // Unlike the locator, which is left out when absent, this member is always written, with null
  // for no generation.
  action["nativeGeneration"] =
      native_generation ? json::Value(*native_generation) : json::Value(nullptr);
  action["reviewed"] = selection.reviewed;
  action["selectionRef"] = selection.selection_ref;
  action["selectionRevision"] = selection.selection_revision;

  json::Value out = json::Value::object();
  // `action` is moved from here, so anything added to it must be set above this line.
  out["action"] = std::move(action);
  out["expectedRevision"] = expected_revision;
  out["importRef"] = import_ref;
  out["operationId"] = operation_id;
  out["sourceRevision"] = source_revision;
  return out;
}

namespace {

namespace record = json::record;
using import_forms::Name;
using import_forms::Object;
using record::nullable;
using record::optional;
using record::required;
using record::Text;
using record::U64;

constexpr auto kPendingSelection = record::fields<PendingSelection>(
    required<Name<SourceMode>>("mode", &PendingSelection::mode),
    required<Text>("selectionRef", &PendingSelection::selection_ref),
    required<U64>("selectionRevision", &PendingSelection::selection_revision),
    required<Text>("label", &PendingSelection::label),
    required<record::Bool>("reviewed", &PendingSelection::reviewed));
using Selection = Object<kPendingSelection>;

constexpr auto kStoredSource = record::fields<StoredSource>(
    required<Text>("importRef", &StoredSource::import_ref),
    required<U64>("revision", &StoredSource::revision),
    required<U64>("sourceRevision", &StoredSource::source_revision),
    optional<Text>("selectionOperationId", &StoredSource::selection_operation_id),
    nullable<Selection>("selection", &StoredSource::selection),
    nullable<Text>("nativeGeneration", &StoredSource::native_generation),
    nullable<Text>("suggestedGithubLocator", &StoredSource::suggested_github_locator),
    nullable<Name<SuggestedSourceKind>>("suggestedSourceKind",
                                        &StoredSource::suggested_source_kind),
    required<record::Bool>("canSelect", &StoredSource::can_select));

// The view has no nativeGeneration member; `availability` tells its reader whether the selection
// still stands.
constexpr auto kSourceView = record::fields<SourceView>(
    required<Text>("importRef", &SourceView::import_ref),
    required<U64>("revision", &SourceView::revision),
    required<U64>("sourceRevision", &SourceView::source_revision),
    optional<Text>("selectionOperationId", &SourceView::selection_operation_id),
    nullable<Selection>("selection", &SourceView::selection),
    required<Name<Availability>>("availability", &SourceView::availability),
    nullable<Text>("suggestedGithubLocator", &SourceView::suggested_github_locator),
    nullable<Name<SuggestedSourceKind>>("suggestedSourceKind", &SourceView::suggested_source_kind),
    required<record::Bool>("canSelect", &SourceView::can_select));

constexpr auto kSelectionReceipt = record::fields<SelectionReceipt>(
    required<Text>("importRef", &SelectionReceipt::import_ref),
    required<U64>("revision", &SelectionReceipt::revision),
    required<U64>("sourceRevision", &SelectionReceipt::source_revision),
    required<Selection>("selection", &SelectionReceipt::selection));

constexpr auto kSourcePreflight = record::fields<SourcePreflight>(
    required<Object<kStoredSource>>("source", &SourcePreflight::source),
    nullable<Object<kSelectionReceipt>>("replay", &SourcePreflight::replay));

constexpr auto kConversationOrigin = record::fields<ConversationOrigin>(
    required<Text>("threadRef", &ConversationOrigin::thread_ref));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(PendingSelectionForm, kPendingSelection)
CALDERMOSS_IMPORT_FORM_OF(StoredSourceForm, kStoredSource)
CALDERMOSS_IMPORT_FORM_OF(SourceViewForm, kSourceView)
CALDERMOSS_IMPORT_FORM_OF(SelectionReceiptForm, kSelectionReceipt)
CALDERMOSS_IMPORT_FORM_OF(SourcePreflightForm, kSourcePreflight)
CALDERMOSS_IMPORT_FORM_OF(ConversationOriginForm, kConversationOrigin)

}  // namespace caldermoss::imports::source_types
