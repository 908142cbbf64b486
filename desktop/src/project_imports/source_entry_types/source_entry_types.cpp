/*
 * Turns review pages, their entries and change evidence into JSON and back, and checks them
 * against fixed rules. Reading and checking are separate: the JsonRecord readers settle shape and
 * member types, while the valid() functions judge ranges, references and paths, so a value that
 * reads well may still be invalid. An entry holds its staged and worktree changes as compact JSON
 * text; change_member makes that text on reading, change_value opens it again on writing, and
 * change_valid parses it to check it.
 */
#include "project_imports/source_entry_types/source_entry_types.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/source_manifest/source_manifest.hpp"
#include "project_imports/types/safe_text.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::source_entry_types {
namespace {

// An absent change is valid. Stored text must both parse and pass ChangeEvidence::valid, because
// from_compact alone accepts a rename without a previous path.
bool change_valid(const std::optional<std::string>& stored) {
  if (!stored)
    return true;
  const auto evidence = ChangeEvidence::from_compact(*stored);
  return evidence && evidence->valid();
}

}  // namespace

// A previous path goes with a rename and with no other kind. A rename without one gives true !=
// false and fails; another kind with one gives false != true and fails too. A path that is present
// must also be portable.
bool ChangeEvidence::valid() const {
  if ((change == ChangeKind::renamed) != previous_path.has_value())
    return false;
  return !previous_path || source_manifest::portable_path(*previous_path).has_value();
}

// Building the text by hand fixes the member order, change before previousPath, so equal evidence
// gives equal text.
std::string ChangeEvidence::compact() const {
  std::string out = "{\"change\":\"";
  out += named_enum::to_string(change);
  out += "\",\"previousPath\":";
  std::string path;
  // The path is built in its own string, so nothing a failed append leaves behind reaches the
  // output; such a path is written as null. On a rename, that null makes the text fail
  // change_valid later.
  if (previous_path && source_manifest::append_digest_string(path, *previous_path)) {
    out += path;
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

// Bad JSON and a wrong record shape both end as nullopt, without the reason. The result has not
// been through valid(); callers that need the rename rule must ask for it.
std::optional<ChangeEvidence> ChangeEvidence::from_compact(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return std::nullopt;
  auto read = types::JsonRecord<ChangeEvidence>::read(*value);
  if (!read)
    return std::nullopt;
  return *read;
}

bool valid(const ReviewEntry& e) {
  if (!types::uuid(e.entry_ref) || !source_manifest::portable_path(e.path))
    return false;
  // An unknown size passes, and so does a size of exactly kMaxEntryBytes.
  if (e.bytes && *e.bytes > kMaxEntryBytes)
    return false;
  if (!change_valid(e.staged_change) || !change_valid(e.worktree_change))
    return false;
  // Only a selectable entry is restricted here: it may be neither sensitive nor excluded. An entry
  // that is not selectable may be both.
  return !e.selectable || (!e.sensitive && !e.exclusion);
}

// An entry that cannot be selected never counts as changed, even when it is untracked or has
// stored changes.
bool changed(const ReviewEntry& e) {
  return e.selectable && (e.untracked || e.staged_change || e.worktree_change);
}

// The revision range includes both ends, and an empty entry list passes. A page must be marked
// complete even when it carries a cursor to a next page.
bool SourceReviewPage::valid() const {
  if (!types::uuid(import_ref) || !types::uuid(inspection_ref) || source_revision < 1 ||
      source_revision > 9007199254740991ULL || !inventory.valid() || entries.size() > kPageSize ||
      !complete || (next_cursor && !types::uuid(*next_cursor)))
    return false;
  for (const auto& entry : entries) {
    // The namespace is needed: inside this member function a plain valid would find
    // SourceReviewPage::valid, which takes no entry.
    if (!source_entry_types::valid(entry))
      return false;
  }
  return true;
}

}  // namespace caldermoss::project_imports::source_entry_types

namespace caldermoss::project_imports::types {

namespace et = source_entry_types;
using json::ObjectReader;
using json::ReadError;
using json::Value;

namespace {

// Text that does not parse comes out as null, just like an absent change, so run the entry's
// validity check before writing if that difference matters.
Value change_value(const std::optional<std::string>& stored) {
  if (!stored)
    return Value(nullptr);
  if (auto evidence = et::ChangeEvidence::from_compact(*stored)) {
    Value out;
    JsonRecord<et::ChangeEvidence>::write(*evidence, out);
    return out;
  }
  return Value(nullptr);
}

// Null becomes an empty optional. An object is read as ChangeEvidence and written back through
// compact(), so the stored text has the same member order whichever order the input used.
std::expected<std::optional<std::string>, ReadError> change_member(ObjectReader& r,
                                                                   std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(evidence, JsonRecord<et::ChangeEvidence>::read(*v, r.member_path(name)));
  return std::optional<std::string>{evidence.compact()};
}

// E appears only in the return type, so callers must name the enum themselves, as in
// word<et::EntryKind>(r, "kind").
template <class E>
std::expected<E, ReadError> word(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return read_enum<E>(*v, r.member_path(name));
}

}  // namespace

// Checks shape only: a rename with a null previousPath reads without error and is left for
// ChangeEvidence::valid to refuse.
std::expected<et::ChangeEvidence, ReadError> JsonRecord<et::ChangeEvidence>::read(
    const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  et::ChangeEvidence c;
  CALDERMOSS_TRY_ASSIGN(c.change, word<et::ChangeKind>(r, "change"));
  CALDERMOSS_TRY(previous, r.value("previousPath"));
  if (!previous->is_null()) {
    CALDERMOSS_TRY_ASSIGN(c.previous_path,
                          json::as_string(*previous, r.member_path("previousPath")));
  }
  // Stays last, after both members have been read, so that a leftover member can be refused before
  // c is returned.
  CALDERMOSS_CHECK(r.finish());
  return c;
}

// Replaces whatever out held. Both members are written each time, with null for a missing path,
// since the reader asks for both.
void JsonRecord<et::ChangeEvidence>::write(const et::ChangeEvidence& c, Value& out) {
  out = Value::object();
  out["change"] = std::string(named_enum::to_string(c.change));
  out["previousPath"] = c.previous_path ? Value(*c.previous_path) : Value(nullptr);
}

std::expected<et::ReviewEntry, ReadError> JsonRecord<et::ReviewEntry>::read(const Value& v,
                                                                            std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  et::ReviewEntry e;
  CALDERMOSS_TRY_ASSIGN(e.entry_ref, r.string("entryRef"));
  CALDERMOSS_TRY_ASSIGN(e.in_captured_commit, r.boolean("inCapturedCommit"));
  CALDERMOSS_TRY_ASSIGN(e.path, r.string("path"));
  CALDERMOSS_TRY_ASSIGN(e.kind, word<et::EntryKind>(r, "kind"));
  CALDERMOSS_TRY(bytes, r.value("bytes"));
  // Null leaves bytes empty, meaning no size is given; that is distinct from a size of 0.
  if (!bytes->is_null()) {
    CALDERMOSS_TRY_ASSIGN(e.bytes, json::as_u64(*bytes, r.member_path("bytes")));
  }
  CALDERMOSS_TRY_ASSIGN(e.executable, r.boolean("executable"));
  CALDERMOSS_TRY_ASSIGN(e.staged_change, change_member(r, "stagedChange"));
  CALDERMOSS_TRY_ASSIGN(e.worktree_change, change_member(r, "worktreeChange"));
  CALDERMOSS_TRY_ASSIGN(e.untracked, r.boolean("untracked"));
  CALDERMOSS_TRY_ASSIGN(e.ignored, r.boolean("ignored"));
  CALDERMOSS_TRY_ASSIGN(e.sensitive, r.boolean("sensitive"));
  CALDERMOSS_TRY_ASSIGN(e.selectable, r.boolean("selectable"));
  CALDERMOSS_TRY(exclusion, r.value("exclusion"));
  if (!exclusion->is_null()) {
    CALDERMOSS_TRY_ASSIGN(e.exclusion,
                          read_enum<et::Exclusion>(*exclusion, r.member_path("exclusion")));
  }
  CALDERMOSS_TRY_ASSIGN(e.lfs, word<et::ContentState>(r, "lfs"));
  CALDERMOSS_TRY_ASSIGN(e.submodule, word<et::ContentState>(r, "submodule"));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

// Must stay in step with the reader, which rejects unknown members: a member added here alone
// would make written entries unreadable.
void JsonRecord<et::ReviewEntry>::write(const et::ReviewEntry& e, Value& out) {
  out = Value::object();
  out["entryRef"] = e.entry_ref;
  out["inCapturedCommit"] = e.in_captured_commit;
  out["path"] = e.path;
  out["kind"] = std::string(named_enum::to_string(e.kind));
  out["bytes"] = e.bytes ? Value(*e.bytes) : Value(nullptr);
  out["executable"] = e.executable;
  out["stagedChange"] = change_value(e.staged_change);
  out["worktreeChange"] = change_value(e.worktree_change);
  out["untracked"] = e.untracked;
  out["ignored"] = e.ignored;
  out["sensitive"] = e.sensitive;
  out["selectable"] = e.selectable;
  out["exclusion"] =
      e.exclusion ? Value(std::string(named_enum::to_string(*e.exclusion))) : Value(nullptr);
  out["lfs"] = std::string(named_enum::to_string(e.lfs));
  out["submodule"] = std::string(named_enum::to_string(e.submodule));
}

// Nested records get their member path from r, so their position within the page is carried down.
// Revision range, page size and references are left to SourceReviewPage::valid.
std::expected<et::SourceReviewPage, ReadError> JsonRecord<et::SourceReviewPage>::read(
    const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  et::SourceReviewPage p;
  CALDERMOSS_TRY_ASSIGN(p.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(p.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(p.inspection_ref, r.string("inspectionRef"));
  CALDERMOSS_TRY(inventory, r.value("inventory"));
  CALDERMOSS_TRY_ASSIGN(
      p.inventory, JsonRecord<et::SourceEvidence>::read(*inventory, r.member_path("inventory")));
  CALDERMOSS_TRY(entries, r.value("entries"));
  CALDERMOSS_TRY_ASSIGN(p.entries, JsonRecord<std::vector<et::ReviewEntry>>::read(
                                       *entries, r.member_path("entries")));
  CALDERMOSS_TRY_ASSIGN(p.complete, r.boolean("complete"));
  CALDERMOSS_TRY(cursor, r.value("nextCursor"));
  if (!cursor->is_null()) {
    CALDERMOSS_TRY_ASSIGN(p.next_cursor, json::as_string(*cursor, r.member_path("nextCursor")));
  }
  CALDERMOSS_CHECK(r.finish());
  return p;
}

void JsonRecord<et::SourceReviewPage>::write(const et::SourceReviewPage& p, Value& out) {
  out = Value::object();
  out["importRef"] = p.import_ref;
  out["sourceRevision"] = p.source_revision;
  out["inspectionRef"] = p.inspection_ref;
  // Nested writers fill the new member in place, which works because each record writer starts by
  // assigning a whole value.
  JsonRecord<et::SourceEvidence>::write(p.inventory, out["inventory"]);
  JsonRecord<std::vector<et::ReviewEntry>>::write(p.entries, out["entries"]);
  out["complete"] = p.complete;
  out["nextCursor"] = p.next_cursor ? Value(*p.next_cursor) : Value(nullptr);
}

}  // namespace caldermoss::project_imports::types
