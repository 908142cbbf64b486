/*
 * Maps the import records to and from JSON through constant member descriptions, and reads and
 * writes the `ok` envelope around results and errors. A description names each member, its kind
 * and the field it fills; nested records refer to descriptions defined earlier. The small helpers
 * at the top do the work on JSON values for the header's templates, which see only a forward
 * declaration from the JSON library. Reading applies no value rules, so callers still run
 * `valid()` on what they receive.
 */
#include "imports/types/records_json.hpp"

#include <nlohmann/json.hpp>

#include "imports/types/forms.hpp"
#include "imports/types/import_result.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::types {

using json::ReadError;
using json::Value;

namespace detail {

bool is_null(const Value& v) {
  return v.is_null();
}
void make_null(Value& out) {
  out = nullptr;
}
void make_array(Value& out) {
  out = Value::array();
}
// The new element starts as null and is filled through the returned reference. Arrays are stored
// in a vector, so a later append may move the elements; finish writing one element before
// appending the next.
Value& append(Value& out) {
  out.push_back(nullptr);
  return out.back();
}
void set_string(Value& out, std::string_view text) {
  out = std::string(text);
}

// Reports the place and a fixed phrase only, without repeating the rejected text.
ReadError unknown_name(std::string path) {
  return ReadError::invalid(std::move(path), "not one of the accepted names");
}

namespace {
// Deletion sits here, where the JSON type is complete; the owning pointer carries this function so
// that code holding it need not see the full type.
void delete_value(Value* v) {
  delete v;
}
}  // namespace

// Puts the parsed document on the heap so the header's templates can hold it by pointer.
// `max_bytes` replaces the limit in the read options, and a parse failure returns before anything
// is allocated here.
std::expected<OwnedValue, ReadError> parse_owned(std::string_view text, std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  CALDERMOSS_TRY(parsed, json::parse(text, options));
  return OwnedValue(new Value(std::move(parsed)), &delete_value);
}

// Starts as null; a form's `write` then gives it its content.
OwnedValue new_value() {
  return OwnedValue(new Value(), &delete_value);
}

}  // namespace detail

namespace {

namespace record = json::record;
using import_forms::Name;
using import_forms::Object;
using record::nullable;
using record::omittable;
using record::optional;
using record::required;

// Defined first because the capability and status view descriptions take it as a template
// argument. The quoted names are the wire format, so changing one changes which documents are
// accepted.
constexpr auto kSafeError =
    record::fields<SafeError>(required<Name<ErrorCode>>("code", &SafeError::code),
                              required<record::Text>("message", &SafeError::message),
                              required<Name<NextAction>>("nextAction", &SafeError::next_action),
                              omittable<record::Text>("field", &SafeError::field));

constexpr auto kRepairScope =
    record::fields<RepairScope>(required<record::Texts>("paths", &RepairScope::paths),
                                required<record::Texts>("commandIds", &RepairScope::command_ids));

constexpr auto kCapability = record::fields<Capability>(
    required<Name<CapabilityKey>>("key", &Capability::key),
    required<Name<CapabilityStatus>>("status", &Capability::status),
    required<record::Texts>("requiredReceiptRefs", &Capability::required_receipt_refs),
    nullable<Object<kSafeError>>("blocker", &Capability::blocker),
    nullable<Object<kRepairScope>>("repairScope", &Capability::repair_scope));

constexpr auto kRequestReceipt = record::fields<RequestReceipt>(
    required<record::Text>("importRef", &RequestReceipt::import_ref),
    required<record::U64>("revision", &RequestReceipt::revision),
    required<record::Bool>("created", &RequestReceipt::created),
    required<Name<Status>>("status", &RequestReceipt::status),
    required<Name<Stage>>("stage", &RequestReceipt::stage),
    required<Name<NextAction>>("nextAction", &RequestReceipt::next_action),
    required<record::Text>("uiRef", &RequestReceipt::ui_ref));

constexpr auto kEvidence =
    record::fields<Evidence>(required<record::Text>("ref", &Evidence::ref),
                             required<record::U64>("revision", &Evidence::revision),
                             required<record::Text>("digest", &Evidence::digest));

// The kind of each member decides how absence and null are treated, so moving one between
// `optional`, `omittable` and `nullable` changes the format even though the C++ field stays a
// `std::optional`.
constexpr auto kStatusView = record::fields<StatusView>(
    required<record::Text>("importRef", &StatusView::import_ref),
    required<record::U64>("revision", &StatusView::revision),
    optional<record::Text>("projectId", &StatusView::project_id),
    omittable<Name<ImportExplorationState>>("explorationState", &StatusView::exploration_state),
    required<record::Text>("label", &StatusView::label),
    nullable<record::Text>("sourceLabel", &StatusView::source_label),
    required<Name<Stage>>("stage", &StatusView::stage),
    required<Name<Status>>("status", &StatusView::status),
    omittable<record::Bool>("stopRequested", &StatusView::stop_requested),
    omittable<record::Bool>("discardPending", &StatusView::discard_pending),
    required<record::Text>("summary", &StatusView::summary),
    required<Name<NextAction>>("nextAction", &StatusView::next_action),
    nullable<Object<kSafeError>>("blocker", &StatusView::blocker),
    required<record::List<Object<kCapability>>>("capabilities", &StatusView::capabilities),
    nullable<Object<kEvidence>>("report", &StatusView::report),
    required<Name<ContinuationStatus>>("continuationStatus", &StatusView::continuation_status),
    required<record::Text>("uiRef", &StatusView::ui_ref));

}  // namespace

// Gives the forms declared in the header their read and write functions, each bound to its
// description above. The envelope code below depends on the first of them.
CALDERMOSS_IMPORT_FORM_OF(SafeErrorForm, kSafeError)
CALDERMOSS_IMPORT_FORM_OF(RepairScopeForm, kRepairScope)
CALDERMOSS_IMPORT_FORM_OF(CapabilityForm, kCapability)
CALDERMOSS_IMPORT_FORM_OF(RequestReceiptForm, kRequestReceipt)
CALDERMOSS_IMPORT_FORM_OF(EvidenceForm, kEvidence)
CALDERMOSS_IMPORT_FORM_OF(StatusViewForm, kStatusView)

// ---- envelope ----

namespace detail {

// Accepts two shapes: `ok` with `result`, or `ok` with `error`. The returned bool is the value of
// `ok` itself, while the content reaches the caller through the callbacks. A body that fails to
// parse returns the parser's own error; one that parses but fits neither shape gets the general
// kNoEnvelopeArm error at the root.
std::expected<bool, ReadError> decode_envelope(std::string_view body, std::size_t max_bytes,
                                               bool result_optional,
                                               const std::function<bool(const Value*)>& read_result,
                                               const std::function<void(SafeError)>& on_error) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  CALDERMOSS_TRY(parsed, json::parse(body, options));
  const Value& v = parsed;
  if (v.is_object()) {
    // True when no key lies outside the two names; it does not require both to be present.
    // `{"ok":true}` therefore passes here, and the lookups below decide about the missing member.
    const auto only = [&v](std::string_view a, std::string_view b) {
      for (const auto& [key, _] : v.items()) {
        if (key != a && key != b)
          return false;
      }
      return true;
    };
    const auto ok = v.find("ok");
    const bool ok_bool = ok != v.end() && ok->is_boolean();
    if (ok_bool && only("ok", "result")) {
      const auto result = v.find("result");
      if (result != v.end()) {
        if (read_result(&*result))
          return ok->get<bool>();
      } else if (result_optional && read_result(nullptr)) {
        return ok->get<bool>();
      }
    }
    // Reached also after a refused `result`, but then the key check fails, so a body with `result`
    // never reports an error through `on_error`.
    if (ok_bool && only("ok", "error")) {
      const auto error = v.find("error");
      if (error != v.end()) {
        auto e = SafeErrorForm::read(*error, "error");
        // An error object of the wrong form loses its detailed read error and ends in the general
        // one below; `on_error` runs only for a record that was read completely.
        if (e) {
          on_error(*std::move(e));
          return ok->get<bool>();
        }
      }
    }
  }
  return std::unexpected(ReadError::invalid("", std::string(kNoEnvelopeArm)));
}

std::expected<std::string, json::WriteError> encode_envelope(
    bool ok, const std::function<void(Value&)>& write_result, const SafeError* error) {
  Value out = Value::object();
  out["ok"] = ok;
  // The pointer alone picks the member, and `ok` is written as given, so the caller must pass a
  // matching pair. With an error present `write_result` is not called and may be empty.
  if (error != nullptr) {
    SafeErrorForm::write(*error, out["error"]);
  } else {
    // Indexing creates the member as null before the callback runs, so a callback that writes
    // nothing yields `"result":null`.
    write_result(out["result"]);
  }
  return json::write(out);
}

}  // namespace detail
}  // namespace caldermoss::imports::types
