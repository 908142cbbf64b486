/*
 * Checks and converts the values that pass between the review steps and their JSON: approval and
 * paging requests coming in, and GitHub repository identity and version inspections going out.
 * Field tables drive most of the forms, while the two GitHub inspection records are written by
 * hand. Reading a request and checking its values are separate concerns here: the tables name the
 * members and their types, and the valid methods hold the rules on refs, revisions and entry
 * lists, using git_ref for branch names.
 */
#include "imports/source/review/input/source_review_input.hpp"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/types/forms.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_review_input {
namespace {

bool refused_character(char32_t cp) {
  // Covers the ASCII controls and space, then DEL and the C1 controls. The switch adds the
  // punctuation that Git forbids in ref names.
  if (cp <= 0x20 || (cp >= 0x7f && cp <= 0x9f))
    return true;
  switch (cp) {
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      break;
  }
  // Catches what the ranges miss, such as the no-break space U+00A0 and invisible format
  // characters like U+200B, which would let two different refs look alike.
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         type == U_FORMAT_CHAR;
}

// Checks one part between slashes. An empty part comes from a doubled or trailing slash. The
// suffix test ignores case, so main.LOCK is refused like main.lock, and the size comparison keeps
// the subtraction from wrapping on short names.
bool component_ok(std::string_view component) {
  if (component.empty() || component.front() == '.')
    return false;
  constexpr std::string_view kLock = ".lock";
  return component.size() < kLock.size() ||
         !text::ascii_iequals(component.substr(component.size() - kLock.size()), kLock);
}

}  // namespace

bool git_ref(std::string_view text) {
  // In Git, a lone @ means HEAD, @{ starts a reflog expression and two dots form a range, so none
  // of these can be a plain name. A leading dash could be taken for a command-line option.
  if (text.empty() || text == "@" || text.front() == '/' || text.front() == '-' ||
      text.back() == '.' || text.find("@{") != std::string_view::npos ||
      text.find("..") != std::string_view::npos) {
    return false;
  }
  std::size_t units = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto decoded = text::decode_first(rest);
    if (!decoded)
      return false;
    // Length is counted in UTF-16 units, not bytes: the letter a followed by U+1F600 makes 1 + 2 =
    // 3. A name of exactly kGitRefMaxUnits still passes.
    units += decoded->code_point > 0xffff ? 2u : 1u;
    if (units > kGitRefMaxUnits || refused_character(decoded->code_point))
      return false;
    rest.remove_prefix(decoded->length);
  }
  if (safe_text::contains_secret_token(text))
    return false;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    // For feature/x this checks feature, then x, and ends there. A trailing slash leaves start at
    // the end of the text, where substr gives an empty part that component_ok refuses.
    if (!component_ok(text.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

std::string_view to_string(SourceRefOption::Kind kind) {
  switch (kind) {
    case SourceRefOption::Kind::branch:
      return "branch";
    case SourceRefOption::Kind::tag:
      return "tag";
    case SourceRefOption::Kind::commit:
      break;
  }
  return "commit";
}

namespace {

namespace record = json::record;
using record::required;

// The order in these lists is significant: Word casts a position to the enumerator with that
// value, so each list must follow its enum. Reordering either side alone would change meanings
// without a compile error.
constexpr std::string_view kRefKinds[] = {"branch", "tag", "commit"};
constexpr std::string_view kReadWords[] = {"allowed", "auth_required", "denied", "unknown"};
constexpr std::string_view kPushWords[] = {"allowed", "denied", "unknown"};

// The choices of a ref and of access are plain words of their own, by their place in the list.
template <class E, const auto& Words>
struct Word {
  using type = E;
  // Matching is exact and case-sensitive. In kRefKinds, tag is found at position 1 and becomes the
  // enumerator with value 1; a word not in the list is an error located at path.
  static std::expected<E, json::ReadError> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    for (std::size_t i = 0; i < std::size(Words); ++i) {
      if (text == Words[i])
        return static_cast<E>(i);
    }
    return std::unexpected(json::ReadError::invalid(std::string(path), "unknown variant"));
  }
  // The enumerator's value is used directly as the index, so it must lie within Words.
  static void write(E e, json::Value& out) {
    out = std::string(Words[static_cast<std::size_t>(e)]);
  }
};

constexpr record::Options kLocated{.array_form = false, .located = true};

constexpr auto kSourceRefOption = record::fields<SourceRefOption>(
    required<Word<SourceRefOption::Kind, kRefKinds>>("kind", &SourceRefOption::kind),
    required<record::Text>("name", &SourceRefOption::name),
    required<record::Text>("sha", &SourceRefOption::sha));

constexpr auto kRepositoryIdentity = record::fields<RepositoryIdentity>(
    required<record::Text>("host", &RepositoryIdentity::host),
    required<record::Text>("repositoryId", &RepositoryIdentity::repositoryId),
    required<record::Text>("owner", &RepositoryIdentity::owner),
    required<record::Text>("name", &RepositoryIdentity::name),
    required<record::Text>("defaultBranch", &RepositoryIdentity::defaultBranch));

constexpr auto kRepositoryAccess = record::fields<RepositoryAccess>(
    required<Word<RepositoryAccess::Read, kReadWords>>("read", &RepositoryAccess::read),
    required<Word<RepositoryAccess::Push, kPushWords>>("push", &RepositoryAccess::push));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(SourceRefOptionForm, kSourceRefOption, kLocated)
CALDERMOSS_IMPORT_FORM_OF(RepositoryIdentityForm, kRepositoryIdentity, kLocated)
CALDERMOSS_IMPORT_FORM_OF(RepositoryAccessForm, kRepositoryAccess, kLocated)

json::Value SourceRefOption::to_json() const {
  return record::write(kSourceRefOption, *this);
}

json::Value RepositoryIdentity::to_json() const {
  return record::write(kRepositoryIdentity, *this);
}

json::Value RepositoryAccess::to_json() const {
  return record::write(kRepositoryAccess, *this);
}

json::Value GithubSourceIdentity::to_json() const {
  json::Value out = json::Value::object();
  out["kind"] = "github";
  out["access"] = access.to_json();
  out["refOptions"] = json::Value::array();
  for (const auto& option : ref_options)
    out["refOptions"].push_back(option.to_json());
  out["repository"] = repository.to_json();
  out["selectedRef"] = selected_ref;
  out["capturedSha"] = captured_sha;
  out["refsTruncated"] = refs_truncated;
  return out;
}

json::Value GithubVersionInspection::to_json() const {
  json::Value out = json::Value::object();
  out["importRef"] = import_ref;
  out["revision"] = revision;
  out["inspectionRef"] = inspection_ref;
  out["selectionRef"] = selection_ref;
  out["sourceRevision"] = source_revision;
  out["inspectedAt"] = inspected_at;
  out["complete"] = complete;
  // A GitHub version inspection carries none of these parts. They are written as explicit nulls,
  // so the keys are present for a reader.
  out["boundary"] = nullptr;
  out["identity"] = identity.to_json();
  out["changes"] = nullptr;
  out["totals"] = nullptr;
  out["inventory"] = nullptr;
  out["blocker"] = nullptr;
  return out;
}

namespace {

// Zero is refused. The upper bound is 2^53 - 1, up to which a double holds every integer exactly,
// so a revision survives JSON readers that keep numbers as doubles.
bool revision(std::uint64_t value) {
  return value >= 1 && value <= 9007199254740991ULL;
}

}  // namespace

// An approval without a confirmed boundary is never valid, however well formed the rest is.
bool ApproveInput::valid() const {
  if (!safe_text::uuid(import_ref) || !revision(expected_revision) || !revision(source_revision) ||
      !safe_text::uuid(operation_id) || !safe_text::uuid(inspection_ref) || !boundary_confirmed)
    return false;
  // No base is fine, but a base that is given must be a usable ref, so an empty string fails.
  if (pr_base && !git_ref(*pr_base))
    return false;
  if (entry_refs.size() > kMaxApprovedEntries)
    return false;
  // A committed-only approval takes no entries. The reverse isn't demanded here: another choice
  // with an empty list passes this test.
  if (!entry_refs.empty() && content_choice == ContentChoice::committed)
    return false;
  return source_manifest::unique_entry_refs(entry_refs).has_value();
}

// A missing cursor is valid; one that is given must be a UUID like the other refs.
bool SourcePageInput::valid() const {
  return safe_text::uuid(import_ref) && revision(source_revision) &&
         safe_text::uuid(inspection_ref) && (!cursor || safe_text::uuid(*cursor));
}

namespace ri = source_review_input;
using json::ReadError;
using json::Value;

namespace {

constexpr auto kApproveInput = record::fields<ApproveInput>(
    required<record::Text>("importRef", &ApproveInput::import_ref),
    required<record::U64>("expectedRevision", &ApproveInput::expected_revision),
    required<record::U64>("sourceRevision", &ApproveInput::source_revision),
    required<record::Text>("operationId", &ApproveInput::operation_id),
    required<record::Text>("inspectionRef", &ApproveInput::inspection_ref),
    required<record::Bool>("boundaryConfirmed", &ApproveInput::boundary_confirmed),
    record::nullable<record::Text>("prBase", &ApproveInput::pr_base),
    required<import_forms::Name<ContentChoice>>("contentChoice", &ApproveInput::content_choice),
    required<record::Texts>("entryRefs", &ApproveInput::entry_refs));

constexpr auto kSourcePageInput = record::fields<SourcePageInput>(
    record::Options{.array_form = false, .located = true},
    required<record::Text>("importRef", &SourcePageInput::import_ref),
    required<record::U64>("sourceRevision", &SourcePageInput::source_revision),
    required<record::Text>("inspectionRef", &SourcePageInput::inspection_ref),
    record::nullable<record::Text>("cursor", &SourcePageInput::cursor));

}  // namespace

CALDERMOSS_IMPORT_FORM_OF(ApproveInputForm, kApproveInput)

// The array form holds exactly the four values, named by their place; only the cursor may be
// null.
std::expected<ri::SourcePageInput, ReadError> ri::SourcePageInputForm::read(const Value& v,
                                                                            std::string_view path) {
  // Everything but an array goes to the field table, which also reports values that are not
  // objects.
  if (!v.is_array())
    return record::read_at(kSourcePageInput, v, path);
  // Checked before any element is read, so the fixed positions below exist. A trailing null can't
  // be left out: three elements are refused.
  if (v.size() != 4)
    return std::unexpected(
        ReadError::invalid(std::string(path), "expected struct SourcePageInput with 4 elements"));
  ri::SourcePageInput in;
  CALDERMOSS_TRY(a, json::ArrayReader::over(v, json::UnknownMembers::reject, std::string(path)));
  CALDERMOSS_TRY_ASSIGN(in.import_ref, a.string(0));
  CALDERMOSS_TRY_ASSIGN(in.source_revision, a.u64(1));
  CALDERMOSS_TRY_ASSIGN(in.inspection_ref, a.string(2));
  // A null in the last place leaves the cursor empty, as a null cursor member does in the object
  // form.
  CALDERMOSS_TRY_ASSIGN(in.cursor, record::Nullable<record::Text>::read(a[3], a.element_path(3)));
  return in;
}

// Writes by the field table, whichever of the two forms the input was read from.
void ri::SourcePageInputForm::write(const ri::SourcePageInput& in, Value& out) {
  record::write(kSourcePageInput, in, out);
}

}  // namespace caldermoss::imports::source_review_input
