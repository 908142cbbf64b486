/*
 * Checks inspections, identities and receipts against their rules, and reads and writes them as
 * JSON. The valid() methods build on small text checks and end in one set of rules for each
 * variant of an inspection. The constexpr tables tie wire names to fields, and the forms made from
 * them are reused inside the larger tables. An inspection's status word picks the table on
 * reading, and the variant it holds picks the word on writing. Reading an inspection does not
 * itself call valid(), so a value that parsed may still break a rule that ties several members
 * together.
 */
#include "imports/source/review/types/source_review_types.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "imports/source/git/metadata/source_metadata.hpp"
#include "imports/source/github/hosts/source_github_hosts.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/forms.hpp"
#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_review_types {
namespace {

bool in_revision_range(std::uint64_t value) {
  return source_types::revision(value);
}

// Empty text passes, so each caller tests the length as well.
bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Accepts ASCII letters, digits and the bytes in extra, whatever the locale; a byte of a
// multi-byte UTF-8 character fails. Empty text passes, so callers test for it first.
bool only(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Every kind needs a full commit id, branches and tags included. The return after the switch
// refuses a kind value outside the enum.
bool ref_option_valid(const SourceRefOption& option) {
  using Kind = SourceRefOption::Kind;
  if (!source_review_input::git_ref(option.name) || !commit_id(option.sha))
    return false;
  switch (option.kind) {
    case Kind::branch:
      return option.name.size() >= 11 && option.name.starts_with("refs/heads/");
    case Kind::tag:
      return option.name.size() >= 10 && option.name.starts_with("refs/tags/");
    case Kind::commit:
      return option.name == option.sha;
  }
  return false;
}

bool repository_valid(const RepositoryIdentity& r) {
  // The id stays text and is never converted, so its length cannot overflow a number. Refusing a
  // leading zero leaves one spelling for each id: "42" passes, while "042" and "0" fail.
  const bool id = !r.repositoryId.empty() &&
                  r.repositoryId.find_first_not_of("0123456789") == std::string::npos &&
                  r.repositoryId.front() != '0';
  // The host must equal the web host configured now, so an identity recorded under another host no
  // longer passes. A name may hold ".", "_" and "-", an owner just "-".
  return r.host == source_github_hosts::current().web_host && id && !r.owner.empty() &&
         r.owner.size() <= 100 && only(r.owner, "-") && source_metadata::safe(r.owner) &&
         !r.name.empty() && r.name.size() <= 100 && only(r.name, "._-") &&
         source_metadata::safe(r.name) && source_review_input::git_ref(r.defaultBranch);
}

// The caller states which completeness its variant demands: true for a ready inspection, false for
// the other three. A status and a complete flag that disagree are thereby refused.
bool common_valid(const InspectionCommon& c, bool complete) {
  return safe_text::uuid(c.import_ref) && safe_text::uuid(c.inspection_ref) &&
         safe_text::uuid(c.selection_ref) && in_revision_range(c.revision) &&
         in_revision_range(c.source_revision) && timestamp(c.inspected_at) &&
         c.complete == complete;
}

// The boundary must already be confirmed here; an unconfirmed one belongs to the
// boundary_confirmation variant.
bool ready_valid(const ReadyInspection& r) {
  if (!common_valid(r, true) || !r.boundary.valid() || !r.boundary.confirmed || !r.identity.valid())
    return false;
  constexpr std::uint64_t kMax = source_types::kMaxRevision;
  if (r.changes.staged > kMax || r.changes.unstaged > kMax || r.changes.untracked > kMax)
    return false;
  // The flag is either absent or true; an explicit false is refused. When it is set, the source
  // must be a local repository and all change counts must be zero.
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
  // With a limit of 100 bytes, totals from 101 to 200 pass, while 100 and 201 fail. The limit is
  // capped before it is doubled, which bounds the product too.
  if (const auto& limit = r.folder_copy_byte_limit) {
    // Above the limit, but never more than twice it: such a folder can be copied in parts.
    if (*limit > kMaxTotalBytes || r.identity.kind != SourceKind::local_folder ||
        r.totals.bytes <= *limit || r.totals.bytes > 2 * *limit)
      return false;
  } else if (r.totals.bytes > kMaxTotalBytes) {
    return false;
  }
  if (r.totals.history_bytes > kMaxHistoryBytes || !r.inventory.valid())
    return false;
  // A ready inspection may still list blockers; what is checked is their number and that each is
  // well formed.
  if (r.blockers.size() > kMaxBlockers)
    return false;
  for (const auto& blocker : r.blockers) {
    if (!blocker.valid())
      return false;
  }
  return true;
}

}  // namespace

// The lengths are those of SHA-1 and SHA-256 ids in hex. Capital letters are refused, so ids can
// be compared as plain text.
bool commit_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && lower_hex(text);
}

// Requires UTC written with a capital Z: a time ending in "+00:00" fails although it names the
// same instant. The test for empty text must come first, because back() on an empty view is
// undefined.
bool timestamp(std::string_view text) {
  return !text.empty() && text.back() == 'Z' && rfc3339::parse(text).has_value();
}

bool SourceIdentity::valid() const {
  if (ref_options.size() > kMaxRefOptions)
    return false;
  for (const auto& option : ref_options) {
    if (!ref_option_valid(option))
      return false;
  }
  // A plain folder has no versions to offer, so it can neither list any nor claim that its list
  // was cut short.
  if (kind == SourceKind::local_folder && (!ref_options.empty() || refs_truncated))
    return false;
  if (selected_ref && !source_review_input::git_ref(*selected_ref))
    return false;
  if (captured_sha && !commit_id(*captured_sha))
    return false;
  // A folder may have neither a selected ref nor a captured commit. Any other kind must have the
  // commit, while the selected ref may be absent.
  if (kind == SourceKind::local_folder ? (selected_ref || captured_sha) : !captured_sha)
    return false;
  const bool github = kind == SourceKind::github;
  // Comparing presence with the kind refuses both cases: a GitHub source that lacks its repository
  // or access, and another source that carries one.
  if (repository.has_value() != github || access.has_value() != github)
    return false;
  // The test above has proved that a GitHub source holds a repository, so it can be dereferenced
  // here.
  return !github || repository_valid(*repository);
}

// Confirmed and proposed_boundary_ref exclude each other, and one of the two must hold: a
// confirmed boundary with a proposal fails, and so does an unconfirmed one without.
bool ReviewBoundary::valid() const {
  return source_types::label(selected_label) && source_types::label(root_label) &&
         (!proposed_boundary_ref || safe_text::uuid(*proposed_boundary_ref)) &&
         confirmed == !proposed_boundary_ref.has_value();
}

// The digest is 64 lower-case hex digits, the length of a SHA-256 digest. The same rule covers the
// inventory of an inspection and the manifest of a receipt.
bool SourceEvidence::valid() const {
  return safe_text::uuid(ref) && in_revision_range(revision) && digest.size() == 64 &&
         lower_hex(digest);
}

// The words are picked by the position of the held variant, so they must stay in the order of the
// alternatives of held_. They must also match the words SourceInspectionForm::read compares with.
std::string_view SourceInspection::status() const {
  static constexpr std::string_view kStatus[] = {"ready", "boundary_confirmation", "github_version",
                                                 "blocked"};
  return kStatus[held_.index()];
}

// Each alternative derives from InspectionCommon. The written return type is needed: it gives
// std::visit one type for all four and returns a reference into held_, not a copy. That reference
// ends with the held value.
const InspectionCommon& SourceInspection::common() const {
  return std::visit([](const auto& v) -> const InspectionCommon& { return v; }, held_);
}

// Leaves out the inspection's own revision and its selection_ref, so two inspections that differ
// just in those have equal bindings.
InspectionBinding SourceInspection::binding() const {
  const auto& c = common();
  return {c.import_ref, c.source_revision, c.inspection_ref};
}

bool SourceInspection::valid() const {
  if (const auto* r = ready())
    return ready_valid(*r);
  if (const auto* b = boundary_confirmation()) {
    return common_valid(*b, false) && b->boundary.valid() && !b->boundary.confirmed &&
           b->boundary.proposed_boundary_ref.has_value();
  }
  // The identity's own rules let selected_ref be absent and do not look at the read access, so
  // both are tested here.
  if (const auto* g = github_version()) {
    const auto& id = g->identity;
    if (!common_valid(*g, false) || !id.valid() || id.kind != SourceKind::github || !id.access ||
        id.access->read != RepositoryAccess::Read::allowed || !id.selected_ref || !id.captured_sha)
      return false;
    // Name and commit must match within one option. If the list pairs "refs/heads/main" with
    // commit A, selecting that name with captured commit B fails. A list cut short must therefore
    // still contain the selected version.
    for (const auto& option : id.ref_options) {
      if (option.name == *id.selected_ref && option.sha == *id.captured_sha)
        return true;
    }
    return false;
  }
  // The three other variants have been ruled out, so blocked() has a value. Its boundary may be
  // missing, but one that is given must be valid.
  const auto& b = *blocked();
  return common_valid(b, false) && (!b.boundary || b.boundary->valid()) && b.blocker.valid();
}

// Carries the values over without checking them; valid() on the result does that.
SourceInspection from_github_check(const source_review_input::GithubVersionInspection& checked) {
  GithubVersionInspection out;
  // Assigning through the base fills the common part alone. The values go by position, and several
  // neighbours are strings, so a swapped pair would still compile.
  static_cast<InspectionCommon&>(out) = {
      checked.import_ref,      checked.revision,     checked.inspection_ref, checked.selection_ref,
      checked.source_revision, checked.inspected_at, checked.complete};
  const auto& id = checked.identity;
  // Also goes by position. Repository and access are filled in each case, as
  // SourceIdentity::valid() requires for this kind.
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
  // A base branch and its commit come together or not at all, so the receipt pins the exact commit
  // the branch was seen at.
  if (pr_base.has_value() != pr_base_sha.has_value())
    return false;
  // Zero is accepted for all three amounts; only the upper bounds are tested.
  return selected.entries <= kMaxEntries && selected.bytes <= kMaxTotalBytes &&
         selected.history_bytes <= kMaxHistoryBytes && timestamp(reviewed_at);
}

namespace rt = source_review_types;
using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

namespace {

namespace record = json::record;
using import_forms::Name;
using import_forms::Object;
using record::nullable;
using record::required;
using record::Text;
using record::U64;
using record::Via;

// Each row ties a wire name to its field. The options, repository and access go through the forms
// of source_review_input, so a change to their members there changes this record too.
constexpr auto kSourceIdentity = record::fields<rt::SourceIdentity>(
    required<Name<rt::SourceKind>>("kind", &rt::SourceIdentity::kind),
    required<record::List<Via<source_review_input::SourceRefOptionForm>>>(
        "refOptions", &rt::SourceIdentity::ref_options),
    required<record::Bool>("refsTruncated", &rt::SourceIdentity::refs_truncated),
    nullable<Via<source_review_input::RepositoryIdentityForm>>("repository",
                                                               &rt::SourceIdentity::repository),
    nullable<Via<source_review_input::RepositoryAccessForm>>("access", &rt::SourceIdentity::access),
    nullable<Text>("selectedRef", &rt::SourceIdentity::selected_ref),
    nullable<Text>("capturedSha", &rt::SourceIdentity::captured_sha));

// The table describes the members one by one; the tie between confirmed and proposedBoundaryRef is
// left to valid().
constexpr auto kReviewBoundary = record::fields<rt::ReviewBoundary>(
    required<Name<rt::BoundaryKind>>("kind", &rt::ReviewBoundary::kind),
    required<Text>("selectedLabel", &rt::ReviewBoundary::selected_label),
    required<Text>("rootLabel", &rt::ReviewBoundary::root_label),
    required<record::Bool>("confirmed", &rt::ReviewBoundary::confirmed),
    nullable<Text>("proposedBoundaryRef", &rt::ReviewBoundary::proposed_boundary_ref));

constexpr auto kSourceEvidence =
    record::fields<rt::SourceEvidence>(required<Text>("ref", &rt::SourceEvidence::ref),
                                       required<U64>("revision", &rt::SourceEvidence::revision),
                                       required<Text>("digest", &rt::SourceEvidence::digest));

// Serves both the totals of a ready inspection and the selected amounts of a receipt, so renaming
// a member here changes both on the wire.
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

// Here prBase and prBaseSha are independent members, and one without the other is caught by
// valid().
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

// The inspection tables below reach these records through the forms defined here.
CALDERMOSS_IMPORT_FORM_OF(SourceIdentityForm, kSourceIdentity)
CALDERMOSS_IMPORT_FORM_OF(ReviewBoundaryForm, kReviewBoundary)
CALDERMOSS_IMPORT_FORM_OF(SourceEvidenceForm, kSourceEvidence)
CALDERMOSS_IMPORT_FORM_OF(SourceTotalsForm, kSourceTotals)
CALDERMOSS_IMPORT_FORM_OF(SourceChangesForm, kSourceChanges)
CALDERMOSS_IMPORT_FORM_OF(SourceConstraintsForm, kSourceConstraints)
CALDERMOSS_IMPORT_FORM_OF(SourceReviewReceiptForm, kSourceReviewReceipt)

namespace {

// A member that must be given and hold null: what a variant lacks, it still names.
struct Null {
  using type = std::monostate;
  // Any value other than null is an error at the member's path, even an empty object or false.
  static Read<std::monostate> read(const Value& v, std::string_view path = {}) {
    if (!v.is_null())
      return std::unexpected(ReadError::invalid(std::string(path), "expected null"));
    return std::monostate{};
  }
  static void write(std::monostate, Value& out) { out = nullptr; }
};

// Each variant as it stands on the wire: its members and the null ones it names.
struct ReadyWire : rt::ReadyInspection {
  // The wire record inherits the variant and adds the member that must be null. It stays an
  // aggregate, so it can be built as the variant followed by one {} for each added member.
  std::monostate blocker;
};
// A source whose boundary awaits confirmation has no identity, counts or inventory yet, but its
// wire object still names them.
struct BoundaryWire : rt::BoundaryInspection {
  std::monostate identity, changes, totals, inventory, blocker;
};
// Identity is missing from this list because the inspection itself has it.
struct GithubWire : rt::GithubVersionInspection {
  std::monostate boundary, changes, totals, inventory, blocker;
};
// Blocker comes from the inspection. Boundary is not listed either, since a blocked inspection may
// have one.
struct BlockedWire : rt::BlockedInspection {
  std::monostate identity, changes, totals, inventory;
};

// The status picks the variant; it is read first and written first.
constexpr record::Options kInspection{.array_form = false, .tag = "status", .located = true};

// The four variants extend this table, which brings the tag and the other options of kInspection
// along with the shared members.
constexpr auto kCommon = record::fields<rt::InspectionCommon>(
    kInspection, required<Text>("importRef", &rt::InspectionCommon::import_ref),
    required<U64>("revision", &rt::InspectionCommon::revision),
    required<Text>("inspectionRef", &rt::InspectionCommon::inspection_ref),
    required<Text>("selectionRef", &rt::InspectionCommon::selection_ref),
    required<U64>("sourceRevision", &rt::InspectionCommon::source_revision),
    required<Text>("inspectedAt", &rt::InspectionCommon::inspected_at),
    required<record::Bool>("complete", &rt::InspectionCommon::complete));

// committedOnly, folderCopyByteLimit and exclusions are the optional members, and valid() treats
// each of them as possibly absent.
constexpr auto kReady = record::extend<rt::ReadyInspection>(
    kCommon, required<Via<rt::ReviewBoundaryForm>>("boundary", &rt::ReadyInspection::boundary),
    required<Via<rt::SourceIdentityForm>>("identity", &rt::ReadyInspection::identity),
    required<Via<rt::SourceChangesForm>>("changes", &rt::ReadyInspection::changes),
    required<Via<rt::SourceTotalsForm>>("totals", &rt::ReadyInspection::totals),
    required<Via<rt::SourceEvidenceForm>>("inventory", &rt::ReadyInspection::inventory),
    required<Via<rt::SourceConstraintsForm>>("constraints", &rt::ReadyInspection::constraints),
    record::optional<record::Bool>("committedOnly", &rt::ReadyInspection::committed_only),
    record::optional<U64>("folderCopyByteLimit", &rt::ReadyInspection::folder_copy_byte_limit),
    record::optional<Via<source_review_exclusions::SourceExclusionsForm>>(
        "exclusions", &rt::ReadyInspection::exclusions),
    required<types::ListForm<types::SafeErrorForm>>("blockers", &rt::ReadyInspection::blockers));
// Built in two steps: kReady describes the inspection alone, and this adds the member that exists
// just on the wire.
constexpr auto kReadyWire =
    record::extend<ReadyWire>(kReady, required<Null>("blocker", &ReadyWire::blocker));

constexpr auto kBoundary = record::extend<rt::BoundaryInspection>(
    kCommon, required<Via<rt::ReviewBoundaryForm>>("boundary", &rt::BoundaryInspection::boundary));
constexpr auto kBoundaryWire =
    record::extend<BoundaryWire>(kBoundary, required<Null>("identity", &BoundaryWire::identity),
                                 required<Null>("changes", &BoundaryWire::changes),
                                 required<Null>("totals", &BoundaryWire::totals),
                                 required<Null>("inventory", &BoundaryWire::inventory),
                                 required<Null>("blocker", &BoundaryWire::blocker));

// Adds no members; it restates the common table for this variant, so that the wire table can
// extend it. The identity is named there, between boundary and changes.
constexpr auto kGithubCommon = record::extend<rt::GithubVersionInspection>(kCommon);
constexpr auto kGithubWire = record::extend<GithubWire>(
    kGithubCommon, required<Null>("boundary", &GithubWire::boundary),
    // The identity is the inspection's own member, named through the wire record.
    required<Via<rt::SourceIdentityForm>, GithubWire, rt::SourceIdentity>("identity",
                                                                          &GithubWire::identity),
    required<Null>("changes", &GithubWire::changes), required<Null>("totals", &GithubWire::totals),
    required<Null>("inventory", &GithubWire::inventory),
    required<Null>("blocker", &GithubWire::blocker));

// The blocker is left to the wire table, where it comes last. Taking &BlockedWire::blocker gives a
// pointer to a member of the base, so the template arguments there name the wire record
// explicitly.
constexpr auto kBlocked = record::extend<rt::BlockedInspection>(
    kCommon, nullable<Via<rt::ReviewBoundaryForm>>("boundary", &rt::BlockedInspection::boundary));
constexpr auto kBlockedWire =
    record::extend<BlockedWire>(kBlocked, required<Null>("identity", &BlockedWire::identity),
                                required<Null>("changes", &BlockedWire::changes),
                                required<Null>("totals", &BlockedWire::totals),
                                required<Null>("inventory", &BlockedWire::inventory),
                                required<Via<types::SafeErrorForm>, BlockedWire, types::SafeError>(
                                    "blocker", &BlockedWire::blocker));

// The variant read from its wire record, without the null members.
template <class Variant, class R, class... M>
Read<rt::SourceInspection> variant(const record::Fields<R, M...>& description, const Value& v,
                                   std::string_view path) {
  // An error keeps the path it was found at and is returned as it is.
  CALDERMOSS_TRY(wire, record::read_at(description, v, path));
  // The cast to the base moves the variant's part out of the wire record; the null members stay
  // behind and are destroyed with it.
  return rt::SourceInspection(static_cast<Variant&&>(std::move(wire)));
}

}  // namespace

Read<rt::SourceInspection> rt::SourceInspectionForm::read(const Value& v, std::string_view path) {
  // The shared options are constexpr and have no path, so a copy takes the path of this call,
  // which places errors about the tag.
  record::Options options = kInspection;
  options.path = path;
  // The status is read before any other member, so later errors come from the table of the chosen
  // variant and not from trying each in turn.
  CALDERMOSS_TRY(status, record::read_tag(v, options));
  if (status == "ready")
    return variant<rt::ReadyInspection>(kReadyWire, v, path);
  if (status == "boundary_confirmation")
    return variant<rt::BoundaryInspection>(kBoundaryWire, v, path);
  if (status == "github_version")
    return variant<rt::GithubVersionInspection>(kGithubWire, v, path);
  if (status == "blocked")
    return variant<rt::BlockedInspection>(kBlockedWire, v, path);
  // The error points at the status member itself. A new variant needs its word added to this text
  // as well as to the tests above.
  return std::unexpected(ReadError::invalid(
      record::member_path(path, "status"),
      "unknown variant, expected one of blocked, boundary_confirmation, github_version, ready"));
}

void rt::SourceInspectionForm::write(const rt::SourceInspection& inspection, Value& out) {
  // The word comes from the held variant, so the tag and the table used below cannot disagree.
  const std::string_view status = inspection.status();
  // Each branch copies the inspection into its wire record, with one {} for each null member: one
  // for ready, five for boundary_confirmation and github_version, four for blocked. The last
  // branch needs no test, as blocked is the one variant left.
  if (const auto* x = inspection.ready())
    record::write_tagged(kReadyWire, status, ReadyWire{*x, {}}, out);
  else if (const auto* b = inspection.boundary_confirmation())
    record::write_tagged(kBoundaryWire, status, BoundaryWire{*b, {}, {}, {}, {}, {}}, out);
  else if (const auto* g = inspection.github_version())
    record::write_tagged(kGithubWire, status, GithubWire{*g, {}, {}, {}, {}, {}}, out);
  else
    record::write_tagged(kBlockedWire, status, BlockedWire{*inspection.blocked(), {}, {}, {}, {}},
                         out);
}

}  // namespace caldermoss::imports::source_review_types
