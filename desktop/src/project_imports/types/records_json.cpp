/*
 * Converts the import records to and from JSON and packs them into, or out of, an envelope that
 * holds an ok flag with either a result or an error. Each reader opens its object strictly, takes
 * the members one by one, stops at the first failure and calls finish() last. The writers mirror
 * that layout, including which members are left out when unset and which become null. The detail
 * functions offer basic operations on JSON values as plain calls, and the envelope functions leave
 * the result's type to callbacks.
 */
#include "project_imports/types/records_json.hpp"

#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "project_imports/types/import_result.hpp"
#include "result/try.hpp"

namespace caldermoss::project_imports::types {

using json::ObjectReader;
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
// Adds a null element and returns it for the caller to fill. The reference must be used before the
// next append, since growing the array can move its elements.
Value& append(Value& out) {
  out.push_back(nullptr);
  return out.back();
}
void set_string(Value& out, std::string_view text) {
  out = std::string(text);
}

// A refused null is reported as a wrong type, while an unknown name is built as an invalid value,
// so the two errors stay apart.
ReadError null_refused(std::string path) {
  return ReadError{json::ReadErrorKind::wrong_type, "null is not allowed here", std::move(path)};
}
ReadError unknown_name(std::string path) {
  return ReadError::invalid(std::move(path), "not one of the accepted names");
}

namespace {
// Serves as the deleter of OwnedValue. As it is defined here, the JSON type is complete at the
// point of deletion even if the code holding the pointer sees just a declaration of it.
void delete_value(Value* v) {
  delete v;
}
}  // namespace

// Parses under the caller's size limit and moves the result to the heap. A parse failure returns
// before anything is allocated for the owner.
std::expected<OwnedValue, ReadError> parse_owned(std::string_view text, std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  CALDERMOSS_TRY(parsed, json::parse(text, options));
  return OwnedValue(new Value(std::move(parsed)), &delete_value);
}

// The new value is null until something is written to it.
OwnedValue new_value() {
  return OwnedValue(new Value(), &delete_value);
}

}  // namespace detail

namespace {

template <class T>
using Read = std::expected<T, ReadError>;

// Unknown members are refused for each record read in this file, so a sender that adds a member
// breaks the read until the matching reader takes it.
Read<ObjectReader> object_of(const Value& v, std::string_view path) {
  return ObjectReader::over(v, json::UnknownMembers::reject, std::string(path));
}

template <named_enum::NamedEnum E>
Read<E> enum_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return read_enum<E>(*v, r.member_path(name));
}

// A member that must be present but may be null.
template <class T>
Read<std::optional<T>> nullable_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return JsonRecord<std::optional<T>>::read(*v, r.member_path(name));
}

// Follows the same rule as nullable_member, but by hand, because a plain string is read with
// json::as_string and not through a JsonRecord.
Read<std::optional<std::string>> nullable_string(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  if (v->is_null())
    return std::optional<std::string>{};
  CALDERMOSS_TRY(s, json::as_string(*v, r.member_path(name)));
  return std::optional<std::string>{std::move(s)};
}

Read<std::vector<std::string>> string_list(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(a, r.array(name));
  return a.strings();
}

Value string_array(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [], where a default value
  // would stay null.
  Value out = Value::array();
  for (const auto& s : items)
    out.push_back(s);
  return out;
}

// Turns the writers' output parameter into a return value, so that a nested record can be assigned
// in one expression. It serves optionals and vectors too, through their own JsonRecord.
template <class T>
Value to_value(const T& record) {
  Value out;
  JsonRecord<T>::write(record, out);
  return out;
}

}  // namespace

// ---- SafeError ----

Read<SafeError> JsonRecord<SafeError>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  SafeError e;
  CALDERMOSS_TRY_ASSIGN(e.code, enum_member<ErrorCode>(r, "code"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(e.next_action, enum_member<NextAction>(r, "nextAction"));
  // The field may be missing, and the writer below leaves it out when unset, unlike the nullable
  // members of other records, which must be present.
  CALDERMOSS_TRY_ASSIGN(
      e.field, optional_nonnull<std::string>(r, "field", [](const Value& f, std::string_view p) {
        return json::as_string(f, p);
      }));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void JsonRecord<SafeError>::write(const SafeError& e, Value& out) {
  out = Value::object();
  out["code"] = std::string(named_enum::to_string(e.code));
  out["message"] = e.message;
  out["nextAction"] = std::string(named_enum::to_string(e.next_action));
  if (e.field)
    out["field"] = *e.field;
}

// ---- RepairScope ----

Read<RepairScope> JsonRecord<RepairScope>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  RepairScope s;
  CALDERMOSS_TRY_ASSIGN(s.paths, string_list(r, "paths"));
  CALDERMOSS_TRY_ASSIGN(s.command_ids, string_list(r, "commandIds"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<RepairScope>::write(const RepairScope& s, Value& out) {
  out = Value::object();
  out["paths"] = string_array(s.paths);
  out["commandIds"] = string_array(s.command_ids);
}

// ---- Capability ----

Read<Capability> JsonRecord<Capability>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  Capability c;
  CALDERMOSS_TRY_ASSIGN(c.key, enum_member<CapabilityKey>(r, "key"));
  CALDERMOSS_TRY_ASSIGN(c.status, enum_member<CapabilityStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(c.required_receipt_refs, string_list(r, "requiredReceiptRefs"));
  // Both members must be present and may be null. Whether a blocker or a repair scope fits the
  // status is not checked here.
  CALDERMOSS_TRY_ASSIGN(c.blocker, nullable_member<SafeError>(r, "blocker"));
  CALDERMOSS_TRY_ASSIGN(c.repair_scope, nullable_member<RepairScope>(r, "repairScope"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

void JsonRecord<Capability>::write(const Capability& c, Value& out) {
  out = Value::object();
  out["key"] = std::string(named_enum::to_string(c.key));
  out["status"] = std::string(named_enum::to_string(c.status));
  out["requiredReceiptRefs"] = string_array(c.required_receipt_refs);
  // Written even when empty, because the reader requires the member to be present.
  out["blocker"] = to_value(c.blocker);
  out["repairScope"] = to_value(c.repair_scope);
}

// ---- RequestReceipt ----

Read<RequestReceipt> JsonRecord<RequestReceipt>::read(const Value& v, std::string_view path) {
  // Checks types and names alone. The references are taken as plain strings and the revision as
  // any unsigned number.
  CALDERMOSS_TRY(r, object_of(v, path));
  RequestReceipt t;
  CALDERMOSS_TRY_ASSIGN(t.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(t.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(t.created, r.boolean("created"));
  CALDERMOSS_TRY_ASSIGN(t.status, enum_member<Status>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(t.stage, enum_member<Stage>(r, "stage"));
  CALDERMOSS_TRY_ASSIGN(t.next_action, enum_member<NextAction>(r, "nextAction"));
  CALDERMOSS_TRY_ASSIGN(t.ui_ref, r.string("uiRef"));
  CALDERMOSS_CHECK(r.finish());
  return t;
}

void JsonRecord<RequestReceipt>::write(const RequestReceipt& t, Value& out) {
  out = Value::object();
  out["importRef"] = t.import_ref;
  out["revision"] = t.revision;
  out["created"] = t.created;
  out["status"] = std::string(named_enum::to_string(t.status));
  out["stage"] = std::string(named_enum::to_string(t.stage));
  out["nextAction"] = std::string(named_enum::to_string(t.next_action));
  out["uiRef"] = t.ui_ref;
}

// ---- Evidence ----

Read<Evidence> JsonRecord<Evidence>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  Evidence e;
  CALDERMOSS_TRY_ASSIGN(e.ref, r.string("ref"));
  CALDERMOSS_TRY_ASSIGN(e.revision, r.u64("revision"));
  // The digest is kept as text, with no check of its length or alphabet.
  CALDERMOSS_TRY_ASSIGN(e.digest, r.string("digest"));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void JsonRecord<Evidence>::write(const Evidence& e, Value& out) {
  out = Value::object();
  out["ref"] = e.ref;
  out["revision"] = e.revision;
  out["digest"] = e.digest;
}

// ---- StatusView ----

Read<StatusView> JsonRecord<StatusView>::read(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, object_of(v, path));
  // Shared by the two optional flags below, whose helper wants a callable that takes the value and
  // its path.
  const auto as_bool = [](const Value& b, std::string_view p) { return json::as_bool(b, p); };
  StatusView s;
  CALDERMOSS_TRY_ASSIGN(s.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(s.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.exploration_state,
                        optional_nonnull<ImportExplorationState>(
                            r, "explorationState", &read_enum<ImportExplorationState>));
  CALDERMOSS_TRY_ASSIGN(s.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(s.source_label, nullable_string(r, "sourceLabel"));
  CALDERMOSS_TRY_ASSIGN(s.stage, enum_member<Stage>(r, "stage"));
  CALDERMOSS_TRY_ASSIGN(s.status, enum_member<Status>(r, "status"));
  // A missing flag stays unset and is not turned into false, so the record keeps the difference
  // between not sent and sent as false.
  CALDERMOSS_TRY_ASSIGN(s.stop_requested, optional_nonnull<bool>(r, "stopRequested", as_bool));
  CALDERMOSS_TRY_ASSIGN(s.discard_pending, optional_nonnull<bool>(r, "discardPending", as_bool));
  CALDERMOSS_TRY_ASSIGN(s.summary, r.string("summary"));
  CALDERMOSS_TRY_ASSIGN(s.next_action, enum_member<NextAction>(r, "nextAction"));
  CALDERMOSS_TRY_ASSIGN(s.blocker, nullable_member<SafeError>(r, "blocker"));
  // The list goes through the vector's own reader, which is given the member's path so that errors
  // inside it are placed below capabilities.
  CALDERMOSS_TRY(caps, r.value("capabilities"));
  CALDERMOSS_TRY_ASSIGN(s.capabilities, JsonRecord<std::vector<Capability>>::read(
                                            *caps, r.member_path("capabilities")));
  CALDERMOSS_TRY_ASSIGN(s.report, nullable_member<Evidence>(r, "report"));
  CALDERMOSS_TRY_ASSIGN(s.continuation_status,
                        enum_member<ContinuationStatus>(r, "continuationStatus"));
  CALDERMOSS_TRY_ASSIGN(s.ui_ref, r.string("uiRef"));
  CALDERMOSS_CHECK(r.finish());
  return s;
}

void JsonRecord<StatusView>::write(const StatusView& s, Value& out) {
  out = Value::object();
  out["importRef"] = s.import_ref;
  out["revision"] = s.revision;
  if (s.project_id)
    out["projectId"] = *s.project_id;
  if (s.exploration_state)
    out["explorationState"] = std::string(named_enum::to_string(*s.exploration_state));
  out["label"] = s.label;
  out["sourceLabel"] = s.source_label ? Value(*s.source_label) : Value(nullptr);
  out["stage"] = std::string(named_enum::to_string(s.stage));
  out["status"] = std::string(named_enum::to_string(s.status));
  // Tests whether the flag is set, not what it holds: a stored false is written as false, and just
  // an unset flag is left out.
  if (s.stop_requested)
    out["stopRequested"] = *s.stop_requested;
  if (s.discard_pending)
    out["discardPending"] = *s.discard_pending;
  out["summary"] = s.summary;
  out["nextAction"] = std::string(named_enum::to_string(s.next_action));
  out["blocker"] = to_value(s.blocker);
  out["capabilities"] = to_value(s.capabilities);
  out["report"] = to_value(s.report);
  out["continuationStatus"] = std::string(named_enum::to_string(s.continuation_status));
  out["uiRef"] = s.ui_ref;
}

// ---- envelope ----

namespace detail {

// Tries the result form first and then the error form. The form is picked by the members present
// and not by the value of ok, which is returned as it was sent; the callback that ran shows which
// form matched. For example, {"ok":true,"result":5} passes the 5 to read_result and returns true
// if that accepts it.
std::expected<bool, ReadError> decode_envelope(std::string_view body, std::size_t max_bytes,
                                               bool result_optional,
                                               const std::function<bool(const Value*)>& read_result,
                                               const std::function<void(SafeError)>& on_error) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  // Text that is not acceptable JSON or is over the size limit keeps the parser's own error,
  // unlike the failures further down.
  CALDERMOSS_TRY(parsed, json::parse(body, options));
  const Value& v = parsed;
  if (v.is_object()) {
    // Refuses members other than the two named, but does not require either of them. Their
    // presence is settled by the lookups that follow.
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
      // The pointer leads into the local parsed document, so the callback must copy what it wants
      // to keep. If it returns false, the error form cannot match either, since the result member
      // is not allowed there, and the read ends in the general error.
      if (result != v.end()) {
        if (read_result(&*result))
          return ok->get<bool>();
      } else if (result_optional && read_result(nullptr)) {
        return ok->get<bool>();
      }
    }
    if (ok_bool && only("ok", "error")) {
      const auto error = v.find("error");
      if (error != v.end()) {
        // The detailed error of a malformed SafeError is dropped here, and the caller gets the
        // general one below.
        auto e = JsonRecord<SafeError>::read(*error, "error");
        if (e) {
          on_error(*std::move(e));
          return ok->get<bool>();
        }
      }
    }
  }
  // Reached by anything that fits neither form: a value that is not an object, a missing or
  // non-boolean ok, an extra member, a refused result or an unreadable error. A bare {"ok":true}
  // also ends here unless the result is optional and the callback accepts a null pointer.
  return std::unexpected(ReadError::invalid("", std::string(kNoEnvelopeArm)));
}

// The error pointer decides the form: when it is set, write_result is not called. The ok flag is
// written as given and not derived from the pointer, so the caller must pass a matching pair.
std::expected<std::string, json::WriteError> encode_envelope(
    bool ok, const std::function<void(Value&)>& write_result, const SafeError* error) {
  Value out = Value::object();
  out["ok"] = ok;
  if (error != nullptr) {
    JsonRecord<SafeError>::write(*error, out["error"]);
  } else {
    // The member exists as null before the callback runs, so a callback that writes nothing leaves
    // "result": null in the envelope.
    write_result(out["result"]);
  }
  return json::write(out);
}

}  // namespace detail
}  // namespace caldermoss::project_imports::types
