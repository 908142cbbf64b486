/*
 * Holds the rules and the JSON forms for source inspections and review receipts. An inspection is
 * one of four variants, named in JSON by "status"; reading picks the variant from that word, and
 * writing derives the word from the variant held. Reading an inspection checks shape and types
 * only, while valid() checks ranges, formats and how fields depend on each other, so data from
 * outside needs both. A finished GitHub check enters through from_github_check() instead of JSON
 * and needs valid() just the same.
 */
#include "project_imports/source_review_types/source_review_types.hpp"

#include <nlohmann/json.hpp>

#include "project_imports/source_github_hosts/source_github_hosts.hpp"
#include "project_imports/source_metadata/source_metadata.hpp"
#include "project_imports/source_types/source_types.hpp"
#include "project_imports/types/forms.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_review_types {
namespace {

bool in_revision_range(std::uint64_t value) {
  return source_types::revision(value);
}

// Empty text passes, so the callers fix the length themselves.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The ranges are spelled out so that the result does not depend on the locale and bytes of
// non-ASCII characters are refused. Empty text passes here too.
bool only(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool ref_option_valid(const SourceRefOption& option) {
  using Kind = SourceRefOption::Kind;
  // The commit id is checked for every kind, so a branch or tag option must also say which commit
  // it points to.
  if (!source_review_input::git_ref(option.name) || !commit_id(option.sha))
    return false;
  switch (option.kind) {
    case Kind::branch:
      // The prefix is 11 characters long, but the bare prefix never gets this far, because
      // git_ref() refuses the empty component after its last slash.
      return option.name.size() >= 11 && option.name.starts_with("refs/heads/");
    case Kind::tag:
      return option.name.size() >= 10 && option.name.starts_with("refs/tags/");
    case Kind::commit:
      // Both sides are already known to be a full commit id, so an abbreviated one cannot serve as
      // the name.
      return option.name == option.sha;
  }
  return false;
}

// The repository id is kept as decimal text without a leading zero: "42" passes, while "0", "042"
// and an empty id do not. The host must equal the web host currently in use, so the same record
// can be valid under one host setting and not under another.
bool repository_valid(const RepositoryIdentity& r) {
  const bool id = !r.repositoryId.empty() &&
                  r.repositoryId.find_first_not_of("0123456789") == std::string::npos &&
                  r.repositoryId.front() != '0';
  return r.host == source_github_hosts::current().web_host && id && !r.owner.empty() &&
         r.owner.size() <= 100 && only(r.owner, "-") && source_metadata::safe(r.owner) &&
         !r.name.empty() && r.name.size() <= 100 && only(r.name, "._-") &&
         source_metadata::safe(r.name) && source_review_input::git_ref(r.defaultBranch);
}

// The caller passes the value of complete that its variant demands: true for a ready inspection
// and false for the other three.
bool common_valid(const InspectionCommon& c, bool complete) {
  return safe_text::uuid(c.import_ref) && safe_text::uuid(c.inspection_ref) &&
         safe_text::uuid(c.selection_ref) && in_revision_range(c.revision) &&
         in_revision_range(c.source_revision) && timestamp(c.inspected_at) &&
         c.complete == complete;
}

// A ready inspection needs a confirmed boundary, a valid identity and a valid inventory, with all
// numbers within their limits. It may still carry blockers, so being valid does not mean that
// nothing stands in the way.
bool ready_valid(const ReadyInspection& r) {
  if (!common_valid(r, true) || !r.boundary.valid() || !r.boundary.confirmed || !r.identity.valid())
    return false;
  constexpr std::uint64_t kMax = source_types::kMaxRevision;
  if (r.changes.staged > kMax || r.changes.unstaged > kMax || r.changes.untracked > kMax)
    return false;
  // The flag is either absent or true; a stored false is refused, so "not set" has a single form.
  // When set, the source must be a local Git repository and all three change counts must be zero.
  if (r.committed_only) {
    if (!*r.committed_only)
      return false;
    if (r.changes != SourceChanges{} || r.identity.kind != SourceKind::local_git)
      return false;
  }
  if (r.constraints.sensitive_entries > kMax || r.constraints.unavailable_lfs > kMax ||
      r.constraints.unavailable_submodules > kMax)
    return false;
  if (r.exclusions && !r.exclusions->valid())
    return false;
  if (r.totals.entries > kMaxEntries)
    return false;
  // With a limit present, the total must lie above it and at most at twice its value: for a limit
  // of 100, totals from 101 to 200 pass, while 100 and 201 fail. A limit of 0 can never pass. The
  // limit is compared with kMaxTotalBytes before it is doubled, and the total itself may then
  // exceed kMaxTotalBytes.
  if (const auto& limit = r.folder_copy_byte_limit) {
    // Above the limit, but never more than twice it: such a folder can be copied in parts.
    if (*limit > kMaxTotalBytes || r.identity.kind != SourceKind::local_folder ||
        r.totals.bytes <= *limit || r.totals.bytes > 2 * *limit)
      return false;
  } else if (r.totals.bytes > kMaxTotalBytes) {
    // Without a limit the ordinary cap applies to every kind of source, local folders included.
    return false;
  }
  if (r.totals.history_bytes > kMaxHistoryBytes || !r.inventory.valid())
    return false;
  if (r.blockers.size() > kMaxBlockers)
    return false;
  for (const auto& blocker : r.blockers) {
    if (!blocker.valid())
      return false;
  }
  return true;
}

}  // namespace

bool commit_id(std::string_view text) {
  // The two lengths are those of SHA-1 and SHA-256 object ids in hexadecimal. Uppercase digits are
  // refused, so ids can be compared as plain text.
  return (text.size() == 40 || text.size() == 64) && lower_hex(text);
}

bool timestamp(std::string_view text) {
  // Only times written with a final uppercase Z pass; an offset such as +00:00 is refused although
  // RFC 3339 allows it.
  return !text.empty() && text.back() == 'Z' && rfc3339::parse(text).has_value();
}

// The kind decides which fields may be filled. A local folder has no refs, no selected ref and no
// captured commit; the other kinds must have a captured commit, while the selected ref stays
// optional. Repository and access go with GitHub sources and with no other kind.
bool SourceIdentity::valid() const {
  if (ref_options.size() > kMaxRefOptions)
    return false;
  for (const auto& option : ref_options) {
    if (!ref_option_valid(option))
      return false;
  }
  if (kind == SourceKind::local_folder && (!ref_options.empty() || refs_truncated))
    return false;
  if (selected_ref && !source_review_input::git_ref(*selected_ref))
    return false;
  if (captured_sha && !commit_id(*captured_sha))
    return false;
  // Reads as two rules: for a folder, either value is an error; for the other kinds, a missing
  // commit is.
  if (kind == SourceKind::local_folder ? (selected_ref || captured_sha) : !captured_sha)
    return false;
  const bool github = kind == SourceKind::github;
  // Both comparisons must hold before the return below, which dereferences the repository for a
  // GitHub source.
  if (repository.has_value() != github || access.has_value() != github)
    return false;
  return !github || repository_valid(*repository);
}

bool ReviewBoundary::valid() const {
  return source_types::label(selected_label) && source_types::label(root_label) &&
         (!proposed_boundary_ref || safe_text::uuid(*proposed_boundary_ref)) &&
         confirmed == !proposed_boundary_ref.has_value();
}

bool SourceEvidence::valid() const {
  return safe_text::uuid(ref) && in_revision_range(revision) && digest.size() == 64 &&
         lower_hex(digest);
}

// The index of the variant selects the word, so this list must follow the order of the
// alternatives in held_. The words must also match the ones read_variant() compares, or written
// inspections could not be read back.
std::string_view SourceInspection::status() const {
  static constexpr std::string_view kStatus[] = {"ready", "boundary_confirmation", "github_version",
                                                 "blocked"};
  return kStatus[held_.index()];
}

const InspectionCommon& SourceInspection::common() const {
  // The explicit return type binds each alternative to its InspectionCommon base in place, without
  // a copy. The reference is good only while this inspection lives and keeps its value.
  return std::visit([](const auto& v) -> const InspectionCommon& { return v; }, held_);
}

InspectionBinding SourceInspection::binding() const {
  const auto& c = common();
  // The middle value is source_revision, not revision; the two are separate counters of the same
  // type, so a mix-up would compile.
  return {c.import_ref, c.source_revision, c.inspection_ref};
}

// Tries the variants in turn. A boundary confirmation must still have its boundary open, with a
// proposal to confirm, whereas ready_valid() demands a confirmed one.
bool SourceInspection::valid() const {
  if (const auto* r = ready())
    return ready_valid(*r);
  if (const auto* b = boundary_confirmation()) {
    return common_valid(*b, false) && b->boundary.valid() && !b->boundary.confirmed &&
           b->boundary.proposed_boundary_ref.has_value();
  }
  if (const auto* g = github_version()) {
    const auto& id = g->identity;
    if (!common_valid(*g, false) || !id.valid() || id.kind != SourceKind::github || !id.access ||
        id.access->read != RepositoryAccess::Read::allowed || !id.selected_ref || !id.captured_sha)
      return false;
    // The selected ref and the captured commit must come from the same offered option. If
    // refs/heads/main is offered at commit A but the captured commit is B, the inspection is
    // refused, as it is when the list is empty. A truncated list is no excuse: the chosen option
    // must be in it.
    for (const auto& option : id.ref_options) {
      if (option.name == *id.selected_ref && option.sha == *id.captured_sha)
        return true;
    }
    return false;
  }
  // The three tests above have ruled out the other variants, so blocked() is not null here. The
  // boundary is optional in this variant and may be open or confirmed.
  const auto& b = *blocked();
  return common_valid(b, false) && (!b.boundary || b.boundary->valid()) && b.blocker.valid();
}

// Copies the result of a check into the github_version variant without validating it. The value of
// complete is taken over as it is, so valid() refuses the result if it was true.
SourceInspection from_github_check(const source_review_input::GithubVersionInspection& checked) {
  GithubVersionInspection out;
  // The cast assigns just the shared base part. The values are matched by position, so they must
  // stay in the order in which InspectionCommon declares its fields; swapping two of the text
  // references would go unnoticed by the compiler.
  static_cast<InspectionCommon&>(out) = {
      checked.import_ref,      checked.revision,     checked.inspection_ref, checked.selection_ref,
      checked.source_revision, checked.inspected_at, checked.complete};
  const auto& id = checked.identity;
  out.identity = {SourceKind::github, id.ref_options,  id.refs_truncated, id.repository,
                  id.access,          id.selected_ref, id.captured_sha};
  return SourceInspection(std::move(out));
}

bool SourceReviewReceipt::valid() const {
  if (!safe_text::uuid(import_ref) || !safe_text::uuid(inspection_ref) ||
      !safe_text::uuid(review_ref) || !in_revision_range(revision) ||
      !in_revision_range(source_revision) || !manifest.valid())
    return false;
  if (pr_base && !source_review_input::git_ref(*pr_base))
    return false;
  if (pr_base_sha && !commit_id(*pr_base_sha))
    return false;
  // The base ref and its commit come as a pair: both present or both absent.
  if (pr_base.has_value() != pr_base_sha.has_value())
    return false;
  // The selected bytes are held to kMaxTotalBytes with no exception, even though the total of an
  // inspected folder with a copy limit may go beyond it.
  return selected.entries <= kMaxEntries && selected.bytes <= kMaxTotalBytes &&
         selected.history_bytes <= kMaxHistoryBytes && timestamp(reviewed_at);
}

namespace rt = source_review_types;
using json::ObjectReader;
using json::ReadError;
using json::Value;
using source_review_input::RepositoryAccess;
using source_review_input::RepositoryIdentity;
using source_review_input::SourceRefOption;
template <class T>
using Read = std::expected<T, ReadError>;

namespace {

Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

// One of a fixed list of words, by index.
template <class E, std::size_t N>
Read<E> word(const Value& v, std::string_view path, const std::string_view (&words)[N]) {
  CALDERMOSS_TRY(text, json::as_string(v, path));
  for (std::size_t i = 0; i < N; ++i) {
    if (text == words[i])
      return static_cast<E>(i);
  }
  return std::unexpected(ReadError::invalid(std::string(path), "unknown variant"));
}

// word() casts the index of the match to the enum, so each list must keep the order of its
// enumerators. The words must also equal those that to_string() and to_json() of these types
// write, or a record would not survive being written and read again.
constexpr std::string_view kRefKinds[] = {"branch", "tag", "commit"};
constexpr std::string_view kReadWords[] = {"allowed", "auth_required", "denied", "unknown"};
constexpr std::string_view kPushWords[] = {"allowed", "denied", "unknown"};

template <class F>
Read<typename F::type> member(ObjectReader& r, std::string_view name) {
  // The value is read under the path of the member, so an error names the nested place and not
  // just the enclosing object.
  CALDERMOSS_TRY(v, r.value(name));
  return F::read(*v, r.member_path(name));
}

// A member that must be present and hold null.
Read<void> null_only(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (!v->is_null())
    return std::unexpected(ReadError::invalid(r.member_path(name), "expected null"));
  return {};
}

template <class F>
void put(Value& out, std::string_view name, const typename F::type& record) {
  // Indexing creates the member if it is missing, and the form then fills it in place; out must
  // therefore be an object already.
  F::write(record, out[std::string(name)]);
}

// The choices of a ref and of access are plain words of their own, not named enumerations.
struct SourceRefOptionForm {
  using type = SourceRefOption;
  static Read<SourceRefOption> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(r, object_of(v, path));
    SourceRefOption o;
    CALDERMOSS_TRY(kind, r.value("kind"));
    CALDERMOSS_TRY_ASSIGN(o.kind,
                          word<SourceRefOption::Kind>(*kind, r.member_path("kind"), kRefKinds));
    CALDERMOSS_TRY_ASSIGN(o.name, r.string("name"));
    CALDERMOSS_TRY_ASSIGN(o.sha, r.string("sha"));
    CALDERMOSS_CHECK(r.finish());
    return o;
  }
  static void write(const SourceRefOption& o, Value& out) { out = o.to_json(); }
};

// The five members are taken as plain strings; an odd host or id is caught later, by
// repository_valid().
struct RepositoryIdentityForm {
  using type = RepositoryIdentity;
  static Read<RepositoryIdentity> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(r, object_of(v, path));
    RepositoryIdentity id;
    CALDERMOSS_TRY_ASSIGN(id.host, r.string("host"));
    CALDERMOSS_TRY_ASSIGN(id.repositoryId, r.string("repositoryId"));
    CALDERMOSS_TRY_ASSIGN(id.owner, r.string("owner"));
    CALDERMOSS_TRY_ASSIGN(id.name, r.string("name"));
    CALDERMOSS_TRY_ASSIGN(id.defaultBranch, r.string("defaultBranch"));
    CALDERMOSS_CHECK(r.finish());
    return id;
  }
  static void write(const RepositoryIdentity& id, Value& out) { out = id.to_json(); }
};

// The two words are read against separate lists, because "auth_required" exists for reading but
// not for pushing.
struct RepositoryAccessForm {
  using type = RepositoryAccess;
  static Read<RepositoryAccess> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(r, object_of(v, path));
    RepositoryAccess a;
    CALDERMOSS_TRY(read_word, r.value("read"));
    CALDERMOSS_TRY_ASSIGN(
        a.read, word<RepositoryAccess::Read>(*read_word, r.member_path("read"), kReadWords));
    CALDERMOSS_TRY(push_word, r.value("push"));
    CALDERMOSS_TRY_ASSIGN(
        a.push, word<RepositoryAccess::Push>(*push_word, r.member_path("push"), kPushWords));
    CALDERMOSS_CHECK(r.finish());
    return a;
  }
  static void write(const RepositoryAccess& a, Value& out) { out = a.to_json(); }
};

namespace record = json::record;
using import_forms::Name;
using import_forms::Object;
using record::nullable;
using record::required;
using record::Text;
using record::U64;

// The table allows each nullable member to be empty on its own. Which ones must be filled depends
// on the kind and is left to SourceIdentity::valid(): a local Git source with a null capturedSha
// can be read but is not valid.
constexpr auto kSourceIdentity = record::fields<rt::SourceIdentity>(
    required<Name<rt::SourceKind>>("kind", &rt::SourceIdentity::kind),
    required<record::List<SourceRefOptionForm>>("refOptions", &rt::SourceIdentity::ref_options),
    required<record::Bool>("refsTruncated", &rt::SourceIdentity::refs_truncated),
    nullable<RepositoryIdentityForm>("repository", &rt::SourceIdentity::repository),
    nullable<RepositoryAccessForm>("access", &rt::SourceIdentity::access),
    nullable<Text>("selectedRef", &rt::SourceIdentity::selected_ref),
    nullable<Text>("capturedSha", &rt::SourceIdentity::captured_sha));

// The confirmed flag and the proposal are read independently; only ReviewBoundary::valid()
// requires that exactly one of them is set.
constexpr auto kReviewBoundary = record::fields<rt::ReviewBoundary>(
    required<Name<rt::BoundaryKind>>("kind", &rt::ReviewBoundary::kind),
    required<Text>("selectedLabel", &rt::ReviewBoundary::selected_label),
    required<Text>("rootLabel", &rt::ReviewBoundary::root_label),
    required<record::Bool>("confirmed", &rt::ReviewBoundary::confirmed),
    nullable<Text>("proposedBoundaryRef", &rt::ReviewBoundary::proposed_boundary_ref));

// Serves both the inventory of an inspection and the manifest of a receipt, so a change to it
// alters both records. It must stand before the receipt table, which names it as a template
// argument.
constexpr auto kSourceEvidence =
    record::fields<rt::SourceEvidence>(required<Text>("ref", &rt::SourceEvidence::ref),
                                       required<U64>("revision", &rt::SourceEvidence::revision),
                                       required<Text>("digest", &rt::SourceEvidence::digest));

// Shared in the same way by the totals of an inspection and the selected amounts of a receipt.
constexpr auto kSourceTotals = record::fields<rt::SourceTotals>(
    required<U64>("entries", &rt::SourceTotals::entries),
    required<U64>("bytes", &rt::SourceTotals::bytes),
    required<U64>("historyBytes", &rt::SourceTotals::history_bytes));

constexpr auto kSourceChanges =
    record::fields<rt::SourceChanges>(required<U64>("staged", &rt::SourceChanges::staged),
                                      required<U64>("unstaged", &rt::SourceChanges::unstaged),
                                      required<U64>("untracked", &rt::SourceChanges::untracked));

constexpr auto kSourceConstraints = record::fields<rt::SourceConstraints>(
    required<U64>("sensitiveEntries", &rt::SourceConstraints::sensitive_entries),
    required<record::Bool>("trackedSensitiveHistory",
                           &rt::SourceConstraints::tracked_sensitive_history),
    required<U64>("unavailableLfs", &rt::SourceConstraints::unavailable_lfs),
    required<U64>("unavailableSubmodules", &rt::SourceConstraints::unavailable_submodules));

constexpr auto kSourceReviewReceipt = record::fields<rt::SourceReviewReceipt>(
    required<Text>("importRef", &rt::SourceReviewReceipt::import_ref),
    required<U64>("revision", &rt::SourceReviewReceipt::revision),
    required<U64>("sourceRevision", &rt::SourceReviewReceipt::source_revision),
    required<Text>("inspectionRef", &rt::SourceReviewReceipt::inspection_ref),
    required<Text>("reviewRef", &rt::SourceReviewReceipt::review_ref),
    required<Object<kSourceEvidence>>("manifest", &rt::SourceReviewReceipt::manifest),
    nullable<Text>("prBase", &rt::SourceReviewReceipt::pr_base),
    nullable<Text>("prBaseSha", &rt::SourceReviewReceipt::pr_base_sha),
    required<Name<rt::ContentChoice>>("contentChoice", &rt::SourceReviewReceipt::content_choice),
    required<Object<kSourceTotals>>("selected", &rt::SourceReviewReceipt::selected),
    required<Text>("reviewedAt", &rt::SourceReviewReceipt::reviewed_at));

}  // namespace

// Each line ties a field table above to a form name. The first six forms are the ones that
// member<> and put<> use below for the parts of an inspection.
CALDERMOSS_IMPORT_FORM_OF(SourceIdentityForm, kSourceIdentity)
CALDERMOSS_IMPORT_FORM_OF(ReviewBoundaryForm, kReviewBoundary)
CALDERMOSS_IMPORT_FORM_OF(SourceEvidenceForm, kSourceEvidence)
CALDERMOSS_IMPORT_FORM_OF(SourceTotalsForm, kSourceTotals)
CALDERMOSS_IMPORT_FORM_OF(SourceChangesForm, kSourceChanges)
CALDERMOSS_IMPORT_FORM_OF(SourceConstraintsForm, kSourceConstraints)
CALDERMOSS_IMPORT_FORM_OF(SourceReviewReceiptForm, kSourceReviewReceipt)

namespace {

// Takes the members that all four variants share, except the status, which the caller has already
// read. The value of complete is accepted as found; common_valid() later compares it with what the
// variant needs.
Read<void> read_common(ObjectReader& r, rt::InspectionCommon& c) {
  CALDERMOSS_TRY_ASSIGN(c.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(c.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(c.inspection_ref, r.string("inspectionRef"));
  CALDERMOSS_TRY_ASSIGN(c.selection_ref, r.string("selectionRef"));
  CALDERMOSS_TRY_ASSIGN(c.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(c.inspected_at, r.string("inspectedAt"));
  CALDERMOSS_TRY_ASSIGN(c.complete, r.boolean("complete"));
  return {};
}

void write_common(const std::string_view status, const rt::InspectionCommon& c, Value& out) {
  // Replaces whatever out held, so this must run before any other member is put in.
  out = Value::object();
  out["status"] = std::string(status);
  out["importRef"] = c.import_ref;
  out["revision"] = c.revision;
  out["inspectionRef"] = c.inspection_ref;
  out["selectionRef"] = c.selection_ref;
  out["sourceRevision"] = c.source_revision;
  out["inspectedAt"] = c.inspected_at;
  out["complete"] = c.complete;
}

// Absent and null both mean none.
template <class F>
Read<std::optional<typename F::type>> left_out(ObjectReader& r, std::string_view name) {
  const Value* v = r.optional_value(name);
  if (v == nullptr)
    return std::optional<typename F::type>{};
  return types::NullableForm<F>::read(*v, r.member_path(name));
}

// All four shapes carry the members boundary, identity, changes, totals, inventory and blocker,
// and those that do not fit the status must be null. A ready inspection adds constraints, blockers
// and three members that may be left out. A new field has to be added here, in the writer and in
// the matching check.
Read<rt::SourceInspection> read_variant(ObjectReader& r, std::string_view status) {
  if (status == "ready") {
    rt::ReadyInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_TRY_ASSIGN(x.boundary, member<rt::ReviewBoundaryForm>(r, "boundary"));
    CALDERMOSS_TRY_ASSIGN(x.identity, member<rt::SourceIdentityForm>(r, "identity"));
    CALDERMOSS_TRY_ASSIGN(x.changes, member<rt::SourceChangesForm>(r, "changes"));
    CALDERMOSS_TRY_ASSIGN(x.totals, member<rt::SourceTotalsForm>(r, "totals"));
    CALDERMOSS_TRY_ASSIGN(x.inventory, member<rt::SourceEvidenceForm>(r, "inventory"));
    CALDERMOSS_TRY_ASSIGN(x.constraints, member<rt::SourceConstraintsForm>(r, "constraints"));
    // A false value is read without complaint here and refused later by ready_valid().
    CALDERMOSS_TRY_ASSIGN(x.committed_only, r.optional_boolean("committedOnly"));
    CALDERMOSS_TRY_ASSIGN(x.folder_copy_byte_limit, r.optional_u64("folderCopyByteLimit"));
    CALDERMOSS_TRY_ASSIGN(
        x.exclusions, left_out<source_review_exclusions::SourceExclusionsForm>(r, "exclusions"));
    CALDERMOSS_TRY_ASSIGN(x.blockers, member<types::ListForm<types::SafeErrorForm>>(r, "blockers"));
    // Reasons against a ready source go into the blockers list; the single blocker belongs to the
    // blocked status.
    CALDERMOSS_CHECK(null_only(r, "blocker"));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "boundary_confirmation") {
    rt::BoundaryInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_TRY_ASSIGN(x.boundary, member<rt::ReviewBoundaryForm>(r, "boundary"));
    for (auto name : {"identity", "changes", "totals", "inventory", "blocker"})
      CALDERMOSS_CHECK(null_only(r, name));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "github_version") {
    rt::GithubVersionInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    CALDERMOSS_CHECK(null_only(r, "boundary"));
    CALDERMOSS_TRY_ASSIGN(x.identity, member<rt::SourceIdentityForm>(r, "identity"));
    for (auto name : {"changes", "totals", "inventory", "blocker"})
      CALDERMOSS_CHECK(null_only(r, name));
    return rt::SourceInspection(std::move(x));
  }
  if (status == "blocked") {
    rt::BlockedInspection x;
    CALDERMOSS_CHECK(read_common(r, x));
    // Null is accepted here, unlike for ready and boundary_confirmation, because a blocked
    // inspection may have no boundary.
    CALDERMOSS_TRY_ASSIGN(x.boundary,
                          member<types::NullableForm<rt::ReviewBoundaryForm>>(r, "boundary"));
    for (auto name : {"identity", "changes", "totals", "inventory"})
      CALDERMOSS_CHECK(null_only(r, name));
    CALDERMOSS_TRY_ASSIGN(x.blocker, member<types::SafeErrorForm>(r, "blocker"));
    return rt::SourceInspection(std::move(x));
  }
  return std::unexpected(ReadError::invalid(
      r.member_path("status"),
      "unknown variant, expected one of blocked, boundary_confirmation, github_version, ready"));
}

}  // namespace

Read<rt::SourceInspection> rt::SourceInspectionForm::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  // The status is read first because it decides which members are expected. finish() comes last,
  // after the variant has taken its own members, since the reader was opened to reject unknown
  // ones.
  CALDERMOSS_TRY(status, r.string("status"));
  CALDERMOSS_TRY(inspection, read_variant(r, status));
  CALDERMOSS_CHECK(r.finish());
  return inspection;
}

// Mirrors read_variant() member by member, so that what is written here can be read back. It does
// not call valid(), so an inconsistent inspection is written as it stands.
void rt::SourceInspectionForm::write(const rt::SourceInspection& inspection, Value& out) {
  write_common(inspection.status(), inspection.common(), out);
  if (const auto* x = inspection.ready()) {
    put<rt::ReviewBoundaryForm>(out, "boundary", x->boundary);
    put<rt::SourceIdentityForm>(out, "identity", x->identity);
    put<rt::SourceChangesForm>(out, "changes", x->changes);
    put<rt::SourceTotalsForm>(out, "totals", x->totals);
    put<rt::SourceEvidenceForm>(out, "inventory", x->inventory);
    put<rt::SourceConstraintsForm>(out, "constraints", x->constraints);
    // The three optional members are left out when empty instead of being written as null.
    if (x->committed_only)
      out["committedOnly"] = *x->committed_only;
    if (x->folder_copy_byte_limit)
      out["folderCopyByteLimit"] = *x->folder_copy_byte_limit;
    if (x->exclusions)
      put<source_review_exclusions::SourceExclusionsForm>(out, "exclusions", *x->exclusions);
    put<types::ListForm<types::SafeErrorForm>>(out, "blockers", x->blockers);
    // The null must be written out, since the reader insists on finding this member.
    out["blocker"] = nullptr;
  } else if (const auto* b = inspection.boundary_confirmation()) {
    put<rt::ReviewBoundaryForm>(out, "boundary", b->boundary);
    for (auto name : {"identity", "changes", "totals", "inventory", "blocker"})
      out[name] = nullptr;
  } else if (const auto* g = inspection.github_version()) {
    out["boundary"] = nullptr;
    put<rt::SourceIdentityForm>(out, "identity", g->identity);
    for (auto name : {"changes", "totals", "inventory", "blocker"})
      out[name] = nullptr;
  } else {
    // The other three variants are excluded by now, so the pointer is not null.
    const auto& stopped = *inspection.blocked();
    // The nullable form writes the member even when there is no boundary, because the reader
    // requires it to be present.
    put<types::NullableForm<rt::ReviewBoundaryForm>>(out, "boundary", stopped.boundary);
    for (auto name : {"identity", "changes", "totals", "inventory"})
      out[name] = nullptr;
    put<types::SafeErrorForm>(out, "blocker", stopped.blocker);
  }
}

}  // namespace caldermoss::project_imports::source_review_types
