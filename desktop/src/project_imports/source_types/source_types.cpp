/*
 * Checks the records that describe the source chosen for an import and converts them to and from
 * JSON. The JsonRecord readers test shape alone, meaning members, types and enumeration names, and
 * never call valid(), so code that relies on ranges or on fields agreeing has to call valid()
 * after a read. The valid() methods build on one another: a preflight checks its source and
 * replay, and those check the selection inside them. The two request builders go outward only and
 * validate nothing. Readers and writers must keep the same member names, because an unknown member
 * is an error on reading.
 */
#include "project_imports/source_types/source_types.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/source_github_hosts/source_github_hosts.hpp"
#include "project_imports/types/safe_text.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::source_types {
namespace {

// Import refs, selection refs, operation ids and native generations are all checked through this
// one test, so a change here changes the accepted form of each of them.
bool identifier(std::string_view text) {
  return types::uuid(text);
}

// Spelling out the ASCII ranges keeps the answer independent of the locale, and the bytes of a
// multi-byte UTF-8 character fail because they lie above these ranges.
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
  // An operation id without a selection is refused, while a selection without an operation id
  // passes.
  if (r.selection_operation_id && (!identifier(*r.selection_operation_id) || !r.selection))
    return false;
  return !r.suggested_github_locator || valid_github_locator(*r.suggested_github_locator);
}

}  // namespace

// Counts the UTF-16 code units the UTF-8 text would take. Code points from 0x10000 up need a
// surrogate pair, so the letter a followed by U+1F600 gives 1 + 2 = 3. Empty text gives 0.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const auto decoded = text::decode_first(text);
    // Undecodable bytes give the largest possible count, so a caller that compares the result with
    // an upper limit refuses the text without a separate error path.
    if (!decoded)
      return SIZE_MAX;
    units += decoded->code_point >= 0x10000 ? 2U : 1U;
    text.remove_prefix(decoded->length);
  }
  return units;
}

// Zero is outside the range, which leaves it free to mean that no source has been selected yet, as
// source_revision uses it in the valid() methods below.
bool revision(std::uint64_t value) {
  return value >= 1 && value <= kMaxRevision;
}

// The second test counts UTF-16 units, so a character outside the basic plane uses up two of the
// kLabelMax places.
bool label(std::string_view text) {
  return types::safe_text(text, kLabelMax) && utf16_units(text) <= kLabelMax;
}

// Accepts the prefix followed by an owner, a slash, a name and at most one closing slash. After
// the prefix, acme/tool/ gives the owner acme and the name tool, while acme/tool/issues fails
// because the slash left in the name is outside the allowed set.
bool valid_github_locator(std::string_view text) {
  // The limit is in bytes and includes the scheme and host.
  if (text.size() > 512)
    return false;
  // The host the build's GitHub is at, so that a test build's local GitHub names its own.
  const std::string prefix = "https://" + source_github_hosts::current().web_host + "/";
  // Scheme and host match in either case. The slash that ends the prefix matters: without it, a
  // longer host name that merely begins with the expected one would match too.
  if (text.size() < prefix.size() || !text::ascii_iequals(text.substr(0, prefix.size()), prefix))
    return false;
  std::string_view rest = text.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  // A slash at position 0 means an empty owner, and no slash at all means that the name is
  // missing.
  if (slash == 0 || slash == std::string_view::npos)
    return false;
  const std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // Just one closing slash is dropped. With tool// a slash stays in the name and the character
  // check below refuses it.
  if (name.ends_with('/'))
    name.remove_suffix(1);
  if (name.empty())
    return false;
  // Owners have the narrower alphabet of letters, digits and hyphen. Names may also hold
  // underscores and dots.
  for (char c : owner) {
    if (!in_set(c, false))
      return false;
  }
  for (char c : name) {
    if (!in_set(c, true))
      return false;
  }
  // These three names pass the character check but have a special meaning as a directory name.
  // Lowering the case first also refuses .GIT, while a name such as tool.git is accepted.
  const std::string lower = text::ascii_lower(name);
  return lower != "." && lower != ".." && lower != ".git";
}

// A selection already marked as reviewed does not count as pending and fails. The label check is
// qualified because the member of the same name hides the free function.
bool PendingSelection::valid() const {
  return identifier(selection_ref) && revision(selection_revision) && source_types::label(label) &&
         !reviewed;
}

bool StoredSource::valid() const {
  if (!source_head_valid(*this))
    return false;
  if (selection) {
    // The source revision must be the one the selection was made at: a source at revision 4
    // holding a selection from revision 3 is refused.
    if (!selection->valid() || selection->selection_revision != source_revision)
      return false;
    // A GitHub source must not carry a native generation, whereas a local one must have it, and in
    // identifier form.
    if (selection->mode == SourceMode::github)
      return !native_generation;
    return native_generation && identifier(*native_generation);
  }
  // With no selection the source revision has to be 0, a value revision() refuses, so it cannot be
  // mistaken for that of a real selection.
  return source_revision == 0 && !native_generation;
}

// Follows the same selection rules as StoredSource::valid, but has an availability where the
// stored record has a native generation.
bool SourceView::valid() const {
  if (!source_head_valid(*this))
    return false;
  if (selection) {
    if (!selection->valid() || selection->selection_revision != source_revision)
      return false;
    // A selected source may be of either mode, but asking for a new selection makes sense for
    // local ones alone. Availability none together with a selection is refused.
    if (availability == Availability::selected)
      return true;
    return availability == Availability::reselect_required && selection->mode == SourceMode::local;
  }
  return source_revision == 0 && availability == Availability::none;
}

// The selection is not optional here. As its own check demands a revision of at least 1, the
// source revision of a valid receipt cannot be 0.
bool SelectionReceipt::valid() const {
  return identifier(import_ref) && source_types::revision(revision) && selection.valid() &&
         source_revision == selection.selection_revision;
}

bool SourcePreflight::valid() const {
  if (!source.valid())
    return false;
  // Having no replay is valid. When there is one, it must belong to the same import as the source.
  if (!replay)
    return true;
  return replay->valid() && replay->import_ref == source.import_ref;
}

json::Value SelectionRequest::body() const {
  json::Value out = json::Value::object();
  out["expectedRevision"] = input.expected_revision;
  if (github_locator)
    out["githubLocator"] = *github_locator;
  out["importRef"] = input.import_ref;
  // The mode is derived from the presence of the locator, so the two cannot contradict each other.
  // A local request leaves the githubLocator member out.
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
  // Here the mode comes from the selection and not from the locator, unlike in
  // SelectionRequest::body, so whoever fills the input has to keep the two in step.
  action["mode"] = std::string(named_enum::to_string(selection.mode));
  // This member is written even without a value, as null, whereas githubLocator is left out when
  // unset.
  action["nativeGeneration"] =
      native_generation ? json::Value(*native_generation) : json::Value(nullptr);
  action["reviewed"] = selection.reviewed;
  action["selectionRef"] = selection.selection_ref;
  action["selectionRevision"] = selection.selection_revision;

  json::Value out = json::Value::object();
  out["action"] = std::move(action);
  out["expectedRevision"] = expected_revision;
  out["importRef"] = import_ref;
  out["operationId"] = operation_id;
  out["sourceRevision"] = source_revision;
  return out;
}

}  // namespace caldermoss::project_imports::source_types

namespace caldermoss::project_imports::types {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;
namespace st = source_types;

template <class T>
using Read = std::expected<T, ReadError>;

// The path is the place of this object within the whole document. Nested reads extend it through
// member_path, so that an error names the exact member.
Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

template <named_enum::NamedEnum E>
Read<E> enum_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return read_enum<E>(*v, r.member_path(name));
}

// Present, and null or the member's type.
Read<std::optional<std::string>> nullable_string(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(s, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>{std::move(s)};
}

template <named_enum::NamedEnum E>
Read<std::optional<E>> nullable_enum(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(e, read_enum<E>(*v, r.member_path(name)));
  return std::optional<E>{e};
}

// Null is handled by the JsonRecord of the optional type, which record_value also uses for
// writing, so both directions share one idea of an empty record.
template <class T>
Read<std::optional<T>> nullable_record(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return JsonRecord<std::optional<T>>::read(*v, r.member_path(name));
}

Value nullable(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

template <class E>
Value nullable_name(const std::optional<E>& e) {
  return e ? Value(std::string(named_enum::to_string(*e))) : Value(nullptr);
}

template <class T>
Value record_value(const std::optional<T>& record) {
  Value out;
  JsonRecord<std::optional<T>>::write(record, out);
  return out;
}

}  // namespace

// Members are read in the order below and the first failure returns at once, so this order decides
// which error is reported when several members are bad.
Read<st::PendingSelection> JsonRecord<st::PendingSelection>::read(const Value& v,
                                                                  std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::PendingSelection s;
  CALDERMOSS_TRY_ASSIGN(s.mode, enum_member<st::SourceMode>(r, "mode"));
  CALDERMOSS_TRY_ASSIGN(s.selection_ref, r.string("selectionRef"));
  CALDERMOSS_TRY_ASSIGN(s.selection_revision, r.u64("selectionRevision"));
  CALDERMOSS_TRY_ASSIGN(s.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(s.reviewed, r.boolean("reviewed"));
  // This has to follow the last member read, because the reader learns the known names from those
  // reads and could otherwise take a member still to come for an unknown one.
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<st::PendingSelection>::write(const st::PendingSelection& s, Value& out) {
  out = Value::object();
  out["mode"] = std::string(named_enum::to_string(s.mode));
  out["selectionRef"] = s.selection_ref;
  out["selectionRevision"] = s.selection_revision;
  out["label"] = s.label;
  out["reviewed"] = s.reviewed;
}

Read<st::StoredSource> JsonRecord<st::StoredSource>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::StoredSource s;
  CALDERMOSS_TRY_ASSIGN(s.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(s.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(s.source_revision, r.u64("sourceRevision"));
  // This member may be missing altogether. The selection, native generation and both suggestions
  // must be present, with null standing for no value.
  CALDERMOSS_TRY_ASSIGN(s.selection_operation_id, r.optional_string("selectionOperationId"));
  CALDERMOSS_TRY_ASSIGN(s.selection, nullable_record<st::PendingSelection>(r, "selection"));
  CALDERMOSS_TRY_ASSIGN(s.native_generation, nullable_string(r, "nativeGeneration"));
  CALDERMOSS_TRY_ASSIGN(s.suggested_github_locator, nullable_string(r, "suggestedGithubLocator"));
  CALDERMOSS_TRY_ASSIGN(s.suggested_source_kind,
                        nullable_enum<st::SuggestedSourceKind>(r, "suggestedSourceKind"));
  CALDERMOSS_TRY_ASSIGN(s.can_select, r.boolean("canSelect"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<st::StoredSource>::write(const st::StoredSource& s, Value& out) {
  out = Value::object();
  out["importRef"] = s.import_ref;
  out["revision"] = s.revision;
  out["sourceRevision"] = s.source_revision;
  // Leaves the member out when unset, in line with the optional read above, while the nullable
  // members are written as null because their reader requires them to be present.
  if (s.selection_operation_id)
    out["selectionOperationId"] = *s.selection_operation_id;
  out["selection"] = record_value(s.selection);
  out["nativeGeneration"] = nullable(s.native_generation);
  out["suggestedGithubLocator"] = nullable(s.suggested_github_locator);
  out["suggestedSourceKind"] = nullable_name(s.suggested_source_kind);
  out["canSelect"] = s.can_select;
}

// Takes availability in place of nativeGeneration. As both readers refuse unknown members, the
// JSON of a stored source cannot be read as a view, nor the other way round.
Read<st::SourceView> JsonRecord<st::SourceView>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::SourceView s;
  CALDERMOSS_TRY_ASSIGN(s.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(s.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(s.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(s.selection_operation_id, r.optional_string("selectionOperationId"));
  CALDERMOSS_TRY_ASSIGN(s.selection, nullable_record<st::PendingSelection>(r, "selection"));
  CALDERMOSS_TRY_ASSIGN(s.availability, enum_member<st::Availability>(r, "availability"));
  CALDERMOSS_TRY_ASSIGN(s.suggested_github_locator, nullable_string(r, "suggestedGithubLocator"));
  CALDERMOSS_TRY_ASSIGN(s.suggested_source_kind,
                        nullable_enum<st::SuggestedSourceKind>(r, "suggestedSourceKind"));
  CALDERMOSS_TRY_ASSIGN(s.can_select, r.boolean("canSelect"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<st::SourceView>::write(const st::SourceView& s, Value& out) {
  out = Value::object();
  out["importRef"] = s.import_ref;
  out["revision"] = s.revision;
  out["sourceRevision"] = s.source_revision;
  if (s.selection_operation_id)
    out["selectionOperationId"] = *s.selection_operation_id;
  out["selection"] = record_value(s.selection);
  out["availability"] = std::string(named_enum::to_string(s.availability));
  out["suggestedGithubLocator"] = nullable(s.suggested_github_locator);
  out["suggestedSourceKind"] = nullable_name(s.suggested_source_kind);
  out["canSelect"] = s.can_select;
}

Read<st::SelectionReceipt> JsonRecord<st::SelectionReceipt>::read(const Value& v,
                                                                  std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::SelectionReceipt s;
  CALDERMOSS_TRY_ASSIGN(s.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(s.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(s.source_revision, r.u64("sourceRevision"));
  // A receipt needs an actual selection, so this goes through the plain record reader and not
  // through nullable_record.
  CALDERMOSS_TRY(selection, r.value("selection"));
  CALDERMOSS_TRY_ASSIGN(
      s.selection, JsonRecord<st::PendingSelection>::read(*selection, r.member_path("selection")));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<st::SelectionReceipt>::write(const st::SelectionReceipt& s, Value& out) {
  out = Value::object();
  out["importRef"] = s.import_ref;
  out["revision"] = s.revision;
  out["sourceRevision"] = s.source_revision;
  // Indexing creates the member as null, and the writer then turns that same value into an object
  // in place, which avoids a temporary.
  JsonRecord<st::PendingSelection>::write(s.selection, out["selection"]);
}

Read<st::SourcePreflight> JsonRecord<st::SourcePreflight>::read(const Value& v,
                                                                std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::SourcePreflight p;
  CALDERMOSS_TRY(source, r.value("source"));
  CALDERMOSS_TRY_ASSIGN(p.source,
                        JsonRecord<st::StoredSource>::read(*source, r.member_path("source")));
  // The replay member must be present even when there is nothing to replay, in which case it is
  // null.
  CALDERMOSS_TRY_ASSIGN(p.replay, nullable_record<st::SelectionReceipt>(r, "replay"));
  CALDERMOSS_CHECK(r.finish());
  return p;
}

void JsonRecord<st::SourcePreflight>::write(const st::SourcePreflight& p, Value& out) {
  out = Value::object();
  JsonRecord<st::StoredSource>::write(p.source, out["source"]);
  out["replay"] = record_value(p.replay);
}

// Takes the thread reference as any string, with no check of its form.
Read<st::ConversationOrigin> JsonRecord<st::ConversationOrigin>::read(const Value& v,
                                                                      std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  st::ConversationOrigin o;
  CALDERMOSS_TRY_ASSIGN(o.thread_ref, r.string("threadRef"));
  CALDERMOSS_CHECK(r.finish());
  return o;
}

void JsonRecord<st::ConversationOrigin>::write(const st::ConversationOrigin& o, Value& out) {
  out = Value::object();
  out["threadRef"] = o.thread_ref;
}

}  // namespace caldermoss::project_imports::types
