/*
 * Converts process targets, launches, grants, input batches, receipts and events between JSON and
 * typed records. Constant field tables drive the shared record reader and writer, and small kind
 * structs supply the read and write of single members. Table reads pass through read_exact, which
 * tightens the array form, and the caller's path is then added to an error. Targets and events are
 * variants chosen by `kind`: the tag's index in a name array is cast to an enum, so array and enum
 * must keep the same order. Members that may be left out on reading but are written as null need
 * separate read and write tables.
 */
#include "imports/process/types/process_types.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::process_types {
namespace {

namespace record = json::record;
using json::ReadErrorKind;
using record::nullable;
using record::optional;
using record::required;
using record::Text;
using record::Texts;
using record::U64;

// The error starts without a location; callers add it with at or record::below as the error
// travels outwards.
ReadError failure(ReadErrorKind kind, std::string message) {
  return ReadError{kind, std::move(message), {}};
}

// ---- kinds of this module's members ----

struct I32 {
  using type = std::int32_t;
  static record::Read<std::int32_t> read(const Value& v) {
    return json::as_integer<std::int32_t>(v);
  }
  static void write(std::int32_t n, Value& out) { out = n; }
};

// A kind joins a C++ type with its static read and write, and a field table names it as a template
// argument. A member of a new type needs a kind of its own.
struct Flag {
  using type = bool;
  static record::Read<bool> read(const Value& v) { return json::as_bool(v); }
  static void write(bool b, Value& out) { out = b; }
};

struct Identity {
  using type = StageIdentity;
  static record::Read<StageIdentity> read(const Value& v) { return StageIdentity::from_json(v); }
  static void write(const StageIdentity& identity, Value& out) { out = identity.to_json(); }
};

// The order must follow OutputMode, because the index is cast to the enum on reading and back on
// writing. Swapping the two names would silently swap the modes.
constexpr std::array<std::string_view, 2> kModes = {"text", "json_lines"};

struct Mode {
  using type = OutputMode;
  static record::Read<OutputMode> read(const Value& v) {
    CALDERMOSS_TRY(index, record::enum_index(v, kModes));
    return static_cast<OutputMode>(index);
  }
  static void write(OutputMode mode, Value& out) {
    out = std::string(kModes[static_cast<std::size_t>(mode)]);
  }
};

// Environment variables named by the agent service: an object of strings, kept ordered by name.
struct StringMap {
  using type = std::map<std::string, std::string>;
  // One value that is not a string refuses the whole object, and the error carries its name: in
  // {"A":"1","B":2} the error points at B.
  static record::Read<type> read(const Value& v) {
    if (!v.is_object())
      return std::unexpected(failure(ReadErrorKind::wrong_type, "expected an object"));
    type out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto text = json::as_string(it.value());
      if (!text)
        return std::unexpected(record::below(std::move(text.error()), {}, it.key()));
      out.insert_or_assign(it.key(), std::move(*text));
    }
    return out;
  }
  // Names in a map are unique, so members can be appended without looking for an existing one, and
  // they come out sorted by name.
  static void write(const type& map, Value& out) {
    out = Value::object();
    json::reserve_members(out, map.size());
    for (const auto& [name, value] : map)
      json::append_member(out, name, value);
  }
};

// Adapts a record that has its own from_json and to_json to a member of another record. No path is
// passed down, so its errors are relative to the member until the outer reader adds the rest.
template <class T>
struct Self {
  using type = T;
  static record::Read<T> read(const Value& v) { return T::from_json(v); }
  static void write(const T& r, Value& out) { out = r.to_json(); }
};

// The array form must list every member: an optional one cannot be left out there.
template <class R, class... M>
record::Read<R> read_exact(const record::Fields<R, M...>& fields, const Value& v,
                           const record::Options& options = {}) {
  // The tag takes up one element of its own. A preview target has four fields, so its array form
  // needs five elements, while an untagged workspace needs exactly four. Objects skip this test
  // and go straight to record::read.
  const std::size_t expected = fields.size + (options.tag.empty() ? 0 : 1);
  if (v.is_array() && v.size() != expected) {
    return std::unexpected(failure(ReadErrorKind::invalid_value,
                                   fmt::format("expected an array of {} elements", expected)));
  }
  return record::read(fields, v, options);
}

// Adds the caller's path to an error that so far only knows its place inside the value.
ReadError at(ReadError error, std::string_view path) {
  return record::below(std::move(error), path, {});
}

// The variant's tag: `kind` of the object form, the first element of the array form.
record::Read<std::string> tag_of(const Value& v) {
  // Points into the value being read, so the tag is not copied until it is known to be text.
  const Value* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it == v.end())
      return std::unexpected(failure(ReadErrorKind::missing_member, "missing member `kind`"));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty())
      return std::unexpected(failure(ReadErrorKind::invalid_value, "expected the variant's tag"));
    tag = &v[0];
  } else {
    return std::unexpected(failure(ReadErrorKind::wrong_type, "expected an object"));
  }
  // A tag of the wrong type is reported under "kind" in both forms, although the array form has no
  // such name.
  auto text = json::as_string(*tag);
  if (!text)
    return std::unexpected(record::below(std::move(text.error()), {}, "kind"));
  return text;
}

// The match is exact and the result is below N, so callers can cast it to their enum. With
// kTargetKinds, "preview_qa" gives 2.
template <std::size_t N>
record::Read<std::size_t> variant_of(const Value& v, const std::array<std::string_view, N>& names) {
  CALDERMOSS_TRY(tag, tag_of(v));
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == tag)
      return i;
  }
  return std::unexpected(failure(ReadErrorKind::invalid_value, "unknown variant of `kind`"));
}

// Tells the reader that `kind` belongs to the value although no table lists it, and makes
// read_exact count one more element.
constexpr record::Options kTagged{.tag = "kind"};

// ---- workspace and targets ----

constexpr auto kWorkspace =
    record::fields<ProcessWorkspace>(required<Text>("path", &ProcessWorkspace::path),
                                     required<Identity>("identity", &ProcessWorkspace::identity),
                                     required<Text>("revision", &ProcessWorkspace::revision),
                                     required<Text>("cwd", &ProcessWorkspace::cwd));

// Goes through read_exact rather than record::read, so the full-length rule also holds for a
// workspace nested inside a target.
struct Workspace {
  using type = ProcessWorkspace;
  static record::Read<ProcessWorkspace> read(const Value& v) { return read_exact(kWorkspace, v); }
  static void write(const ProcessWorkspace& w, Value& out) { record::write(kWorkspace, w, out); }
};

// Readers take a none as absent or null; writers put null where the form wants it.
#define TASK_MEMBERS(branch_presence)                                \
  required<Text>("provider", &TaskProviderTarget::provider),         \
      required<Text>("taskId", &TaskProviderTarget::taskId),         \
      required<Text>("runId", &TaskProviderTarget::runId),           \
      required<Text>("worktreeId", &TaskProviderTarget::worktreeId), \
      branch_presence<Text>("branch", &TaskProviderTarget::branch),  \
      required<Workspace>("workspace", &TaskProviderTarget::workspace)
// This table and the next differ only in branch: absent or null is accepted on reading, and a task
// without a branch is written with "branch": null. One macro builds both, so members and their
// order stay the same.
constexpr auto kTaskRead = record::fields<TaskProviderTarget>(TASK_MEMBERS(optional));
constexpr auto kTaskWrite = record::fields<TaskProviderTarget>(TASK_MEMBERS(nullable));
#undef TASK_MEMBERS

// The configuration digest may be missing here, whereas a QA target must carry it together with an
// attempt ref.
constexpr auto kPreview = record::fields<PreviewTarget>(
    optional<Text>("configurationDigest", &PreviewTarget::configurationDigest),
    required<Text>("previewId", &PreviewTarget::previewId),
    required<Text>("sessionRef", &PreviewTarget::sessionRef),
    required<Workspace>("workspace", &PreviewTarget::workspace));

constexpr auto kPreviewQa = record::fields<PreviewQaTarget>(
    required<Text>("attemptRef", &PreviewQaTarget::attemptRef),
    required<Text>("configurationDigest", &PreviewQaTarget::configurationDigest),
    required<Text>("previewId", &PreviewQaTarget::previewId),
    required<Text>("sessionRef", &PreviewQaTarget::sessionRef),
    required<Workspace>("workspace", &PreviewQaTarget::workspace));

#define CHECKOUT_MEMBERS(plan_presence)                                 \
  plan_presence<Text>("planRef", &PreviewCheckoutTarget::planRef),      \
      required<Text>("previewId", &PreviewCheckoutTarget::previewId),   \
      required<Text>("sessionRef", &PreviewCheckoutTarget::sessionRef), \
      required<Workspace>("workspace", &PreviewCheckoutTarget::workspace)
// The same pairing as for tasks, with planRef as the member that may be absent on reading and is
// null on writing.
constexpr auto kCheckoutRead = record::fields<PreviewCheckoutTarget>(CHECKOUT_MEMBERS(optional));
constexpr auto kCheckoutWrite = record::fields<PreviewCheckoutTarget>(CHECKOUT_MEMBERS(nullable));
#undef CHECKOUT_MEMBERS

// Must stay in the order of TargetKind: to_string indexes it with the enum, and from_json casts
// the found index back.
constexpr std::array<std::string_view, 4> kTargetKinds = {"task_provider", "preview", "preview_qa",
                                                          "preview_checkout"};

// Writes the members to a separate object first and then moves them in behind `kind`, so the tag
// is inserted before them. No table passed here may have a member named "kind", because it would
// overwrite the tag.
template <class Fields>
void write_tagged(std::string_view kind, const Fields& fields,
                  const typename Fields::record_type& r, Value& out) {
  Value members = record::write(fields, r);
  out = Value::object();
  out["kind"] = std::string(kind);
  for (auto it = members.begin(); it != members.end(); ++it)
    out[it.key()] = std::move(it.value());
}

// ---- launch and common ----

constexpr auto kLaunch =
    record::fields<ProcessLaunch>(required<Text>("program", &ProcessLaunch::program),
                                  required<Texts>("args", &ProcessLaunch::args),
                                  required<StringMap>("environment", &ProcessLaunch::environment),
                                  nullable<U64>("timeoutMs", &ProcessLaunch::timeoutMs),
                                  required<Mode>("outputMode", &ProcessLaunch::outputMode));

struct Source {
  using type = ProcessSource;
  static record::Read<ProcessSource> read(const Value& v) { return ProcessSource::from_json(v); }
  // kCommon serves ProcessCommon::from_json alone in this module, so null only fills the place of
  // a written source.
  static void write(const ProcessSource&, Value& out) { out = nullptr; }  // never written
};

struct Grant {
  using type = NativeProcessGrant;
  static record::Read<NativeProcessGrant> read(const Value& v) {
    return NativeProcessGrant::from_json(v);
  }
  static void write(const NativeProcessGrant& g, Value& out) { out = g.to_json(); }
};

// Target and launch are read by their own from_json, so their variant and array-length rules apply
// inside a grant just as they do on their own.
constexpr auto kCommon = record::fields<ProcessCommon>(
    required<Text>("jobRef", &ProcessCommon::jobRef),
    required<Text>("nativeGeneration", &ProcessCommon::nativeGeneration),
    required<Text>("sidecarGeneration", &ProcessCommon::sidecarGeneration),
    required<Text>("importRef", &ProcessCommon::importRef),
    required<Text>("projectId", &ProcessCommon::projectId),
    required<U64>("importRevision", &ProcessCommon::importRevision),
    required<Text>("workspaceGrantId", &ProcessCommon::workspaceGrantId),
    required<Source>("source", &ProcessCommon::source),
    required<Grant>("processGrant", &ProcessCommon::processGrant),
    required<Self<ProcessTarget>>("target", &ProcessCommon::target),
    required<Self<ProcessLaunch>>("launch", &ProcessCommon::launch));

// ---- acknowledgement ----

constexpr auto kAcknowledged = record::fields<ExecutionAcknowledged>(
    required<Flag>("accepted", &ExecutionAcknowledged::accepted),
    required<Flag>("current", &ExecutionAcknowledged::current));

// ---- consumer receipt ----

// The receipt's own members, behind its constant `kind`.
constexpr auto kReceipt = record::fields<ProcessConsumerReceipt>(
    required<Text>("receiptRef", &ProcessConsumerReceipt::receiptRef),
    required<Text>("jobRef", &ProcessConsumerReceipt::jobRef),
    required<Text>("importRef", &ProcessConsumerReceipt::importRef),
    required<Text>("projectId", &ProcessConsumerReceipt::projectId),
    required<U64>("importRevision", &ProcessConsumerReceipt::importRevision),
    required<Text>("workspaceGrantId", &ProcessConsumerReceipt::workspaceGrantId),
    required<Self<WorkSourceAdmission>>("sourceAdmission",
                                        &ProcessConsumerReceipt::sourceAdmission),
    required<Self<ProcessTarget>>("target", &ProcessConsumerReceipt::target),
    required<Text>("consumer", &ProcessConsumerReceipt::consumer),
    nullable<U64>("metadataRevision", &ProcessConsumerReceipt::metadataRevision),
    required<Texts>("approvedKeys", &ProcessConsumerReceipt::approvedKeys),
    required<Text>("nativeGeneration", &ProcessConsumerReceipt::nativeGeneration),
    required<Text>("sidecarGeneration", &ProcessConsumerReceipt::sidecarGeneration),
    required<Text>("channel", &ProcessConsumerReceipt::channel),
    optional<Text>("policyReceiptRef", &ProcessConsumerReceipt::policyReceiptRef),
    optional<Text>("executionReceiptRef", &ProcessConsumerReceipt::executionReceiptRef),
    required<Text>("settlementRef", &ProcessConsumerReceipt::settlementRef),
    required<Flag>("shutdownConfirmed", &ProcessConsumerReceipt::shutdownConfirmed),
    required<Flag>("cleanupConfirmed", &ProcessConsumerReceipt::cleanupConfirmed),
    required<Text>("createdAt", &ProcessConsumerReceipt::createdAt));

// ---- events ----

constexpr auto kStdout = record::fields<StdoutEvent>(required<Text>("data", &StdoutEvent::data));
constexpr auto kStderr = record::fields<StderrEvent>(required<Text>("data", &StderrEvent::data));
constexpr auto kFault =
    record::fields<FaultEvent>(required<Text>("code", &FaultEvent::code),
                               required<Flag>("shutdownConfirmed", &FaultEvent::shutdownConfirmed));

// The parameter is the presence of members that may be none: optional in the read table, nullable
// in the write table. executionReceiptRef is optional in both and so is not forced to null. With
// ten members and the tag, the array form has eleven elements.
#define EXIT_MEMBERS(none)                                                                \
  none<I32>("exitCode", &ExitEvent::exitCode), none<Text>("signal", &ExitEvent::signal),  \
      required<Text>("settlementRef", &ExitEvent::settlementRef),                         \
      required<Flag>("shutdownConfirmed", &ExitEvent::shutdownConfirmed),                 \
      required<Flag>("cleanupConfirmed", &ExitEvent::cleanupConfirmed),                   \
      none<Self<ProcessConsumerReceipt>>("consumerReceipt", &ExitEvent::consumerReceipt), \
      none<Text>("policyReceiptRef", &ExitEvent::policyReceiptRef),                       \
      optional<Text>("executionReceiptRef", &ExitEvent::executionReceiptRef),             \
      none<Text>("trackedBefore", &ExitEvent::trackedBefore),                             \
      none<Text>("trackedAfter", &ExitEvent::trackedAfter)
constexpr auto kExitRead = record::fields<ExitEvent>(EXIT_MEMBERS(optional));
constexpr auto kExitWrite = record::fields<ExitEvent>(EXIT_MEMBERS(nullable));
#undef EXIT_MEMBERS

// Must stay in the order of EventKind, for the same casts as the target names.
constexpr std::array<std::string_view, 5> kEventKinds = {"started", "stdout", "stderr", "exit",
                                                         "fault"};

// Returns text in every case: if the strict writer refuses, the library's dump puts replacement
// characters where bytes are not UTF-8 instead of throwing.
std::string compact(const Value& value) {
  if (auto text = json::write(value))
    return std::move(*text);
  // Only text that is not UTF-8 fails; it was read or built as UTF-8, so this is a last resort.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- targets ----

std::string_view to_string(TargetKind kind) {
  // The index is not checked, so the value must be one of the four named kinds.
  return kTargetKinds[static_cast<std::size_t>(kind)];
}

// The reference points into the held alternative. It is valid only while this target lives and its
// value is not replaced. A new alternative needs a member named workspace to compile here.
const ProcessWorkspace& ProcessTarget::workspace() const {
  return std::visit([](const auto& t) -> const ProcessWorkspace& { return t.workspace; }, value);
}

// Only the agent's task target has no preview id. The other alternatives must each have a
// previewId member, or this does not compile.
std::optional<std::string> ProcessTarget::preview_id() const {
  return std::visit(
      [](const auto& t) -> std::optional<std::string> {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(t)>, TaskProviderTarget>)
          return std::nullopt;
        else
          return t.previewId;
      },
      value);
}

// Reads in two steps: the tag selects the table, then the whole value is read again with that
// table. {"kind":"preview_qa", ...} gives index 2 and so kPreviewQa, which refuses the value if
// attemptRef is missing.
std::expected<ProcessTarget, ReadError> ProcessTarget::from_json(const Value& v,
                                                                 std::string_view path) {
  auto kind = variant_of(v, kTargetKinds);
  if (!kind)
    return std::unexpected(at(std::move(kind.error()), path));
  // Generic because each table yields a different record type; the result is wrapped in the
  // variant, and the caller's path is added to an error in one place.
  auto read = [&](const auto& fields) -> std::expected<ProcessTarget, ReadError> {
    auto target = read_exact(fields, v, kTagged);
    if (!target)
      return std::unexpected(at(std::move(target.error()), path));
    return ProcessTarget{std::move(*target)};
  };
  switch (static_cast<TargetKind>(*kind)) {
    case TargetKind::task_provider:
      return read(kTaskRead);
    case TargetKind::preview:
      return read(kPreview);
    case TargetKind::preview_qa:
      return read(kPreviewQa);
    // Left to the return after the switch, which gives the function a result on every path.
    case TargetKind::preview_checkout:
      break;
  }
  return read(kCheckoutRead);
}

Value ProcessTarget::to_json() const {
  Value out;
  const std::string_view name = to_string(kind());
  std::visit(
      [&](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        // Tasks and checkouts use their write tables, where an absent branch or plan becomes null;
        // the read tables would treat it as optional. The last else stands for the checkout, so a
        // further alternative needs its own branch before it.
        if constexpr (std::is_same_v<T, TaskProviderTarget>)
          write_tagged(name, kTaskWrite, t, out);
        else if constexpr (std::is_same_v<T, PreviewTarget>)
          write_tagged(name, kPreview, t, out);
        else if constexpr (std::is_same_v<T, PreviewQaTarget>)
          write_tagged(name, kPreviewQa, t, out);
        else
          write_tagged(name, kCheckoutWrite, t, out);
      },
      value);
  return out;
}

// Orders members by name, so the result doesn't depend on the table order or on `kind` being
// written first.
Value ProcessTarget::to_sorted_json() const {
  return record::sorted(to_json());
}

// ---- launch and common ----

std::expected<ProcessLaunch, ReadError> ProcessLaunch::from_json(const Value& v,
                                                                 std::string_view path) {
  // There is no tag, so the array form holds exactly five elements, with the timeout's place
  // filled even when no timeout is set.
  auto launch = read_exact(kLaunch, v);
  if (!launch)
    return std::unexpected(at(std::move(launch.error()), path));
  return launch;
}

Value ProcessLaunch::to_json() const {
  return record::write(kLaunch, *this);
}

std::string ProcessLaunch::write() const {
  return compact(to_json());
}

std::expected<ProcessCommon, ReadError> ProcessCommon::from_json(const Value& v,
                                                                 std::string_view path) {
  auto common = read_exact(kCommon, v);
  if (!common)
    return std::unexpected(at(std::move(common.error()), path));
  return common;
}

// ---- input batch and acknowledgement ----

std::expected<ProcessInputBatch, ReadError> ProcessInputBatch::from_json(const Value& v,
                                                                         std::string_view path) {
  // Read by hand rather than through a table, because each input has to go to StreamInput as text.
  // Both pointers refer into v, and a null pointer marks a member not yet found.
  const Value* current = nullptr;
  const Value* inputs = nullptr;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // An unknown member is refused by its full name: with path "batch" and key "x" the error is
      // at "batch.x", and with an empty path at "x", without a leading dot.
      if (it.key() == "current")
        current = &it.value();
      else if (it.key() == "inputs")
        inputs = &it.value();
      else
        return std::unexpected(at(failure(ReadErrorKind::unknown_member, "unknown member"),
                                  fmt::format("{}{}{}", path, path.empty() ? "" : ".", it.key())));
    }
  } else if (v.is_array() && v.size() == 2) {
    // The array form is positional, with the flag first and the inputs second. Any other length
    // falls through to the type error below.
    current = &v[0];
    inputs = &v[1];
  } else {
    return std::unexpected(at(failure(ReadErrorKind::wrong_type, "expected an object"), path));
  }
  // Can only happen in the object form, since the array branch sets both pointers.
  if (current == nullptr || inputs == nullptr)
    return std::unexpected(at(failure(ReadErrorKind::missing_member, "missing member"), path));
  ProcessInputBatch out;
  auto flag = json::as_bool(*current);
  if (!flag)
    return std::unexpected(at(std::move(flag.error()), path));
  out.current = *flag;
  if (!inputs->is_array())
    return std::unexpected(at(failure(ReadErrorKind::wrong_type, "expected an array"), path));
  // The array is already in memory, so its size is a real count and not a number claimed by the
  // sender.
  out.inputs.reserve(inputs->size());
  for (const Value& element : *inputs) {
    // The input reader takes one line; the line holds what the user typed, so it is wiped after.
    auto line = json::write(element);
    if (!line)
      return std::unexpected(at(failure(ReadErrorKind::invalid_utf8, line.error().message), path));
    // The result is tested only after the wipe, so the line is cleared for a refused input as well
    // as for an accepted one. The input must not refer to the line, whose bytes are zeroed next.
    auto input = StreamInput::read(*line);
    ::explicit_bzero(line->data(), line->size());
    // One refused input fails the whole batch; inputs read before it are discarded with the local
    // result.
    if (!input)
      return std::unexpected(at(std::move(input.error()), path));
    out.inputs.push_back(std::move(*input));
  }
  return out;
}

std::expected<ExecutionAcknowledged, ReadError> ExecutionAcknowledged::from_json(
    const Value& v, std::string_view path) {
  // Both flags are required and there is no tag: the array [true, false] means accepted but not
  // current, and [true] is refused for its length.
  auto ack = read_exact(kAcknowledged, v);
  if (!ack)
    return std::unexpected(at(std::move(ack.error()), path));
  return ack;
}

Value ExecutionAcknowledged::to_json() const {
  return record::write(kAcknowledged, *this);
}

// ---- admission and receipt ----

std::expected<WorkSourceAdmission, ReadError> WorkSourceAdmission::from_json(
    const Value& v, std::string_view path) {
  // The direct form is the only one accepted. Its own error is dropped, and the caller sees the
  // path with one fixed message, whatever was wrong inside.
  auto direct = DirectSourceAdmission::from_json(v, path);
  if (!direct)
    return std::unexpected(ReadError::invalid(std::string(path), std::string(kNoAdmissionVariant)));
  return WorkSourceAdmission{std::move(*direct)};
}

// Written without a wrapper or tag, which is the shape that from_json expects.
Value WorkSourceAdmission::to_json() const {
  return direct.to_json();
}

std::expected<ProcessConsumerReceipt, ReadError> ProcessConsumerReceipt::from_json(
    const Value& v, std::string_view path) {
  // Each failure below gives this same error, so a wrong kind can't be told from a bad member by
  // its message.
  auto refused = [&] {
    return std::unexpected(ReadError::invalid(std::string(path), std::string(kNoReceiptVariant)));
  };
  // The constant tag is compared here because kReceipt doesn't list it. The read that follows
  // counts it again: twenty members and the tag make an array of twenty-one.
  auto kind = tag_of(v);
  if (!kind || *kind != kConsumerReceiptKind)
    return refused();
  auto receipt = read_exact(kReceipt, v, kTagged);
  if (!receipt)
    return refused();
  return std::move(*receipt);
}

Value ProcessConsumerReceipt::to_json() const {
  Value out;
  // The record has no field for its kind, so the constant is supplied on writing just as it is
  // checked on reading.
  write_tagged(kConsumerReceiptKind, kReceipt, *this, out);
  return out;
}

// ---- events ----

std::string_view to_string(EventKind kind) {
  // Unchecked like the target version: the value must be one of the five named kinds.
  return kEventKinds[static_cast<std::size_t>(kind)];
}

// Works like ProcessTarget::from_json, selecting a table by tag, except that a start has no table
// and is built directly.
std::expected<ProcessEvent, ReadError> ProcessEvent::from_json(const Value& v,
                                                               std::string_view path) {
  auto kind = variant_of(v, kEventKinds);
  if (!kind)
    return std::unexpected(at(std::move(kind.error()), path));
  auto read = [&](const auto& fields) -> std::expected<ProcessEvent, ReadError> {
    auto event = read_exact(fields, v, kTagged);
    if (!event)
      return std::unexpected(at(std::move(event.error()), path));
    return ProcessEvent{std::move(*event)};
  };
  switch (static_cast<EventKind>(*kind)) {
    // For example, {"kind":"started","extra":4} is accepted, but ["started",4] is refused because
    // it has two elements.
    case EventKind::started:
      // Whatever else a start carries is ignored; the array form still holds the tag alone.
      if (v.is_array() && v.size() != 1)
        return std::unexpected(
            at(failure(ReadErrorKind::invalid_value, "expected an array of 1 element"), path));
      return started();
    case EventKind::stdout_data:
      return read(kStdout);
    case EventKind::stderr_data:
      return read(kStderr);
    // Uses the read table, so members that are none may be left out here even though to_json
    // writes most of them as null.
    case EventKind::exit:
      return read(kExitRead);
    // Read after the switch, so the function returns on every path.
    case EventKind::fault:
      break;
  }
  return read(kFault);
}

// A syntax error is returned as the parser gave it. Errors in the content come from from_json
// without a path prefix, since the text is the outermost value.
std::expected<ProcessEvent, ReadError> ProcessEvent::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

Value ProcessEvent::to_json() const {
  Value out;
  const std::string_view name = to_string(kind());
  std::visit(
      [&](const auto& e) {
        using T = std::remove_cvref_t<decltype(e)>;
        // A start has no members to write, so the object holds only its tag. Anything extra that
        // was ignored on reading does not come back.
        if constexpr (std::is_same_v<T, StartedEvent>) {
          out = Value::object();
          out["kind"] = std::string(name);
        } else if constexpr (std::is_same_v<T, StdoutEvent>) {
          write_tagged(name, kStdout, e, out);
        } else if constexpr (std::is_same_v<T, StderrEvent>) {
          write_tagged(name, kStderr, e, out);
        } else if constexpr (std::is_same_v<T, ExitEvent>) {
          // Needs the write table: an exit without a signal or exit code is written with null in
          // those places.
          write_tagged(name, kExitWrite, e, out);
        } else {
          write_tagged(name, kFault, e, out);
        }
      },
      value);
  return out;
}

std::string ProcessEvent::write() const {
  return compact(to_json());
}

// Forwards to from_json, so a batch read through the form obeys the same member and wiping rules
// as a direct call.
std::expected<process_types::ProcessInputBatch, json::ReadError>
process_types::ProcessInputBatchForm::read(const json::Value& v, std::string_view path) {
  return process_types::ProcessInputBatch::from_json(v, path);
}

std::expected<process_types::ExecutionAcknowledged, json::ReadError>
process_types::ExecutionAcknowledgedForm::read(const json::Value& v, std::string_view path) {
  return process_types::ExecutionAcknowledged::from_json(v, path);
}

// Replaces whatever out held before; nothing is merged into it.
void process_types::ExecutionAcknowledgedForm::write(const process_types::ExecutionAcknowledged& r,
                                                     json::Value& out) {
  out = r.to_json();
}

}  // namespace caldermoss::imports::process_types
