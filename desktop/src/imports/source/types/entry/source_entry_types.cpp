/*
 * Checks review entries and pages of them, and moves change evidence between three shapes: the
 * ChangeEvidence record, the compact text an entry stores, and the JSON object on the wire.
 * StoredChange joins the last two, turning the object into text on reading and parsing the text
 * again on writing. Checks nest: a page checks each entry, and an entry parses and checks its
 * stored evidence, so one bad evidence text fails the whole page.
 */
#include "imports/source/types/entry/source_entry_types.hpp"

#include <nlohmann/json.hpp>

#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/types/forms.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_entry_types {
namespace {

// No evidence is fine, but stored text must both parse and pass valid(), because from_compact does
// not apply the rename rule.
bool change_valid(const std::optional<std::string>& stored) {
  if (!stored)
    return true;
  const auto evidence = ChangeEvidence::from_compact(*stored);
  return evidence && evidence->valid();
}

}  // namespace

bool ChangeEvidence::valid() const {
  // A previous path is present exactly when the change is a rename: a rename without one fails,
  // and so does a modification that has one.
  if ((change == ChangeKind::renamed) != previous_path.has_value())
    return false;
  return !previous_path || source_manifest::portable_path(*previous_path).has_value();
}

std::string ChangeEvidence::compact() const {
  std::string out = "{\"change\":\"";
  out += named_enum::to_string(change);
  out += "\",\"previousPath\":";
  std::string path;
  // If the path cannot be appended, null is written instead. For a rename the text then still
  // parses, but valid() refuses the evidence read from it, so the loss does not go unnoticed.
  if (previous_path && source_manifest::append_digest_string(path, *previous_path)) {
    out += path;
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

std::optional<ChangeEvidence> ChangeEvidence::from_compact(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return std::nullopt;
  auto read = ChangeEvidenceForm::read(*value);
  if (!read)
    return std::nullopt;
  return *read;
}

bool valid(const ReviewEntry& e) {
  if (!safe_text::uuid(e.entry_ref) || !source_manifest::portable_path(e.path))
    return false;
  // An unknown size passes. Exactly 268435456 bytes is still allowed, one more is not.
  if (e.bytes && *e.bytes > kMaxEntryBytes)
    return false;
  if (!change_valid(e.staged_change) || !change_valid(e.worktree_change))
    return false;
  // A selectable entry may be neither sensitive nor excluded. The reverse is not required: an
  // entry may be unselectable with neither mark.
  return !e.selectable || (!e.sensitive && !e.exclusion);
}

// An entry that cannot be selected does not count as changed, even with staged or worktree
// evidence.
bool changed(const ReviewEntry& e) {
  return e.selectable && (e.untracked || e.staged_change || e.worktree_change);
}

bool SourceReviewPage::valid() const {
  // `complete` has to be true even when a next cursor is present, so it does not mark the last
  // page. An empty page passes, as does one of 200 entries; 201 fail.
  if (!safe_text::uuid(import_ref) || !safe_text::uuid(inspection_ref) || source_revision < 1 ||
      source_revision > 9007199254740991ULL || !inventory.valid() || entries.size() > kPageSize ||
      !complete || (next_cursor && !safe_text::uuid(*next_cursor)))
    return false;
  for (const auto& entry : entries) {
    // The qualified name is needed: inside this method a bare `valid` finds the member, which
    // hides the free function that checks an entry.
    if (!source_entry_types::valid(entry))
      return false;
  }
  return true;
}

namespace {

namespace record = json::record;
using import_forms::Name;
using record::nullable;
using record::required;
using record::Text;

constexpr auto kChangeEvidence =
    record::fields<ChangeEvidence>(required<Name<ChangeKind>>("change", &ChangeEvidence::change),
                                   nullable<Text>("previousPath", &ChangeEvidence::previous_path));

// An entry keeps its change evidence in the compact form; on the wire it is the evidence itself,
// and a stored text that no longer reads as evidence goes out as null.
struct StoredChange {
  using type = std::string;
  static record::Read<std::string> read(const json::Value& v) {
    auto evidence = ChangeEvidenceForm::read(v);
    if (!evidence)
      return std::unexpected(std::move(evidence.error()));
    // Writing the text anew gives stored evidence one spelling, whatever the member order or
    // spacing of the object that came in.
    return evidence->compact();
  }
  static void write(const std::string& stored, json::Value& out) {
    if (auto evidence = ChangeEvidence::from_compact(stored)) {
      ChangeEvidenceForm::write(*evidence, out);
    } else {
      out = nullptr;
    }
  }
};

constexpr auto kReviewEntry = record::fields<ReviewEntry>(
    required<Text>("entryRef", &ReviewEntry::entry_ref),
    required<record::Bool>("inCapturedCommit", &ReviewEntry::in_captured_commit),
    required<Text>("path", &ReviewEntry::path),
    required<Name<EntryKind>>("kind", &ReviewEntry::kind),
    nullable<record::U64>("bytes", &ReviewEntry::bytes),
    required<record::Bool>("executable", &ReviewEntry::executable),
    nullable<StoredChange>("stagedChange", &ReviewEntry::staged_change),
    nullable<StoredChange>("worktreeChange", &ReviewEntry::worktree_change),
    required<record::Bool>("untracked", &ReviewEntry::untracked),
    required<record::Bool>("ignored", &ReviewEntry::ignored),
    required<record::Bool>("sensitive", &ReviewEntry::sensitive),
    required<record::Bool>("selectable", &ReviewEntry::selectable),
    nullable<Name<Exclusion>>("exclusion", &ReviewEntry::exclusion),
    required<Name<ContentState>>("lfs", &ReviewEntry::lfs),
    required<Name<ContentState>>("submodule", &ReviewEntry::submodule));

constexpr auto kSourceReviewPage = record::fields<SourceReviewPage>(
    required<Text>("importRef", &SourceReviewPage::import_ref),
    required<record::U64>("sourceRevision", &SourceReviewPage::source_revision),
    required<Text>("inspectionRef", &SourceReviewPage::inspection_ref),
    required<source_review_types::SourceEvidenceForm>("inventory", &SourceReviewPage::inventory),
    required<record::List<ReviewEntryForm>>("entries", &SourceReviewPage::entries),
    required<record::Bool>("complete", &SourceReviewPage::complete),
    nullable<Text>("nextCursor", &SourceReviewPage::next_cursor));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(ChangeEvidenceForm, kChangeEvidence)
CALDERMOSS_IMPORT_FORM_OF(ReviewEntryForm, kReviewEntry)
CALDERMOSS_IMPORT_FORM_OF(SourceReviewPageForm, kSourceReviewPage)

}  // namespace caldermoss::imports::source_entry_types
