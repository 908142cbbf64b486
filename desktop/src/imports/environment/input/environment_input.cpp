/*
 * Each input type has one constexpr table that names its JSON members and drives both directions:
 * forms and decode_save read through it, and the body and value writers write through it. A table
 * checks one member at a time, so rules that tie members together, limits and duplicates belong to
 * the valid() methods and must run after reading. A save with typed values takes a stricter road
 * in decode_save, where the raw JSON is measured first, then read, then checked with valid(), and
 * last tested for repeated keys.
 */
#include "imports/environment/input/environment_input.hpp"

#include <algorithm>
#include <array>

#include "imports/discovery/text/discovery_text.hpp"
#include "imports/environment/types/forms.hpp"
#include "imports/environment/validation/environment_validation.hpp"
#include "imports/types/operation.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::environment_input {
namespace {

namespace forms = environment_forms;
namespace ev = environment_validation;
namespace record = json::record;
using forms::nullable;
using forms::optional;
using forms::required;
using forms::Text;
using forms::Texts;
using forms::U64;
using json::ReadError;
using json::Value;
using safe_text::uuid;

// Works for any input with the four members listed in CALDERMOSS_COMMON. The source revision has
// only an upper bound here, so zero passes, while the expected revision must satisfy ev::revision.
// SaveInput lacks importRef and the source revision and therefore checks its own members.
template <class R>
bool common_valid(const R& r) {
  return uuid(r.import_ref) && uuid(r.operation_id) && ev::revision(r.expected_revision) &&
         r.source_revision <= ev::kMaxRevision;
}

// A short text on one line: acceptable content of at most `max` bytes, no control at all.
bool single_line(std::string_view text, std::size_t max) {
  return discovery_text::content(text, max, true) && !text::contains_control(text);
}

// ev::unique takes a group of lists, so a single list is wrapped as a group of one.
// SaveInput::valid() hands it two lists at once.
bool distinct(const std::vector<std::string>& list) {
  return ev::unique({std::span<const std::string>(list)});
}

// Naming the same file reference twice fails the whole list, because a file can hold only one
// place in an ordered or retained list.
bool file_refs(const std::vector<std::string>& refs) {
  return discovery_text::ids(refs, 16) && distinct(refs);
}

using Classifications = record::Enum<Classification>;
using Dispositions = record::Enum<Disposition>;

// Expands to four table entries without a trailing comma, so each use supplies its own. The
// position matters: compact bodies are written in table order, and these four come first wherever
// the macro is used.
#define CALDERMOSS_COMMON(R)                                    \
  required<Text>("importRef", &R::import_ref),                  \
      required<U64>("expectedRevision", &R::expected_revision), \
      required<U64>("sourceRevision", &R::source_revision),     \
      required<Text>("operationId", &R::operation_id)

// Must stand before kReview, which nests it through record::Of. The same holds for kManual.
constexpr auto kDecision =
    record::fields<Decision>(required<Text>("requirementRef", &Decision::requirement_ref),
                             required<Classifications>("classification", &Decision::classification),
                             required<forms::Bool>("optional", &Decision::is_optional),
                             required<Texts>("requiredFor", &Decision::required_for),
                             required<forms::Bool>("allowBlank", &Decision::allow_blank),
                             nullable<Text>("selectedFileRef", &Decision::selected_file_ref),
                             required<Dispositions>("disposition", &Decision::disposition));

constexpr auto kManual = record::fields<Manual>(
    required<Text>("key", &Manual::key), required<Text>("reason", &Manual::reason),
    required<Classifications>("classification", &Manual::classification),
    required<forms::Bool>("optional", &Manual::is_optional),
    required<Texts>("requiredFor", &Manual::required_for),
    required<forms::Bool>("allowBlank", &Manual::allow_blank),
    required<Dispositions>("disposition", &Manual::disposition));

// The table lets deferAll and deferredNames appear beside any other member; ReviewInput::valid()
// decides which combinations are accepted.
constexpr auto kReview = record::fields<ReviewInput>(
    CALDERMOSS_COMMON(ReviewInput),
    required<U64>("proposalRevision", &ReviewInput::proposal_revision),
    optional<forms::Bool>("deferAll", &ReviewInput::defer_all),
    optional<Texts>("deferredNames", &ReviewInput::deferred_names),
    nullable<Text>("inspectionRef", &ReviewInput::inspection_ref),
    required<Texts>("orderedFileRefs", &ReviewInput::ordered_file_refs),
    required<record::List<record::Of<kDecision>>>("decisions", &ReviewInput::decisions),
    required<record::List<record::Of<kManual>>>("manualRequirements",
                                                &ReviewInput::manual_requirements));

// An origin that is left out stays empty in the struct instead of being filled in, and where()
// reads it as files.
constexpr auto kInspect = record::fields<InspectInput>(
    CALDERMOSS_COMMON(InspectInput),
    record::omittable<record::Enum<InspectOrigin>>("origin", &InspectInput::origin),
    optional<Texts>("retainedFileRefs", &InspectInput::retained_file_refs));

constexpr auto kRequest = record::fields<RequestInput>(
    CALDERMOSS_COMMON(RequestInput),
    required<Text>("configurationRef", &RequestInput::configuration_ref),
    required<Texts>("requirementIds", &RequestInput::requirement_ids));

constexpr auto kReconcile = record::fields<ReconcileInput>(
    CALDERMOSS_COMMON(ReconcileInput), required<Text>("requestRef", &ReconcileInput::request_ref),
    required<Text>("originalSaveOperationId", &ReconcileInput::original_save_operation_id));

// save_shape() also takes the member names of a save from this table. A new entry here at once
// becomes a member that every incoming save must carry, and a list among them needs its own check
// there.
constexpr auto kSave = record::fields<SaveInput>(
    required<Text>("requestRef", &SaveInput::request_ref),
    required<U64>("expectedRequestRevision", &SaveInput::expected_request_revision),
    required<Text>("operationId", &SaveInput::operation_id),
    required<Texts>("replaceKeys", &SaveInput::replace_keys),
    required<Texts>("reuseKeys", &SaveInput::reuse_keys),
    required<Texts>("deferRequirementIds", &SaveInput::defer_requirement_ids));

constexpr auto kSuspend = record::fields<SuspendInput>(
    CALDERMOSS_COMMON(SuspendInput), required<Text>("requestRef", &SuspendInput::request_ref),
    required<U64>("expectedRequestRevision", &SuspendInput::expected_request_revision));

constexpr auto kResume = record::fields<ResumeInput>(
    CALDERMOSS_COMMON(ResumeInput), required<Text>("requestRef", &ResumeInput::request_ref),
    required<Text>("receiptRef", &ResumeInput::receipt_ref));

#undef CALDERMOSS_COMMON

// The typed value goes from the argument straight into a zeroed buffer.
struct SecretText {
  using type = secret::SecretString;
  // The string is taken by reference, so no second plain copy of the value is made on the way to
  // the buffer. The error names the expected type and nothing of what was received.
  static record::Read<type> read(const Value& v) {
    if (!v.is_string())
      return std::unexpected(ReadError{json::ReadErrorKind::wrong_type, "expected a string", {}});
    return secret::SecretString::copy_of(v.get_ref<const std::string&>());
  }
};

constexpr auto kExactValue = record::fields<ExactValue>(
    required<Text>("key", &ExactValue::key), required<SecretText>("value", &ExactValue::value));

// Used for reading only: SecretText has a read and no write. A save is written out through kSave,
// which carries key names but no values.
constexpr auto kNativeSave = record::fields<NativeSave>(
    required<record::Of<kSave>>("input", &NativeSave::input),
    required<record::List<record::Of<kExactValue>>>("nativeValues", &NativeSave::native_values));

// Members of `object` exactly these names.
template <std::size_t N>
bool exactly(const Value& object, const std::array<std::string_view, N>& names) {
  if (!object.is_object() || object.size() != N)
    return false;
  return std::ranges::all_of(
      names, [&object](std::string_view n) { return object.find(std::string(n)) != object.end(); });
}

// The size is tested before the entries are walked, and an entry is tested to be a string before
// the callback sees it. An empty array passes.
template <class Entry>
bool string_list(const Value& list, Entry&& entry) {
  return list.is_array() && list.size() <= ev::kMaxKeys &&
         std::ranges::all_of(list, [&entry](const Value& e) {
           return e.is_string() && entry(e.get_ref<const std::string&>());
         });
}

// The shape and sizes of a save, on the value as it came, before anything of it is read.
bool save_shape(const Value& body) {
  // Proves that both members exist, which the lookups on the const value below rely on. The same
  // order is kept for the input object and for each entry of nativeValues.
  if (!exactly(body, std::array<std::string_view, 2>{"input", "nativeValues"}))
    return false;
  const Value& input = body["input"];
  if (!exactly(input, kSave.names))
    return false;
  const auto is_key = [](const std::string& k) { return ev::key(k); };
  const auto is_ref = [](const std::string& r) { return uuid(r); };
  // Only the three lists are looked into here. The types of requestRef, expectedRequestRevision
  // and operationId are left to record::read.
  if (!string_list(input["replaceKeys"], is_key) || !string_list(input["reuseKeys"], is_key) ||
      !string_list(input["deferRequirementIds"], is_ref))
    return false;
  const Value& values = body["nativeValues"];
  if (!values.is_array() || values.size() > ev::kMaxKeys)
    return false;
  // Counts the bytes of all values together. Eight values of the full 1048576 bytes add up to
  // exactly 8388608 and pass; one more byte in a ninth value is refused. The sum is tested after
  // each addition, so the walk ends at the first entry that goes over.
  std::size_t total = 0;
  for (const Value& entry : values) {
    if (!exactly(entry, std::array<std::string_view, 2>{"key", "value"}))
      return false;
    const Value& key = entry["key"];
    const Value& value = entry["value"];
    if (!key.is_string() || !value.is_string())
      return false;
    const auto& text = value.get_ref<const std::string&>();
    total += text.size();
    // An empty value passes, since that is how a value left empty arrives. A zero byte anywhere in
    // the text is refused.
    if (!ev::key(key.get_ref<const std::string&>()) || text.size() > kMaxValueBytes ||
        text.find('\0') != std::string::npos || total > kMaxValuesBytes)
      return false;
  }
  return true;
}

std::string compact(const Value& v) {
  // Every text came in as JSON text, so writing cannot fail.
  return json::write(v).value_or(std::string());
}

}  // namespace

bool decision(Classification classification, bool is_optional, bool allow_blank,
              Disposition disposition, const std::vector<std::string>& required_for) {
  // Only a true allowBlank can clash with the classification; false fits them all.
  if (allow_blank && !environment_types::blank_allowed(classification))
    return false;
  // A requirement that is not optional cannot be put off, whatever its classification.
  if (disposition == Disposition::defer && !is_optional)
    return false;
  // At most 20 entries of at most 120 bytes each; an empty list passes.
  return required_for.size() <= 20 && std::ranges::all_of(required_for, [](const std::string& e) {
           return single_line(e, 120);
         });
}

// A file reference may be absent, but one that is present must be a uuid.
bool Decision::valid() const {
  return uuid(requirement_ref) && (!selected_file_ref || uuid(*selected_file_ref)) &&
         decision(classification, is_optional, allow_blank, disposition, required_for);
}

// A hand-added key has no requirement reference, so it is identified by the key itself, and its
// reason may take up to 500 bytes.
bool Manual::valid() const {
  return ev::key(key) && single_line(reason, 500) &&
         decision(classification, is_optional, allow_blank, disposition, required_for);
}

bool ReviewInput::valid() const {
  if (!common_valid(*this) || !ev::revision(proposal_revision))
    return false;
  if (inspection_ref && !uuid(*inspection_ref))
    return false;
  // deferAll is either left out or true; an explicit false is refused. When true it must stand
  // alone, so a review with deferAll and a single decision fails, as does one that also names an
  // inspection.
  if (defer_all && (!*defer_all || inspection_ref || !ordered_file_refs.empty() ||
                    !decisions.empty() || !manual_requirements.empty()))
    return false;
  // Deferred names are accepted only together with deferAll, and each must be a distinct,
  // well-formed key.
  if (deferred_names &&
      (!defer_all || deferred_names->size() > ev::kMaxKeys ||
       !std::ranges::all_of(*deferred_names, [](const std::string& n) { return ev::key(n); }) ||
       !distinct(*deferred_names)))
    return false;
  // The limit of 500 covers both lists together: 300 decisions and 201 manual requirements make
  // 501 and are refused.
  if (!file_refs(ordered_file_refs) || decisions.size() + manual_requirements.size() > 500)
    return false;
  return std::ranges::all_of(decisions, [](const Decision& d) { return d.valid(); }) &&
         std::ranges::all_of(manual_requirements, [](const Manual& m) { return m.valid(); });
}

bool InspectInput::valid() const {
  if (!common_valid(*this))
    return false;
  if (!retained_file_refs)
    return true;
  // Retained files make sense only for an inspection of files. An origin of project with a
  // retained list is refused, even when that list is empty, while a missing origin counts as
  // files.
  return where() == InspectOrigin::files && file_refs(*retained_file_refs);
}

bool RequestInput::valid() const {
  return common_valid(*this) && uuid(configuration_ref) &&
         discovery_text::ids(requirement_ids, 500) && distinct(requirement_ids);
}

bool ReconcileInput::valid() const {
  return common_valid(*this) && uuid(request_ref) && uuid(original_save_operation_id);
}

// The two key lists go into one uniqueness check together, because a key is either replaced or
// reused and not both.
bool SaveInput::valid() const {
  return uuid(request_ref) && uuid(operation_id) && ev::revision(expected_request_revision) &&
         ev::keys(replace_keys) && ev::keys(reuse_keys) &&
         discovery_text::ids(defer_requirement_ids, 500) && ev::unique({replace_keys, reuse_keys});
}

bool SuspendInput::valid() const {
  return common_valid(*this) && uuid(request_ref) && ev::revision(expected_request_revision);
}

bool ResumeInput::valid() const {
  return common_valid(*this) && uuid(request_ref) && uuid(receipt_ref);
}

std::expected<NativeSave, std::string> decode_save(const platform::Payload& payload) {
  const auto refused = [] { return std::unexpected(std::string(types::kImportInputNotAccepted)); };
  // The payload pointer is tested before it is followed, and the shape check stands last because
  // it needs a value to look at.
  if (payload.is_raw() || payload.value() == nullptr || !save_shape(*payload.value()))
    return refused();
  auto save = record::read(kNativeSave, *payload.value(), {.array_form = false});
  if (!save || !save->input.valid())
    return refused();
  // The views point into the keys held by save, so they must be used before save is moved out
  // below.
  std::vector<std::string_view> keys;
  keys.reserve(save->native_values.size());
  for (const auto& v : save->native_values)
    keys.push_back(v.key);
  if (!ev::unique(keys))
    return refused();
  // The local is an expected with another error type, so the inner value is moved by hand; this
  // takes the secret buffers along.
  return std::move(*save);
}

std::string review_body(const ReviewInput& input) {
  return compact(record::write(kReview, input));
}
std::string request_body(const RequestInput& input) {
  return compact(record::write(kRequest, input));
}
std::string suspend_body(const SuspendInput& input) {
  return compact(record::write(kSuspend, input));
}
// Goes through kSave, so the text holds references and key names but none of the typed values.
std::string save_input_text(const SaveInput& input) {
  return compact(record::write(kSave, input));
}
Value to_value(const SaveInput& input) {
  return record::sorted(record::write(kSave, input));
}
Value to_value(const ReconcileInput& input) {
  return record::sorted(record::write(kReconcile, input));
}
Value to_value(const ResumeInput& input) {
  return record::sorted(record::write(kResume, input));
}

// Each line binds a form declared in the header to the table it reads and writes with; the two
// must speak of the same input type.
CALDERMOSS_ENVIRONMENT_JSON_FORM(ReviewInputForm, kReview)
CALDERMOSS_ENVIRONMENT_JSON_FORM(InspectInputForm, kInspect)
CALDERMOSS_ENVIRONMENT_JSON_FORM(RequestInputForm, kRequest)
CALDERMOSS_ENVIRONMENT_JSON_FORM(ReconcileInputForm, kReconcile)
// The stage binding holds it as an object only.
CALDERMOSS_ENVIRONMENT_JSON_FORM(SaveInputForm, kSave, .array_form = false)
CALDERMOSS_ENVIRONMENT_JSON_FORM(SuspendInputForm, kSuspend)
CALDERMOSS_ENVIRONMENT_JSON_FORM(ResumeInputForm, kResume)

}  // namespace caldermoss::imports::environment_input
