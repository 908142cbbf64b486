/*
 * Translates preview records, specs, stack inputs, summaries and events between JSON and typed
 * structs. Each struct has one constant field description, and the thin read and to_json functions
 * below pass it to the record library, so a member is named and typed in a single place.
 * Descriptions nest: a preview holds logs, a spec holds a launch spec, and an event holds a
 * preview or a log, which is why the inner ones are defined first. Command arguments enter through
 * from_json_arg, and the agent service's event lines through parse_sidecar_project_preview_line,
 * which renames a member before the event is read.
 */
#include "previews/types/types.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::types {

namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;
using record::Texts;

// Unknown members are ignored, so the sender can add a member without breaking these reads. What
// is ignored is also lost: writing a record back gives only the members described here.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// An enum travels as its name, and a name outside the table fails the read; there is no default
// value.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "unknown variant">;
using Port = record::Int<std::uint16_t>;

// The phone members carry their own rules, broken ones failing the carrier.
using PhoneRuntime = record::Calls<&phone_types::read_runtime>;
using PhoneSpec = record::Calls<&phone_types::read_spec>;

// Phone connections by preview id.
struct Connections {
  using type = std::map<std::string, PhoneConnection>;
  // One connection that cannot be read fails the whole map. An empty object is fine and gives an
  // empty map.
  static std::expected<type, ReadError> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(record::not_an_object(path));
    type out;
    for (const auto& [id, value] : v.items()) {
      // The id is added to the path so that an error points at the one preview whose connection
      // was wrong.
      CALDERMOSS_TRY(connection,
                     phone_types::read_connection(value, record::member_path(path, id)));
      out.emplace(id, connection);
    }
    return out;
  }
  static void write(const type& connections, json::Value& out) {
    out = json::Value::object();
    json::reserve_members(out, connections.size());
    // std::map walks its keys in order, so entries read as b then a are written as a then b.
    for (const auto& [id, connection] : connections)
      json::append_member(out, id, std::string(named_enum::to_string(connection)));
  }
};

using L = ProjectPreviewLogRecord;
constexpr auto kLog =
    record::fields<L>(kForm, record::required<Text>("id", &L::id),
                      record::required<Text>("projectId", &L::project_id),
                      record::required<Text>("previewId", &L::preview_id),
                      record::required<Name<ProjectPreviewLogStream>>("stream", &L::stream),
                      record::required<record::Int<std::uint32_t>>("sequence", &L::sequence),
                      record::required<Text>("message", &L::message),
                      record::required<Text>("createdAt", &L::created_at));

// The three leading members are left out when absent; the others are written as null.
using P = ProjectPreviewRecord;
// Only a few members must hold a value, among them projectId, status, setupStatus, refreshStatus,
// dependsOn and logs. previewId may be null, so code using a preview must be ready for one without
// an id. Ports are unsigned 16-bit numbers, while exitCode is signed so that negative codes fit.
constexpr auto kPreview = record::fields<P>(
    kForm, record::optional<Text>("runtimeKind", &P::runtime_kind),
    record::optional<record::Bool>("cleanupPending", &P::cleanup_pending),
    record::optional<Text>("qaState", &P::qa_state),
    record::or_null<Text>("externalUrl", &P::external_url),
    record::or_null<Texts>("requiredKeyNames", &P::required_key_names),
    record::or_null<Texts>("requiredServiceRefs", &P::required_service_refs),
    record::or_null<Text>("previewId", &P::preview_id),
    record::required<Text>("projectId", &P::project_id), record::or_null<Text>("slug", &P::slug),
    record::or_null<Text>("displayName", &P::display_name),
    record::or_null<Name<ProjectPreviewKind>>("kind", &P::kind),
    record::required<Name<ProjectPreviewStatus>>("status", &P::status),
    record::required<Name<ProjectPreviewSetupStatus>>("setupStatus", &P::setup_status),
    record::or_null<Text>("url", &P::url), record::or_null<Port>("port", &P::port),
    record::or_null<Port>("preferredPort", &P::preferred_port),
    record::required<Name<ProjectPreviewRefreshStatus>>("refreshStatus", &P::refresh_status),
    record::or_null<Text>("refreshFailureReason", &P::refresh_failure_reason),
    record::or_null<Text>("commandLabel", &P::command_label),
    record::or_null<Text>("workingDirectory", &P::working_directory),
    record::or_null<Text>("healthCheckPath", &P::health_check_path),
    record::or_null<Text>("startedAt", &P::started_at),
    record::or_null<Text>("readyAt", &P::ready_at),
    record::or_null<Text>("stoppedAt", &P::stopped_at),
    record::or_null<record::Int<std::int32_t>>("exitCode", &P::exit_code),
    record::or_null<Text>("failureReason", &P::failure_reason),
    record::or_null<PhoneRuntime>("phone", &P::phone),
    record::required<Texts>("dependsOn", &P::depends_on),
    record::required<record::List<record::Of<kLog>>>("logs", &P::logs));

using LS = ProjectPreviewLaunchSpec;
// docker is carried as raw JSON without a look inside, and is left out again on writing when it
// was absent.
constexpr auto kLaunchSpec =
    record::fields<LS>(kForm, record::optional<record::Any>("docker", &LS::docker),
                       record::required<Texts>("setupCommands", &LS::setup_commands),
                       record::required<Text>("startCommand", &LS::start_command),
                       record::required<Text>("workingDirectory", &LS::working_directory),
                       record::or_null<Text>("healthCheckPath", &LS::health_check_path),
                       record::or_null<Text>("basePath", &LS::base_path));

using S = ProjectPreviewSpecRecord;
// A stored spec must have its previewId, slug and kind, unlike the input below, where each of them
// may be null. A null launchSpec is allowed, but one that is present must read completely.
constexpr auto kSpec = record::fields<S>(
    kForm, record::or_null<Text>("externalUrl", &S::external_url),
    record::or_null<Texts>("requiredKeyNames", &S::required_key_names),
    record::or_null<Texts>("requiredServiceRefs", &S::required_service_refs),
    record::required<Text>("previewId", &S::preview_id),
    record::required<Text>("projectId", &S::project_id), record::required<Text>("slug", &S::slug),
    record::required<Text>("displayName", &S::display_name),
    record::required<Name<ProjectPreviewKind>>("kind", &S::kind),
    record::or_null<Port>("port", &S::port),
    record::or_null<record::Of<kLaunchSpec>>("launchSpec", &S::launch_spec),
    record::required<Texts>("dependsOn", &S::depends_on),
    record::or_null<PhoneSpec>("phone", &S::phone),
    record::required<Text>("createdAt", &S::created_at),
    record::required<Text>("updatedAt", &S::updated_at));

using I = ProjectPreviewSpecInput;
// Only displayName has to hold a value. The launch members lie flat beside the others here,
// whereas the stored spec groups them under launchSpec; a member added to one form may be needed
// in the other.
constexpr auto kSpecInput = record::fields<I>(
    kForm, record::optional<record::Any>("docker", &I::docker),
    record::or_null<Text>("externalUrl", &I::external_url),
    record::or_null<Texts>("requiredKeyNames", &I::required_key_names),
    record::or_null<Texts>("requiredServiceRefs", &I::required_service_refs),
    record::or_null<Text>("previewId", &I::preview_id), record::or_null<Text>("slug", &I::slug),
    record::required<Text>("displayName", &I::display_name),
    record::or_null<Name<ProjectPreviewKind>>("kind", &I::kind),
    record::or_null<Port>("port", &I::port),
    record::or_null<Text>("startCommand", &I::start_command),
    record::or_null<Text>("workingDirectory", &I::working_directory),
    record::or_null<Texts>("setupCommands", &I::setup_commands),
    record::or_null<Text>("healthCheckPath", &I::health_check_path),
    record::or_null<Text>("basePath", &I::base_path),
    record::or_null<Texts>("dependsOn", &I::depends_on));

using Count = record::Int<std::uint32_t>;
using Sum = ProjectPreviewStackSummary;
// All eight counts must be present as unsigned 32-bit numbers. total is a member of its own, taken
// as sent and not worked out from the others.
constexpr auto kSummary =
    record::fields<Sum>(kForm, record::required<Count>("total", &Sum::total),
                        record::required<Count>("idle", &Sum::idle),
                        record::required<Count>("installing", &Sum::installing),
                        record::required<Count>("starting", &Sum::starting),
                        record::required<Count>("ready", &Sum::ready),
                        record::required<Count>("stopping", &Sum::stopping),
                        record::required<Count>("stopped", &Sum::stopped),
                        record::required<Count>("failed", &Sum::failed));

using St = StartProjectPreviewStackInput;
// A null previewIds stays distinct from an empty list, so whoever uses the input can treat the two
// differently.
constexpr auto kStackInput =
    record::fields<St>(kForm, record::or_null<Texts>("previewIds", &St::preview_ids),
                       record::or_null<record::Bool>("forceSetup", &St::force_setup),
                       record::or_null<Connections>("phoneConnections", &St::phone_connections));

using D = ProjectPreviewSpecDeleteResult;
constexpr auto kDeleteResult =
    record::fields<D>(kForm, record::required<record::Bool>("deleted", &D::deleted));

// The page's event names its event type `type`; the agent service's line says it in
// `eventType`, its `type` being the line's own.
using E = ProjectPreviewEvent;
// record and log may each be null, and nothing here ties them to the event type. One that is
// present but malformed fails the whole event.
constexpr auto kEvent =
    record::fields<E>(kForm, record::required<Name<ProjectPreviewEventType>>("type", &E::type),
                      record::required<Text>("projectId", &E::project_id),
                      record::or_null<Text>("previewId", &E::preview_id),
                      record::or_null<record::Of<kPreview>>("record", &E::record),
                      record::or_null<record::Of<kLog>>("log", &E::log),
                      record::required<Text>("createdAt", &E::created_at));

// A first look at a line that reads nothing but its type. As unknown members are ignored, any
// object with a text type passes, whatever else it holds.
struct Line {
  std::string type;
};
constexpr auto kLine = record::fields<Line>(kForm, record::required<Text>("type", &Line::type));

// Takes the description as a template argument, so each public reader is one call. The path says
// where the value sits in a larger document, so that errors can point there.
template <const auto& Description>
auto read_at(const json::Value& v, std::string_view path) {
  return record::Of<Description>::read(v, path);
}

}  // namespace

// The caller sets the size limit, while depth and member rules are the same for every preview
// document. Duplicates are refused because otherwise it would be unclear which one counts:
// {"type":"a","type":"b"} does not parse.
json::ReadOptions read_options(std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.max_depth = kMaxDepth;
  options.unknown_members = json::UnknownMembers::ignore;
  options.duplicate_members = json::DuplicateMembers::reject;
  return options;
}

std::expected<ProjectPreviewLogRecord, ReadError> read_log_record(const json::Value& v,
                                                                  std::string_view path) {
  return read_at<kLog>(v, path);
}

std::expected<ProjectPreviewRecord, ReadError> read_preview_record(const json::Value& v,
                                                                   std::string_view path) {
  return read_at<kPreview>(v, path);
}

std::expected<ProjectPreviewLaunchSpec, ReadError> read_launch_spec(const json::Value& v,
                                                                    std::string_view path) {
  return read_at<kLaunchSpec>(v, path);
}

std::expected<ProjectPreviewSpecRecord, ReadError> read_spec_record(const json::Value& v,
                                                                    std::string_view path) {
  return read_at<kSpec>(v, path);
}

// The argument is a whole document of its own, so its path starts empty.
std::expected<ProjectPreviewSpecInput, ReadError> read_spec_input(const json::Value& v) {
  return read_at<kSpecInput>(v, {});
}

// Commands report errors as plain strings, so only the message of the read error is passed on.
std::expected<ProjectPreviewSpecInput, std::string> ProjectPreviewSpecInput::from_json_arg(
    const json::Value& v) {
  auto read = read_spec_input(v);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

std::expected<ProjectPreviewStackSummary, ReadError> read_summary(const json::Value& v,
                                                                  std::string_view path) {
  return read_at<kSummary>(v, path);
}

std::expected<StartProjectPreviewStackInput, ReadError> read_stack_input(const json::Value& v) {
  return read_at<kStackInput>(v, {});
}

// Same pattern as the spec input: the typed error of read_stack_input shrinks to its message for
// the command layer.
std::expected<StartProjectPreviewStackInput, std::string>
StartProjectPreviewStackInput::from_json_arg(const json::Value& v) {
  auto read = read_stack_input(v);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

std::expected<ProjectPreviewSpecDeleteResult, ReadError> read_delete_result(const json::Value& v) {
  return read_at<kDeleteResult>(v, {});
}

// Gives an event or nothing. Text that does not parse, a line of another type and a malformed
// event all end as nullopt, so a caller cannot tell them apart and can simply pass over the line.
std::optional<ProjectPreviewEvent> parse_sidecar_project_preview_line(std::string_view line) {
  auto value = json::parse(line, read_options(kMaxLineBytes));
  if (!value)
    return std::nullopt;
  auto head = record::read(kLine, *value);
  // This must come before the rename. It proves that both type and eventType exist, so the two
  // lookups that follow add no member; a non-const operator[] would insert a null for a missing
  // key and could disturb the reference held to the other.
  if (!head || head->type != kPreviewLineType || !value->contains("eventType"))
    return std::nullopt;
  // The line's own type gives way to the event's, under the page's name for it.
  (*value)["type"] = std::move((*value)["eventType"]);
  // The move leaves an empty eventType behind, which is removed. A line with type T and eventType
  // X has now become an object whose type is X and which has no eventType.
  value->erase("eventType");
  // kEvent reads type as an event name, so without the rename it would be handed the line's own
  // type instead. An event type missing from the name table gives nullopt here.
  auto event = record::read(kEvent, *value);
  if (!event)
    return std::nullopt;
  return std::move(*event);
}

json::Value to_json(const ProjectPreviewLogRecord& log) {
  return record::write(kLog, log);
}

// Absent runtimeKind, cleanupPending and qaState vanish from the output, so a reader must not
// count on finding them.
json::Value to_json(const ProjectPreviewRecord& p) {
  return record::write(kPreview, p);
}

json::Value to_json(const ProjectPreviewLaunchSpec& s) {
  return record::write(kLaunchSpec, s);
}

json::Value to_json(const ProjectPreviewSpecRecord& s) {
  return record::write(kSpec, s);
}

// Uses the same description as read_spec_input, so an input that was read and is written again
// keeps its flat layout.
json::Value to_json(const ProjectPreviewSpecInput& s) {
  return record::write(kSpecInput, s);
}

json::Value to_json(const ProjectPreviewStackSummary& s) {
  return record::write(kSummary, s);
}

json::Value to_json(const ProjectPreviewSpecDeleteResult& result) {
  return record::write(kDeleteResult, result);
}

// Writes the page's form, with the event type under `type`. The result has no eventType, so
// parse_sidecar_project_preview_line would not accept it back.
json::Value to_json(const ProjectPreviewEvent& e) {
  return record::write(kEvent, e);
}

}  // namespace caldermoss::previews::types
