/*
 * Turns the guard's record structs into compact JSON text and back through constant descriptions,
 * each used by both the reader and the writer of its record, so member names cannot differ between
 * the two. A read parses the text and matches it against the description; a write builds a JSON
 * value from the same description and then serialises it. The binding description is nested in the
 * intent, owner, settlement and decision records, so a change to it alters all of those formats.
 * Decisions are read in two passes, first for the kind and then for that kind's members. Nothing
 * here touches a file or calls `valid()`, so a record that reads well may still hold unusable
 * values.
 */
#include "imports/source/guard/guard_records.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_guard {
namespace {

using json::ReadError;
using json::Value;
namespace record = json::record;
using record::nullable;
using record::required;
using record::Text;
using record::U64;

// Zero is refused, so a binding whose numbers were left at their defaults does not pass. The upper
// bound is the last integer before doubles start to skip values: 9007199254740991 passes,
// 9007199254740992 does not.
bool binding_number(std::uint64_t n) {
  return n >= 1 && n <= kMaxBindingNumber;
}

// [device, inode]: a pair, not a record.
struct Pair {
  using type = DirectoryPair;
  static record::Read<type> read(const Value& value, std::string_view path = {}) {
    CALDERMOSS_TRY(array,
                   json::ArrayReader::over(value, json::UnknownMembers::reject, std::string(path)));
    // The length is settled before any element is read, so [5, 12] gives device 5 and inode 12,
    // while [5] and [5, 12, 0] are both refused.
    if (array.size() != 2)
      return std::unexpected(ReadError::invalid(std::string(path), "expected [device, inode]"));
    CALDERMOSS_TRY(device, array.u64(0));
    CALDERMOSS_TRY(inode, array.u64(1));
    return DirectoryPair{device, inode};
  }
  static void write(const type& pair, Value& out) {
    // Starts from a fresh array, so whatever `out` held before cannot end up ahead of the pair.
    // The push order must stay device, then inode, as `read` goes by position.
    out = Value::array();
    out.push_back(pair.device);
    out.push_back(pair.inode);
  }
};

constexpr record::Options kLocated{.array_form = false, .located = true};

constexpr auto kGrant = record::fields<NativeProcessGrant>(
    kLocated, required<Text>("nonce", &NativeProcessGrant::nonce),
    required<Text>("markerRef", &NativeProcessGrant::markerRef));

constexpr auto kBinding = record::fields<GuardBinding>(
    kLocated, required<Text>("jobRef", &GuardBinding::jobRef),
    required<Text>("importRef", &GuardBinding::importRef),
    required<U64>("sourceRevision", &GuardBinding::sourceRevision),
    required<Text>("attemptId", &GuardBinding::attemptId),
    required<Text>("effectOperationId", &GuardBinding::effectOperationId),
    required<U64>("effectRevision", &GuardBinding::effectRevision),
    required<Text>("nativeGeneration", &GuardBinding::nativeGeneration),
    required<Text>("sidecarGeneration", &GuardBinding::sidecarGeneration),
    required<U64>("fence", &GuardBinding::fence),
    required<record::Of<kGrant>>("processGrant", &GuardBinding::processGrant));

using Binding = record::Of<kBinding>;

// The runtime's members, each kept as it came, null included.
struct RuntimeMembers {
  Value root, git, gh, gitExec, helpers, ca, libraries, libraryPaths, binaries, binaryPaths;
};
constexpr auto kRuntime = record::fields<RuntimeMembers>(
    kLocated, required<record::Any>("root", &RuntimeMembers::root),
    required<record::Any>("git", &RuntimeMembers::git),
    required<record::Any>("gh", &RuntimeMembers::gh),
    required<record::Any>("gitExec", &RuntimeMembers::gitExec),
    required<record::Any>("helpers", &RuntimeMembers::helpers),
    required<record::Any>("ca", &RuntimeMembers::ca),
    required<record::Any>("libraries", &RuntimeMembers::libraries),
    required<record::Any>("libraryPaths", &RuntimeMembers::libraryPaths),
    required<record::Any>("binaries", &RuntimeMembers::binaries),
    required<record::Any>("binaryPaths", &RuntimeMembers::binaryPaths));
// The names must match the header's list in content and order. Adding, renaming or moving a member
// in one place alone stops the build.
static_assert(std::ranges::equal(kRuntime.names, NativeImportRuntime::kMembers));

// The runtime is kept as its text; a text that no longer parses writes as null, and the
// record's writer refuses it before that.
struct Runtime {
  using type = NativeImportRuntime;
  static record::Read<type> read(const Value& v, std::string_view path = {}) {
    return NativeImportRuntime::from_json(v, path);
  }
  static void write(const type& runtime, Value& out) {
    auto value = runtime.to_json();
    out = value ? std::move(*value) : Value();
  }
};

constexpr auto kIntent =
    record::fields<GuardIntent>(kLocated, required<Binding>("binding", &GuardIntent::binding),
                                required<Runtime>("runtime", &GuardIntent::runtime));

constexpr auto kPayloadOwner =
    record::fields<PayloadOwner>(kLocated, required<Binding>("binding", &PayloadOwner::binding),
                                 required<Pair>("identity", &PayloadOwner::identity),
                                 record::omittable<Pair>("folder", &PayloadOwner::folder));

// "boot_id" is spelled with an underscore, unlike the binding's members. The spelling is part of
// the stored format: with another name, records already on disk would fail to read.
constexpr auto kBootOwner =
    record::fields<BootOwner>(kLocated, required<Binding>("binding", &BootOwner::binding),
                              required<Text>("boot_id", &BootOwner::boot_id));

// Absent means no scope; null or any other text is refused.
struct Scope {
  using type = GuardSettlementScope;
  static record::Read<type> read(const Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(name, json::as_string(v, path));
    // The match is exact, so a settlement with a scope such as "owned_process_group_v2" fails to
    // read as a whole instead of passing as one without a scope.
    if (name != "owned_process_group_v1")
      return std::unexpected(ReadError::invalid(std::string(path), "unknown scope"));
    return GuardSettlementScope::owned_process_group_v1;
  }
  // The value is ignored because the enum has a single member. A second scope needs a branch here
  // and in `read`, or it would be written under the first one's name.
  static void write(type, Value& out) { out = "owned_process_group_v1"; }
};

// The identities are required, though they may be null.
constexpr auto kSettlement = record::fields<GuardSettlement>(
    kLocated, record::absent_or<Scope>("scope", &GuardSettlement::scope),
    required<Text>("settlementRef", &GuardSettlement::settlementRef),
    required<Binding>("binding", &GuardSettlement::binding),
    required<record::Bool>("shutdownConfirmed", &GuardSettlement::shutdownConfirmed),
    required<record::Bool>("cleanupConfirmed", &GuardSettlement::cleanupConfirmed),
    nullable<Pair>("markerIdentity", &GuardSettlement::markerIdentity),
    nullable<Pair>("payloadIdentity", &GuardSettlement::payloadIdentity));

constexpr auto kReservation = record::fields<ClaimReservation>(
    kLocated, required<Text>("jobRef", &ClaimReservation::jobRef),
    required<Text>("nativeGeneration", &ClaimReservation::nativeGeneration));

// A decision is told by its kind; each kind takes only its own members.
struct DecisionTag {
  std::string kind;
};
// Unknown members are ignored in this first pass because it sees the whole decision, "binding"
// included; refusing them would fail every decision.
constexpr auto kDecisionTag = record::fields<DecisionTag>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    required<Text>("kind", &DecisionTag::kind));
// Naming the tag lets the strict second pass accept "kind", which is not among the fields listed
// for either decision.
constexpr record::Options kDecision{.array_form = false, .tag = "kind", .located = true};
// Has no "settlement_ref", so a launched decision that carries one is refused.
constexpr auto kLaunched =
    record::fields<ClaimDecision>(kDecision, required<Binding>("binding", &ClaimDecision::binding));
constexpr auto kNeverLaunched =
    record::fields<ClaimDecision>(kDecision, required<Binding>("binding", &ClaimDecision::binding),
                                  required<Text>("settlement_ref", &ClaimDecision::settlement_ref));

template <class R, class... M>
std::expected<std::string, json::WriteError> write_text(const record::Fields<R, M...>& description,
                                                        const R& r) {
  return json::write(record::write(description, r));
}

}  // namespace

// The nonce must be 64 lowercase hex digits, which is 32 bytes. The length is tested on its own:
// 63 digits fail, and so does a single uppercase letter.
bool NativeProcessGrant::valid() const {
  return safe_text::uuid(markerRef) && nonce.size() == 64 && digest::is_lower_hex(nonce);
}

std::expected<NativeProcessGrant, ReadError> NativeProcessGrant::from_json(const Value& value,
                                                                           std::string_view path) {
  return record::Of<kGrant>::read(value, path);
}

Value NativeProcessGrant::to_json() const {
  return record::write(kGrant, *this);
}

// Looks at each value by itself and at the nested grant. It says nothing about whether the binding
// belongs to a given guard; that takes a comparison with `==`.
bool GuardBinding::valid() const {
  return safe_text::uuid(jobRef) && safe_text::uuid(importRef) && safe_text::uuid(attemptId) &&
         safe_text::uuid(effectOperationId) && safe_text::uuid(nativeGeneration) &&
         safe_text::uuid(sidecarGeneration) && binding_number(sourceRevision) &&
         binding_number(effectRevision) && binding_number(fence) && processGrant.valid();
}

std::expected<GuardBinding, ReadError> GuardBinding::from_json(const Value& value,
                                                               std::string_view path) {
  return Binding::read(value, path);
}

Value GuardBinding::to_json() const {
  return record::write(kBinding, *this);
}

std::expected<GuardBinding, ReadError> GuardBinding::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

std::expected<std::string, json::WriteError> GuardBinding::write() const {
  return json::write(to_json());
}

std::expected<NativeImportRuntime, ReadError> NativeImportRuntime::from_json(
    const Value& value, std::string_view path) {
  CALDERMOSS_TRY(members, record::Of<kRuntime>::read(value, path));
  // Writing the members back through the description gives one fixed member order. Two inputs that
  // list "git" and "root" in opposite orders yield the same text, which matters because runtimes
  // are compared as text.
  auto text = json::write(record::write(kRuntime, members));
  // A failed write is reported as a read error at the same path, so callers have one error type to
  // handle.
  if (!text)
    return std::unexpected(ReadError::invalid(std::string(path), text.error().message));
  return NativeImportRuntime{std::move(*text)};
}

std::expected<NativeImportRuntime, ReadError> NativeImportRuntime::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

// Parses anew on each call. `text` is a public member that can be set without `from_json`, so the
// result has to be checked.
std::expected<Value, ReadError> NativeImportRuntime::to_json() const {
  return json::parse(text);
}

std::expected<GuardIntent, ReadError> GuardIntent::read(std::string_view text) {
  return record::read_text(kIntent, text);
}

std::expected<std::string, json::WriteError> GuardIntent::write() const {
  // `Runtime::write` cannot report an error and would put null in place of a broken runtime.
  // Parsing the text here first turns that case into a write error, so no such intent is produced.
  if (!runtime.to_json())
    return std::unexpected(json::WriteError{"runtime"});
  return write_text(kIntent, *this);
}

std::expected<PayloadOwner, ReadError> PayloadOwner::read(std::string_view text) {
  return record::read_text(kPayloadOwner, text);
}

std::expected<std::string, json::WriteError> PayloadOwner::write() const {
  return write_text(kPayloadOwner, *this);
}

// Takes any text as the boot identifier. `recover` afterwards checks that it is a UUID and that
// the binding equals the guard's.
std::expected<BootOwner, ReadError> BootOwner::read(std::string_view text) {
  return record::read_text(kBootOwner, text);
}

std::expected<std::string, json::WriteError> BootOwner::write() const {
  return write_text(kBootOwner, *this);
}

// The two confirmation flags are read independently, and neither is required to be true. An absent
// scope reads as empty, which `recover_current` counts as not settled.
std::expected<GuardSettlement, ReadError> GuardSettlement::read(std::string_view text) {
  return record::read_text(kSettlement, text);
}

std::expected<std::string, json::WriteError> GuardSettlement::write() const {
  return write_text(kSettlement, *this);
}

// Does not tie the job to the claim's folder; `maintenance_settled` compares the folder name with
// `jobRef` itself.
std::expected<ClaimReservation, ReadError> ClaimReservation::read(std::string_view text) {
  return record::read_text(kReservation, text);
}

std::expected<std::string, json::WriteError> ClaimReservation::write() const {
  return write_text(kReservation, *this);
}

// Leaves the settlement reference empty; `write` does not emit it for this kind.
ClaimDecision ClaimDecision::launched(GuardBinding binding) {
  return ClaimDecision{Kind::Launched, std::move(binding), {}};
}

ClaimDecision ClaimDecision::never_launched(GuardBinding binding, std::string settlement_ref) {
  return ClaimDecision{Kind::NeverLaunched, std::move(binding), std::move(settlement_ref)};
}

std::expected<ClaimDecision, ReadError> ClaimDecision::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  CALDERMOSS_TRY(tag, record::read(kDecisionTag, value));
  // Must come before the choice below, which treats whatever is not "launched" as never launched.
  // Without it, a misspelt kind could pass as a decision that no command ran.
  if (tag.kind != "launched" && tag.kind != "never_launched")
    return std::unexpected(ReadError::invalid("kind", "unknown decision"));
  const bool launched = tag.kind == "launched";
  CALDERMOSS_TRY(decision,
                 launched ? record::read(kLaunched, value) : record::read(kNeverLaunched, value));
  // Neither description fills in `kind`, and its default is Launched. Without this line a
  // never-launched decision would come back as launched.
  decision.kind = launched ? Kind::Launched : Kind::NeverLaunched;
  return decision;
}

std::expected<std::string, json::WriteError> ClaimDecision::write() const {
  Value out = Value::object();
  out["kind"] = kind == Kind::Launched ? "launched" : "never_launched";
  // Only the members of the chosen kind are taken, so a settlement reference set on a launched
  // decision is dropped without an error. A never-launched one comes out with "kind", "binding"
  // and "settlement_ref".
  Value members = kind == Kind::Launched ? record::write(kLaunched, *this)
                                         : record::write(kNeverLaunched, *this);
  for (auto& [name, member] : members.items())
    out[name] = std::move(member);
  return json::write(out);
}

}  // namespace caldermoss::imports::source_guard
