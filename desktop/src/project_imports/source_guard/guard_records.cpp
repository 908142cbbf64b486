/*
 * Turns the guard and claim records into JSON text and back. Objects are read through an
 * ObjectReader that rejects unknown members, so a record with an extra field is refused as a
 * whole, and each write emits the members that its read expects. Reading checks shape and type;
 * UUID form and number ranges are left to the valid methods and to the code that uses the records.
 * The binding, embedded in several records, is read through one shared helper.
 */
#include "project_imports/source_guard/guard_records.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_guard {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;

// Zero is refused as well as anything above the maximum, so revisions and fences count from 1.
bool binding_number(std::uint64_t n) {
  return n >= 1 && n <= kMaxBindingNumber;
}

// The path travels with the reader so that errors can name the place in the record. Leftover
// members are refused when the caller runs finish, so each caller has to do that after its last
// read.
std::expected<ObjectReader, ReadError> object_at(const Value& value, std::string_view path) {
  return ObjectReader::over(value, json::UnknownMembers::reject, std::string(path));
}

std::expected<DirectoryPair, ReadError> pair_from_json(const Value& value, std::string_view path) {
  CALDERMOSS_TRY(array,
                 json::ArrayReader::over(value, json::UnknownMembers::reject, std::string(path)));
  // [40, 7] gives device 40 and inode 7, while [40] and [40, 7, 1] are refused. Position alone
  // tells the two numbers apart, so pair_to_json must write them in the same order.
  if (array.size() != 2) {
    return std::unexpected(ReadError::invalid(std::string(path), "expected [device, inode]"));
  }
  CALDERMOSS_TRY(device, array.u64(0));
  CALDERMOSS_TRY(inode, array.u64(1));
  return DirectoryPair{device, inode};
}

Value pair_to_json(const DirectoryPair& pair) {
  Value out = Value::array();
  out.push_back(pair.device);
  out.push_back(pair.inode);
  return out;
}

// Works on the caller's own reader, so that "binding" counts as read when leftover members are
// checked at the end.
std::expected<GuardBinding, ReadError> binding_member(ObjectReader& r) {
  CALDERMOSS_TRY(value, r.value("binding"));
  return GuardBinding::from_json(*value, r.member_path("binding"));
}

// Common frame for the stored records: the callback takes its members from the reader, and
// json::read_record deals with the text around it.
template <class T, class F>
std::expected<T, ReadError> read_object(std::string_view text, F&& read) {
  return json::read_record<T>(text, json::ReadOptions{}, std::forward<F>(read));
}

}  // namespace

// The nonce must be exactly 64 lower-case hex characters, so the same value has only one accepted
// spelling. markerRef also serves as a directory name, and the UUID form keeps path separators out
// of it.
bool NativeProcessGrant::valid() const {
  return safe_text::uuid(markerRef) && nonce.size() == 64 && digest::is_lower_hex(nonce);
}

std::expected<NativeProcessGrant, ReadError> NativeProcessGrant::from_json(const Value& value,
                                                                           std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  CALDERMOSS_TRY(nonce, r.string("nonce"));
  CALDERMOSS_TRY(marker, r.string("markerRef"));
  CALDERMOSS_CHECK(r.finish());
  return NativeProcessGrant{std::move(nonce), std::move(marker)};
}

Value NativeProcessGrant::to_json() const {
  Value out = Value::object();
  out["nonce"] = nonce;
  out["markerRef"] = markerRef;
  return out;
}

// from_json does not call this, so a parsed binding may still be unusable. GuardDirectory::create,
// GuardDirectory::load and claims::path call it before they build on the binding; jobRef and the
// marker reference end up as path components.
bool GuardBinding::valid() const {
  return safe_text::uuid(jobRef) && safe_text::uuid(importRef) && safe_text::uuid(attemptId) &&
         safe_text::uuid(effectOperationId) && safe_text::uuid(nativeGeneration) &&
         safe_text::uuid(sidecarGeneration) && binding_number(sourceRevision) &&
         binding_number(effectRevision) && binding_number(fence) && processGrant.valid();
}

// Every member is required. A missing one, a wrong type or an unknown name ends the read with an
// error, and no partly filled binding is returned.
std::expected<GuardBinding, ReadError> GuardBinding::from_json(const Value& value,
                                                               std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  GuardBinding b;
  CALDERMOSS_TRY(job, r.string("jobRef"));
  CALDERMOSS_TRY(import_ref, r.string("importRef"));
  CALDERMOSS_TRY(source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY(attempt, r.string("attemptId"));
  CALDERMOSS_TRY(effect_op, r.string("effectOperationId"));
  CALDERMOSS_TRY(effect_revision, r.u64("effectRevision"));
  CALDERMOSS_TRY(native_generation, r.string("nativeGeneration"));
  CALDERMOSS_TRY(sidecar_generation, r.string("sidecarGeneration"));
  CALDERMOSS_TRY(fence, r.u64("fence"));
  CALDERMOSS_TRY(grant_value, r.value("processGrant"));
  CALDERMOSS_TRY(grant, NativeProcessGrant::from_json(*grant_value, r.member_path("processGrant")));
  CALDERMOSS_CHECK(r.finish());
  b.jobRef = std::move(job);
  b.importRef = std::move(import_ref);
  b.sourceRevision = source_revision;
  b.attemptId = std::move(attempt);
  b.effectOperationId = std::move(effect_op);
  b.effectRevision = effect_revision;
  b.nativeGeneration = std::move(native_generation);
  b.sidecarGeneration = std::move(sidecar_generation);
  b.fence = fence;
  b.processGrant = std::move(grant);
  return b;
}

// The names here must stay in step with from_json: it refuses a name it does not know and fails on
// one it cannot find.
Value GuardBinding::to_json() const {
  Value out = Value::object();
  out["jobRef"] = jobRef;
  out["importRef"] = importRef;
  out["sourceRevision"] = sourceRevision;
  out["attemptId"] = attemptId;
  out["effectOperationId"] = effectOperationId;
  out["effectRevision"] = effectRevision;
  out["nativeGeneration"] = nativeGeneration;
  out["sidecarGeneration"] = sidecarGeneration;
  out["fence"] = fence;
  out["processGrant"] = processGrant.to_json();
  return out;
}

std::expected<GuardBinding, ReadError> GuardBinding::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

std::expected<std::string, json::WriteError> GuardBinding::write() const {
  return json::write(to_json());
}

// Keeps the runtime as JSON text and not as separate fields. The members are copied in the order
// of kMembers and written out again, so two inputs that differ only in spacing or in the order of
// their top-level members end up as the same text. GuardDirectory::revalidate depends on comparing
// runtimes.
std::expected<NativeImportRuntime, ReadError> NativeImportRuntime::from_json(
    const Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, object_at(value, path));
  Value ordered = Value::object();
  for (std::string_view name : kMembers) {
    CALDERMOSS_TRY(member, r.value(name));
    ordered[std::string(name)] = *member;
  }
  CALDERMOSS_CHECK(r.finish());
  // A failed write is reported as a read error, because to the caller it is the input that could
  // not be taken in.
  auto text = json::write(ordered);
  if (!text)
    return std::unexpected(ReadError::invalid(std::string(path), text.error().message));
  return NativeImportRuntime{std::move(*text)};
}

std::expected<NativeImportRuntime, ReadError> NativeImportRuntime::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

// Parses the text anew on each call, so it fails if text was filled with something that is not
// JSON.
std::expected<Value, ReadError> NativeImportRuntime::to_json() const {
  return json::parse(text);
}

std::expected<GuardIntent, ReadError> GuardIntent::read(std::string_view text) {
  return read_object<GuardIntent>(
      text, [](ObjectReader& r) -> std::expected<GuardIntent, ReadError> {
        CALDERMOSS_TRY(binding, binding_member(r));
        CALDERMOSS_TRY(runtime_value, r.value("runtime"));
        CALDERMOSS_TRY(runtime,
                       NativeImportRuntime::from_json(*runtime_value, r.member_path("runtime")));
        return GuardIntent{std::move(binding), std::move(runtime)};
      });
}

// The runtime must parse before it can be embedded as an object and not as a quoted string. If it
// does not, the write fails and names "runtime".
std::expected<std::string, json::WriteError> GuardIntent::write() const {
  auto runtime_value = runtime.to_json();
  if (!runtime_value)
    return std::unexpected(json::WriteError{"runtime"});
  Value out = Value::object();
  out["binding"] = binding.to_json();
  out["runtime"] = std::move(*runtime_value);
  return json::write(out);
}

// The identity is the payload's device and inode at the time of recording. GuardDirectory compares
// it with the directory on disk before it uses or deletes the payload.
std::expected<PayloadOwner, ReadError> PayloadOwner::read(std::string_view text) {
  return read_object<PayloadOwner>(
      text, [](ObjectReader& r) -> std::expected<PayloadOwner, ReadError> {
        CALDERMOSS_TRY(binding, binding_member(r));
        CALDERMOSS_TRY(identity_value, r.value("identity"));
        CALDERMOSS_TRY(identity, pair_from_json(*identity_value, r.member_path("identity")));
        return PayloadOwner{std::move(binding), identity};
      });
}

std::expected<std::string, json::WriteError> PayloadOwner::write() const {
  Value out = Value::object();
  out["binding"] = binding.to_json();
  out["identity"] = pair_to_json(identity);
  return json::write(out);
}

// The boot id is accepted as plain text. previous_boot and recover check its form before they draw
// conclusions from it.
std::expected<BootOwner, ReadError> BootOwner::read(std::string_view text) {
  return read_object<BootOwner>(text, [](ObjectReader& r) -> std::expected<BootOwner, ReadError> {
    CALDERMOSS_TRY(binding, binding_member(r));
    CALDERMOSS_TRY(boot, r.string("boot_id"));
    return BootOwner{std::move(binding), std::move(boot)};
  });
}

std::expected<std::string, json::WriteError> BootOwner::write() const {
  Value out = Value::object();
  out["binding"] = binding.to_json();
  out["boot_id"] = boot_id;
  return json::write(out);
}

std::expected<GuardSettlement, ReadError> GuardSettlement::read(std::string_view text) {
  return read_object<GuardSettlement>(
      text, [](ObjectReader& r) -> std::expected<GuardSettlement, ReadError> {
        GuardSettlement s;
        // A record without a scope can still be read, but completed_for_maintenance then asks for
        // an earlier boot before it accepts the settlement.
        if (const Value* scope = r.optional_value("scope")) {
          // Absent means no scope; null or any other text is refused.
          CALDERMOSS_TRY(name, json::as_string(*scope, r.member_path("scope")));
          if (name != "owned_process_group_v1") {
            return std::unexpected(ReadError::invalid(r.member_path("scope"), "unknown scope"));
          }
          s.scope = GuardSettlementScope::owned_process_group_v1;
        }
        CALDERMOSS_TRY(ref, r.string("settlementRef"));
        CALDERMOSS_TRY(binding, binding_member(r));
        CALDERMOSS_TRY(shutdown, r.boolean("shutdownConfirmed"));
        CALDERMOSS_TRY(cleanup, r.boolean("cleanupConfirmed"));
        // Pairing each name with the address of its field puts both members under one rule: absent
        // is an error, null leaves the field empty, and anything else must be a two-number array.
        // An empty field is later refused by GuardDirectory::validate_settlement.
        for (auto [name, slot] : {std::pair{"markerIdentity", &s.markerIdentity},
                                  std::pair{"payloadIdentity", &s.payloadIdentity}}) {
          CALDERMOSS_TRY(value, r.value(name));  // required, though it may be null
          if (!value->is_null()) {
            CALDERMOSS_TRY(pair, pair_from_json(*value, r.member_path(name)));
            *slot = pair;
          }
        }
        s.settlementRef = std::move(ref);
        s.binding = std::move(binding);
        s.shutdownConfirmed = shutdown;
        s.cleanupConfirmed = cleanup;
        return s;
      });
}

std::expected<std::string, json::WriteError> GuardSettlement::write() const {
  Value out = Value::object();
  // An unset scope is left out entirely, because read refuses null for it.
  if (scope)
    out["scope"] = "owned_process_group_v1";
  out["settlementRef"] = settlementRef;
  out["binding"] = binding.to_json();
  out["shutdownConfirmed"] = shutdownConfirmed;
  out["cleanupConfirmed"] = cleanupConfirmed;
  // The identities follow the opposite rule to scope: read insists on the member, so an empty one
  // has to be written as null.
  out["markerIdentity"] = markerIdentity ? pair_to_json(*markerIdentity) : Value(nullptr);
  out["payloadIdentity"] = payloadIdentity ? pair_to_json(*payloadIdentity) : Value(nullptr);
  return json::write(out);
}

// Neither value is checked for UUID form here. claims::reservation compares both with the expected
// ones, and maintenance_settled checks the job reference itself.
std::expected<ClaimReservation, ReadError> ClaimReservation::read(std::string_view text) {
  return read_object<ClaimReservation>(
      text, [](ObjectReader& r) -> std::expected<ClaimReservation, ReadError> {
        CALDERMOSS_TRY(job, r.string("jobRef"));
        CALDERMOSS_TRY(generation, r.string("nativeGeneration"));
        return ClaimReservation{std::move(job), std::move(generation)};
      });
}

std::expected<std::string, json::WriteError> ClaimReservation::write() const {
  Value out = Value::object();
  out["jobRef"] = jobRef;
  out["nativeGeneration"] = nativeGeneration;
  return json::write(out);
}

// A launched decision has no settlement reference: the field stays empty and write omits it.
ClaimDecision ClaimDecision::launched(GuardBinding binding) {
  return ClaimDecision{Kind::Launched, std::move(binding), {}};
}

ClaimDecision ClaimDecision::never_launched(GuardBinding binding, std::string settlement_ref) {
  return ClaimDecision{Kind::NeverLaunched, std::move(binding), std::move(settlement_ref)};
}

std::expected<ClaimDecision, ReadError> ClaimDecision::read(std::string_view text) {
  return read_object<ClaimDecision>(
      text, [](ObjectReader& r) -> std::expected<ClaimDecision, ReadError> {
        // The kind decides which other members are allowed. A "launched" record that also holds
        // settlement_ref is refused, because that member is not read for it and so counts as
        // unknown.
        CALDERMOSS_TRY(kind, r.string("kind"));
        ClaimDecision d;
        if (kind == "launched") {
          d.kind = Kind::Launched;
        } else if (kind == "never_launched") {
          d.kind = Kind::NeverLaunched;
        } else {
          return std::unexpected(ReadError::invalid(r.member_path("kind"), "unknown decision"));
        }
        CALDERMOSS_TRY(binding, binding_member(r));
        d.binding = std::move(binding);
        if (d.kind == Kind::NeverLaunched) {
          CALDERMOSS_TRY(ref, r.string("settlement_ref"));
          d.settlement_ref = std::move(ref);
        }
        return d;  // finish() refuses any member the variant does not take
      });
}

std::expected<std::string, json::WriteError> ClaimDecision::write() const {
  Value out = Value::object();
  out["kind"] = kind == Kind::Launched ? "launched" : "never_launched";
  out["binding"] = binding.to_json();
  // Written for this kind only; with it, a launched record could not be read back.
  if (kind == Kind::NeverLaunched)
    out["settlement_ref"] = settlement_ref;
  return json::write(out);
}

}  // namespace caldermoss::project_imports::source_guard
