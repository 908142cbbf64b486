/*
 * Decides whether a project name, a copy's destination, a review view and a publishing policy are
 * acceptable, and ties the last three to their JSON shape. The field tables state member names and
 * types, while the rules that span several members live in the valid() methods. A caller that
 * starts from JSON therefore needs both steps, as review_view_valid does: read the form, then call
 * valid(). A publishing policy is read in two passes, first its mode and then the table that mode
 * picks. No state is kept between calls.
 */
#include "imports/source/types/acquisition/source_acquisition_types.hpp"

#include "imports/discovery/text/discovery_text.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/forms.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_acquisition_types {
namespace {

// This is 2^53 - 1. Every whole number up to it is exact in a double, so a revision survives a
// JSON reader that holds numbers that way.
constexpr std::uint64_t kMaxRevision = 9007199254740991ULL;

// Zero is refused here. A source revision may be 0, so SourceReviewView::valid checks that one
// against the upper bound alone.
bool in_revision_range(std::uint64_t value) {
  return value >= 1 && value <= kMaxRevision;
}

// An empty text passes, so callers test for emptiness themselves. The test is by byte, so a
// non-ASCII character fails on its first byte.
bool only(std::string_view text, std::string_view extra) {
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// Name whitespace: the White_Space characters and the byte-order mark.
bool name_space(char32_t cp) {
  // U+FEFF lacks the White_Space property in Unicode, so it needs its own test; without it a name
  // made only of byte-order marks would count as visible.
  return cp == 0xFEFF || text::is_white_space(cp);
}

}  // namespace

std::string normalize_project_name(std::string_view name) {
  std::string out;
  std::string piece;
  // Ends the current word. The space goes in only between two words, and an empty piece is
  // ignored, so leading, trailing and repeated whitespace leaves nothing behind: two spaces, "a",
  // a tab, a space and "b" give "a b".
  const auto flush = [&] {
    if (piece.empty())
      return;
    if (!out.empty())
      out.push_back(' ');
    out += piece;
    piece.clear();
  };
  while (!name.empty()) {
    const auto d = text::decode_first(name);
    if (!d) {
      // Ill-formed bytes stay as they are; the name check refuses them anyway.
      piece.push_back(name.front());
      name.remove_prefix(1);
      continue;
    }
    if (name_space(d->code_point))
      flush();
    else
      piece.append(name.substr(0, d->length));
    name.remove_prefix(d->length);
  }
  // The last word has no whitespace after it to flush it, so it is added here.
  flush();
  return out;
}

bool valid_project_name(std::string_view name) {
  // This must come before the loop, which uses each decoded character without checking that
  // decoding worked.
  const auto count = text::code_point_count(name);
  if (!count || *count > 120)
    return false;
  bool visible = false;
  for (std::string_view rest = name; !rest.empty();) {
    const auto d = text::decode_first(rest);
    const char32_t cp = d->code_point;
    // U+2028 and U+2029 are separators and not control characters in Unicode, so is_control does
    // not cover them and they are named here.
    if (text::is_control(cp) || cp == 0x2028 || cp == 0x2029 || cp == U'/' || cp == U'\\')
      return false;
    visible = visible || !name_space(cp);
    rest.remove_prefix(d->length);
  }
  if (!visible || safe_text::contains_secret_token(name))
    return false;
  if (!discovery_text::content(name, 480, false))
    return false;
  // The limit applies to the normalised name, and a character above U+FFFF takes two units: 80
  // such characters make 160 and pass, while 81 make 162 and fail, although both are within the
  // 120-character limit. Text that cannot be decoded counts as SIZE_MAX and fails too.
  return source_types::utf16_units(normalize_project_name(name)) <= 160;
}

bool ReviewedDestination::valid() const {
  return valid_project_name(project_name) && safe_text::uuid(workspace_root_id);
}

// False as well when there is no inspection, or when there is one that is not in its ready state.
bool SourceReviewView::ready_and_unblocked() const {
  const auto* ready = inspection ? inspection->ready() : nullptr;
  return ready != nullptr && ready->blockers.empty() && ready->boundary.confirmed;
}

// The inspection and the receipt must speak of this import at this source revision, and each
// permission flag must be backed by the evidence it rests on.
bool SourceReviewView::valid() const {
  if (!safe_text::uuid(import_ref) || !in_revision_range(revision) ||
      source_revision > kMaxRevision)
    return false;
  if (inspection) {
    const auto& c = inspection->common();
    if (!inspection->valid() || c.import_ref != import_ref || c.source_revision != source_revision)
      return false;
  }
  // A receipt counts only beside the inspection it names. The test for a missing inspection has to
  // stay ahead of the comparison that dereferences it.
  if (review) {
    if (!review->valid() || !inspection || review->import_ref != import_ref ||
        review->source_revision != source_revision ||
        review->inspection_ref != inspection->common().inspection_ref)
      return false;
  }
  // Approval of a GitHub version does not wait for a ready inspection. Acquiring has no such
  // exception below: it needs the receipt, the destination and a ready, unblocked inspection
  // whatever the source.
  const bool github = inspection && inspection->github_version();
  if (can_approve && !github && !ready_and_unblocked())
    return false;
  if (reviewed_destination && !reviewed_destination->valid())
    return false;
  if (can_acquire && (!review || !reviewed_destination || !ready_and_unblocked()))
    return false;
  // While no source is chosen there is nothing to inspect, approve or acquire, so evidence or a
  // permission at revision 0 makes the view contradict itself.
  if (source_revision == 0 && (inspection || review || can_inspect || can_approve || can_acquire))
    return false;
  return true;
}

bool review_view_valid(const json::Value& value) {
  const auto view = SourceReviewViewForm::read(value);
  return view && view->valid();
}

bool PublishingPolicy::valid() const {
  const auto* pr = std::get_if<ExistingSourcePr>(&policy);
  if (pr == nullptr)
    return true;
  // A decimal number with no leading zero: "42" passes, while "", "0" and "042" fail. The
  // emptiness test comes first because front() needs a character.
  const bool id = !pr->repository_id.empty() &&
                  pr->repository_id.find_first_not_of("0123456789") == std::string::npos &&
                  pr->repository_id.front() != '0';
  return id && !pr->owner.empty() && pr->owner.size() <= 100 && only(pr->owner, "-") &&
         !pr->name.empty() && pr->name.size() <= 100 && only(pr->name, "._-") &&
         source_review_input::git_ref(pr->base_branch) &&
         source_review_types::commit_id(pr->observed_base_sha);
}

namespace {

namespace rt = source_review_types;
namespace record = json::record;
using json::ReadError;
using json::Value;
using record::required;

constexpr auto kReviewedDestination = record::fields<ReviewedDestination>(
    record::required<record::Text>("projectName", &ReviewedDestination::project_name),
    record::required<record::Text>("workspaceRootId", &ReviewedDestination::workspace_root_id));

// The view and the policy are read with the strict reader's wording.
constexpr record::Options kLocated{.array_form = false, .located = true};
// PublishingPolicyForm::read spells "mode" again for its error path, so the two must change
// together.
constexpr record::Options kPolicy{.array_form = false, .tag = "mode", .located = true};

// An absent destination reads as none, like null; it is always written, null when none.
constexpr auto kSourceReviewView = record::fields<SourceReviewView>(
    required<record::Text>("importRef", &SourceReviewView::import_ref),
    required<record::U64>("revision", &SourceReviewView::revision),
    required<record::U64>("sourceRevision", &SourceReviewView::source_revision),
    record::nullable<record::Via<rt::SourceInspectionForm>>("inspection",
                                                            &SourceReviewView::inspection),
    record::nullable<record::Via<rt::SourceReviewReceiptForm>>("review", &SourceReviewView::review),
    record::or_null<record::Via<ReviewedDestinationForm>>("reviewedDestination",
                                                          &SourceReviewView::reviewed_destination),
    required<record::Bool>("canInspect", &SourceReviewView::can_inspect),
    required<record::Bool>("canApprove", &SourceReviewView::can_approve),
    required<record::Bool>("canAcquire", &SourceReviewView::can_acquire),
    required<record::Bool>("destinationReserved", &SourceReviewView::destination_reserved));

constexpr auto kLocalOnly = record::fields<LocalOnly>(
    kPolicy, required<record::Name<Integration, "not one of the accepted names">>(
                 "integration", &LocalOnly::integration));

constexpr auto kExistingSourcePr = record::fields<ExistingSourcePr>(
    kPolicy, required<record::Text>("repositoryId", &ExistingSourcePr::repository_id),
    required<record::Text>("owner", &ExistingSourcePr::owner),
    required<record::Text>("name", &ExistingSourcePr::name),
    required<record::Text>("baseBranch", &ExistingSourcePr::base_branch),
    required<record::Text>("observedBaseSha", &ExistingSourcePr::observed_base_sha),
    required<record::Name<PublishingAccess, "not one of the accepted names">>(
        "access", &ExistingSourcePr::access),
    required<record::Name<Integration, "not one of the accepted names">>(
        "integration", &ExistingSourcePr::integration));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(ReviewedDestinationForm, kReviewedDestination)

CALDERMOSS_IMPORT_FORM_OF(SourceReviewViewForm, kSourceReviewView, kLocated)

// The mode picks the members that follow it.
std::expected<PublishingPolicy, ReadError> PublishingPolicyForm::read(const Value& v,
                                                                      std::string_view path) {
  // The path differs per call, so a copy of the shared options carries it and errors name the
  // place where the policy sits.
  record::Options options = kPolicy;
  options.path = path;
  CALDERMOSS_TRY(mode, record::read_tag(v, options));
  PublishingPolicy policy;
  if (mode == "local_only") {
    CALDERMOSS_TRY_ASSIGN(policy.policy, record::read_at(kLocalOnly, v, path));
  } else if (mode == "existing_source_pr") {
    CALDERMOSS_TRY_ASSIGN(policy.policy, record::read_at(kExistingSourcePr, v, path));
  } else {
    return std::unexpected(
        ReadError::invalid(record::member_path(path, "mode"),
                           "unknown variant, expected one of local_only, existing_source_pr"));
  }
  return policy;
}

// With two alternatives, a policy that is not LocalOnly must hold ExistingSourcePr. A third
// alternative would make std::get throw here until it has its own branch.
void PublishingPolicyForm::write(const PublishingPolicy& p, Value& out) {
  if (const auto* local = std::get_if<LocalOnly>(&p.policy))
    record::write_tagged(kLocalOnly, "local_only", *local, out);
  else
    record::write_tagged(kExistingSourcePr, "existing_source_pr",
                         std::get<ExistingSourcePr>(p.policy), out);
}

}  // namespace caldermoss::imports::source_acquisition_types
