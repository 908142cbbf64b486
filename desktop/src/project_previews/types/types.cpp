/*
 * Reads preview JSON into typed structs and writes those structs back as JSON. The readers share
 * one shape: object() wraps the value with the path used for errors, members are read one after
 * another into a local struct, and the first failure ends the read with its ReadError. Nested
 * records go through their own reader under a longer path. The from_json_arg functions reduce that
 * error to its message, while the sidecar line parser drops it and returns an empty optional. The
 * to_json overloads go the other way and write an empty optional as null, apart from a few members
 * that are left out instead.
 */
#include "project_previews/types/types.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::project_previews::types {

namespace {

using json::ObjectReader;
using json::ReadError;

// An empty optional becomes an explicit null, so the member stays in the written object. Both arms
// are built as json::Value so that the conditional yields JSON either way.
json::Value nullable(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
// A list that is present but empty is written as [], which keeps it distinct from the null of a
// missing list.
json::Value nullable(const std::optional<std::vector<std::string>>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
// The test is on presence, not on the number: an exit code of 0 is written as 0, and only an empty
// optional gives null. std::integral also admits bool, which comes out as a JSON boolean.
template <std::integral T>
json::Value nullable(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
// Enums travel as their text names, so an optional one needs its own overload; to_string runs only
// when there is a value.
template <named_enum::NamedEnum E>
json::Value nullable(const std::optional<E>& v) {
  return v ? json::Value(named_enum::to_string(*v)) : json::Value(nullptr);
}
// For enum fields that always hold a value, where null is not a possible result.
template <named_enum::NamedEnum E>
json::Value name(E v) {
  return json::Value(named_enum::to_string(v));
}

// Start of the object readers here. Members that a reader does not ask for are ignored, so a
// producer may add members without breaking these reads. The path says where the value sits in the
// document and is empty for a root value.
std::expected<ObjectReader, ReadError> object(const json::Value& v, std::string path) {
  return ObjectReader::over(v, json::UnknownMembers::ignore, std::move(path));
}

// The member is required, and one bad entry fails the whole list rather than being skipped, so a
// caller never gets a list with silent gaps.
std::expected<std::vector<ProjectPreviewLogRecord>, ReadError> read_logs(ObjectReader& r) {
  CALDERMOSS_TRY(array, r.array("logs"));
  std::vector<ProjectPreviewLogRecord> logs;
  logs.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    // The element path carries the index, so an error in the third entry is reported against index
    // 2 and not just against the list.
    CALDERMOSS_TRY(log, read_log_record(array[i], array.element_path(i)));
    logs.push_back(std::move(log));
  }
  return logs;
}

// The `phone` member, read by the phone records' rules; absent and null are no phone part.
std::expected<std::optional<ProjectPhonePreviewRuntime>, ReadError> read_phone_runtime(
    ObjectReader& r) {
  return phone_types::read_optional_runtime(r.optional_value("phone"), r.member_path("phone"));
}

// Specs and running previews both use the member name `phone` but hold different types, so each
// has its own reader in phone_types; swapping the two would read the wrong shape.
std::expected<std::optional<ProjectPhonePreviewSpec>, ReadError> read_phone_spec(ObjectReader& r) {
  return phone_types::read_optional_spec(r.optional_value("phone"), r.member_path("phone"));
}

// Any JSON value; null reads as absent.
std::optional<json::Value> any_value(ObjectReader& r, std::string_view member) {
  const json::Value* v = r.optional_value(member);
  if (v == nullptr || v->is_null())
    return std::nullopt;
  // This copies the value out of the document, so the result may outlive the JSON that the reader
  // points into.
  return *v;
}

}  // namespace

// The caller picks the size limit to suit its source, while depth and member handling are the same
// for each caller.
json::ReadOptions read_options(std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.max_depth = kMaxDepth;
  options.unknown_members = json::UnknownMembers::ignore;
  // Without this, an object that names one member twice would have to be settled by picking one of
  // the values; here the text is refused instead.
  options.duplicate_members = json::DuplicateMembers::reject;
  return options;
}

// The result has three outcomes: an error for a bad value, an empty optional when there is no
// array, and a list otherwise. An empty array gives a present list with no entries, so "nothing
// given" and "given as none" stay apart through to to_json.
std::expected<std::optional<std::vector<std::string>>, ReadError> read_optional_strings(
    ObjectReader& r, std::string_view member) {
  CALDERMOSS_TRY(array, r.optional_array(member));
  if (!array)
    return std::optional<std::vector<std::string>>{};
  CALDERMOSS_TRY(strings, array->strings());
  return std::optional<std::vector<std::string>>{std::move(strings)};
}

// The required form of the reader above: it has no empty-optional outcome, so a missing array is
// an error.
std::expected<std::vector<std::string>, ReadError> read_strings(ObjectReader& r,
                                                                std::string_view member) {
  CALDERMOSS_TRY(array, r.array(member));
  return array.strings();
}

// Used both for the entries of a preview's log list and for the single log on an event line; the
// path passed in tells the two apart in errors.
std::expected<ProjectPreviewLogRecord, ReadError> read_log_record(const json::Value& v,
                                                                  std::string path) {
  CALDERMOSS_TRY(r, object(v, std::move(path)));
  ProjectPreviewLogRecord log;
  CALDERMOSS_TRY_ASSIGN(log.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(log.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(log.preview_id, r.string("previewId"));
  CALDERMOSS_TRY_ASSIGN(log.stream, read_enum<ProjectPreviewLogStream>(r, "stream"));
  // Read as an unsigned 32-bit number, so the values it can hold run from 0 to 4294967295.
  CALDERMOSS_TRY_ASSIGN(log.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(log.message, r.string("message"));
  CALDERMOSS_TRY_ASSIGN(log.created_at, r.string("createdAt"));
  return log;
}

// Fills a local record and returns it only when the last member has been read, so a failure part
// way through never hands out a half-filled record.
std::expected<ProjectPreviewRecord, ReadError> read_preview_record(const json::Value& v,
                                                                   std::string path) {
  CALDERMOSS_TRY(r, object(v, std::move(path)));
  ProjectPreviewRecord p;
  // Required members first, in declared order, so the first missing one is the one named.
  CALDERMOSS_TRY_ASSIGN(p.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(p.status, read_enum<ProjectPreviewStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(p.setup_status, read_enum<ProjectPreviewSetupStatus>(r, "setupStatus"));
  CALDERMOSS_TRY_ASSIGN(p.refresh_status,
                        read_enum<ProjectPreviewRefreshStatus>(r, "refreshStatus"));
  CALDERMOSS_TRY_ASSIGN(p.depends_on, read_strings(r, "dependsOn"));
  CALDERMOSS_TRY_ASSIGN(p.logs, read_logs(r));
  // From here on the members are optional. Leaving one out does not fail the read, though a value
  // of the wrong kind still can.
  CALDERMOSS_TRY_ASSIGN(p.runtime_kind, r.optional_string("runtimeKind"));
  CALDERMOSS_TRY_ASSIGN(p.cleanup_pending, r.optional_boolean("cleanupPending"));
  CALDERMOSS_TRY_ASSIGN(p.qa_state, r.optional_string("qaState"));
  CALDERMOSS_TRY_ASSIGN(p.external_url, r.optional_string("externalUrl"));
  CALDERMOSS_TRY_ASSIGN(p.required_key_names, read_optional_strings(r, "requiredKeyNames"));
  CALDERMOSS_TRY_ASSIGN(p.required_service_refs, read_optional_strings(r, "requiredServiceRefs"));
  CALDERMOSS_TRY_ASSIGN(p.preview_id, r.optional_string("previewId"));
  CALDERMOSS_TRY_ASSIGN(p.slug, r.optional_string("slug"));
  CALDERMOSS_TRY_ASSIGN(p.display_name, r.optional_string("displayName"));
  CALDERMOSS_TRY_ASSIGN(p.kind, read_optional_enum<ProjectPreviewKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(p.url, r.optional_string("url"));
  // Ports are read as 16-bit unsigned numbers, which hold 0 to 65535; a wider type here would let
  // through numbers that are not ports.
  CALDERMOSS_TRY_ASSIGN(p.port, r.optional_integer<std::uint16_t>("port"));
  CALDERMOSS_TRY_ASSIGN(p.preferred_port, r.optional_integer<std::uint16_t>("preferredPort"));
  CALDERMOSS_TRY_ASSIGN(p.refresh_failure_reason, r.optional_string("refreshFailureReason"));
  CALDERMOSS_TRY_ASSIGN(p.command_label, r.optional_string("commandLabel"));
  CALDERMOSS_TRY_ASSIGN(p.working_directory, r.optional_string("workingDirectory"));
  CALDERMOSS_TRY_ASSIGN(p.health_check_path, r.optional_string("healthCheckPath"));
  CALDERMOSS_TRY_ASSIGN(p.started_at, r.optional_string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(p.ready_at, r.optional_string("readyAt"));
  CALDERMOSS_TRY_ASSIGN(p.stopped_at, r.optional_string("stoppedAt"));
  // Signed, unlike the ports, because an exit code may be negative on some platforms.
  CALDERMOSS_TRY_ASSIGN(p.exit_code, r.optional_integer<std::int32_t>("exitCode"));
  CALDERMOSS_TRY_ASSIGN(p.failure_reason, r.optional_string("failureReason"));
  CALDERMOSS_TRY_ASSIGN(p.phone, read_phone_runtime(r));
  return p;
}

// Reads the launch part nested in a spec record. Commands, start command and directory are
// required here, although the matching members of the spec input are optional.
std::expected<ProjectPreviewLaunchSpec, ReadError> read_launch_spec(const json::Value& v,
                                                                    std::string path) {
  CALDERMOSS_TRY(r, object(v, std::move(path)));
  ProjectPreviewLaunchSpec s;
  // Kept as raw JSON and not interpreted. any_value has no error result, which is why this line is
  // a plain assignment without the early-return macro.
  s.docker = any_value(r, "docker");
  CALDERMOSS_TRY_ASSIGN(s.setup_commands, read_strings(r, "setupCommands"));
  CALDERMOSS_TRY_ASSIGN(s.start_command, r.string("startCommand"));
  CALDERMOSS_TRY_ASSIGN(s.working_directory, r.string("workingDirectory"));
  CALDERMOSS_TRY_ASSIGN(s.health_check_path, r.optional_string("healthCheckPath"));
  CALDERMOSS_TRY_ASSIGN(s.base_path, r.optional_string("basePath"));
  return s;
}

// Reads a stored spec, in which the ids, slug, kind and both timestamps must be present. Reading
// stops at the first failure, so the order of these lines decides which problem is reported when
// there are several.
std::expected<ProjectPreviewSpecRecord, ReadError> read_spec_record(const json::Value& v,
                                                                    std::string path) {
  CALDERMOSS_TRY(r, object(v, std::move(path)));
  ProjectPreviewSpecRecord s;
  CALDERMOSS_TRY_ASSIGN(s.external_url, r.optional_string("externalUrl"));
  CALDERMOSS_TRY_ASSIGN(s.required_key_names, read_optional_strings(r, "requiredKeyNames"));
  CALDERMOSS_TRY_ASSIGN(s.required_service_refs, read_optional_strings(r, "requiredServiceRefs"));
  CALDERMOSS_TRY_ASSIGN(s.preview_id, r.string("previewId"));
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.slug, r.string("slug"));
  CALDERMOSS_TRY_ASSIGN(s.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(s.kind, read_enum<ProjectPreviewKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(s.port, r.optional_integer<std::uint16_t>("port"));
  // Absent and null both leave launch_spec empty. Any other value has to be a full launch spec,
  // and a fault inside it fails the whole record.
  if (const json::Value* launch = r.optional_value("launchSpec"); launch && !launch->is_null()) {
    CALDERMOSS_TRY(spec, read_launch_spec(*launch, r.member_path("launchSpec")));
    s.launch_spec = std::move(spec);
  }
  CALDERMOSS_TRY_ASSIGN(s.depends_on, read_strings(r, "dependsOn"));
  CALDERMOSS_TRY_ASSIGN(s.phone, read_phone_spec(r));
  CALDERMOSS_TRY_ASSIGN(s.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(s.updated_at, r.string("updatedAt"));
  return s;
}

// Only displayName is required; the other members may be left out and then stay empty in the
// struct. This lets the caller see what was not given instead of receiving made-up defaults.
std::expected<ProjectPreviewSpecInput, ReadError> read_spec_input(const json::Value& v) {
  CALDERMOSS_TRY(r, object(v, {}));
  ProjectPreviewSpecInput s;
  s.docker = any_value(r, "docker");
  CALDERMOSS_TRY_ASSIGN(s.external_url, r.optional_string("externalUrl"));
  CALDERMOSS_TRY_ASSIGN(s.required_key_names, read_optional_strings(r, "requiredKeyNames"));
  CALDERMOSS_TRY_ASSIGN(s.required_service_refs, read_optional_strings(r, "requiredServiceRefs"));
  CALDERMOSS_TRY_ASSIGN(s.preview_id, r.optional_string("previewId"));
  CALDERMOSS_TRY_ASSIGN(s.slug, r.optional_string("slug"));
  CALDERMOSS_TRY_ASSIGN(s.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(s.kind, read_optional_enum<ProjectPreviewKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(s.port, r.optional_integer<std::uint16_t>("port"));
  CALDERMOSS_TRY_ASSIGN(s.start_command, r.optional_string("startCommand"));
  CALDERMOSS_TRY_ASSIGN(s.working_directory, r.optional_string("workingDirectory"));
  CALDERMOSS_TRY_ASSIGN(s.setup_commands, read_optional_strings(r, "setupCommands"));
  CALDERMOSS_TRY_ASSIGN(s.health_check_path, r.optional_string("healthCheckPath"));
  CALDERMOSS_TRY_ASSIGN(s.base_path, r.optional_string("basePath"));
  CALDERMOSS_TRY_ASSIGN(s.depends_on, read_optional_strings(r, "dependsOn"));
  return s;
}

// Command arguments report failure as plain text, so only the message of the ReadError is passed
// on.
std::expected<ProjectPreviewSpecInput, std::string> ProjectPreviewSpecInput::from_json_arg(
    const json::Value& v) {
  auto read = read_spec_input(v);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

// The counts are taken as sent. total is not compared with the seven state counts, so total 3 with
// ready 2 and failed 0 is read without complaint.
std::expected<ProjectPreviewStackSummary, ReadError> read_summary(const json::Value& v,
                                                                  std::string path) {
  CALDERMOSS_TRY(r, object(v, std::move(path)));
  ProjectPreviewStackSummary s;
  CALDERMOSS_TRY_ASSIGN(s.total, r.integer<std::uint32_t>("total"));
  CALDERMOSS_TRY_ASSIGN(s.idle, r.integer<std::uint32_t>("idle"));
  CALDERMOSS_TRY_ASSIGN(s.installing, r.integer<std::uint32_t>("installing"));
  CALDERMOSS_TRY_ASSIGN(s.starting, r.integer<std::uint32_t>("starting"));
  CALDERMOSS_TRY_ASSIGN(s.ready, r.integer<std::uint32_t>("ready"));
  CALDERMOSS_TRY_ASSIGN(s.stopping, r.integer<std::uint32_t>("stopping"));
  CALDERMOSS_TRY_ASSIGN(s.stopped, r.integer<std::uint32_t>("stopped"));
  CALDERMOSS_TRY_ASSIGN(s.failed, r.integer<std::uint32_t>("failed"));
  return s;
}

// With no members at all this still succeeds and leaves the three fields empty, so callers must
// handle each of them being unset.
std::expected<StartProjectPreviewStackInput, ReadError> read_stack_input(const json::Value& v) {
  CALDERMOSS_TRY(r, object(v, {}));
  StartProjectPreviewStackInput in;
  CALDERMOSS_TRY_ASSIGN(in.preview_ids, read_optional_strings(r, "previewIds"));
  CALDERMOSS_TRY_ASSIGN(in.force_setup, r.optional_boolean("forceSetup"));
  CALDERMOSS_TRY(connections, r.optional_object("phoneConnections"));
  if (connections) {
    std::map<std::string, PhoneConnection> map;
    // The member names are data here, not a fixed set: each name is an id and becomes the map key.
    // An empty object gives a present but empty map, distinct from a missing member, which leaves
    // the field unset.
    for (const auto& [id, value] : connections->raw().items()) {
      CALDERMOSS_TRY(connection, phone_types::read_connection(value, connections->member_path(id)));
      map.emplace(id, connection);
    }
    in.phone_connections = std::move(map);
  }
  return in;
}

// Same reduction of the error to its message as for the spec input.
std::expected<StartProjectPreviewStackInput, std::string>
StartProjectPreviewStackInput::from_json_arg(const json::Value& v) {
  auto read = read_stack_input(v);
  if (!read)
    return std::unexpected(read.error().message);
  return std::move(*read);
}

// The flag is required, so a reply without it is an error and cannot be mistaken for "not
// deleted".
std::expected<ProjectPreviewSpecDeleteResult, ReadError> read_delete_result(const json::Value& v) {
  CALDERMOSS_TRY(r, object(v, {}));
  CALDERMOSS_TRY(deleted, r.boolean("deleted"));
  return ProjectPreviewSpecDeleteResult{deleted};
}

// Malformed JSON, another kind of line and a bad member all give the same empty result, so a
// caller can offer any line to this function but cannot learn why one was turned down.
std::optional<ProjectPreviewEvent> parse_sidecar_project_preview_line(std::string_view line) {
  auto value = json::parse(line, read_options(kMaxLineBytes));
  if (!value)
    return std::nullopt;
  // The lambda is called on the spot. It gives the early-return macros a function of their own to
  // leave, one that returns ReadError, since the outer function has no error to return.
  auto read = [&]() -> std::expected<ProjectPreviewEvent, ReadError> {
    CALDERMOSS_TRY(r, object(*value, {}));
    CALDERMOSS_TRY(type, r.string("type"));
    // Checked before the other members, so lines of another type stop here. The error text is not
    // seen by callers, because the result is turned into an empty optional below.
    if (type != kPreviewLineType)
      return std::unexpected(ReadError::invalid("type", "another line type"));
    ProjectPreviewEvent e;
    // The line uses `type` for the kind of line and `eventType` for the event itself; the struct's
    // type field holds the latter.
    CALDERMOSS_TRY_ASSIGN(e.type, read_enum<ProjectPreviewEventType>(r, "eventType"));
    CALDERMOSS_TRY_ASSIGN(e.project_id, r.string("projectId"));
    CALDERMOSS_TRY_ASSIGN(e.preview_id, r.optional_string("previewId"));
    // An event may carry a record, a log, both or neither; null counts as not given. When one is
    // given it must be valid, or the whole line is dropped.
    if (const json::Value* record = r.optional_value("record"); record && !record->is_null()) {
      CALDERMOSS_TRY(p, read_preview_record(*record, "record"));
      e.record = std::move(p);
    }
    if (const json::Value* log = r.optional_value("log"); log && !log->is_null()) {
      CALDERMOSS_TRY(l, read_log_record(*log, "log"));
      e.log = std::move(l);
    }
    CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
    return e;
  }();
  if (!read)
    return std::nullopt;
  return std::move(*read);
}

// Overload that the record and event writers below rely on for their nested logs.
json::Value to_json(const ProjectPreviewLogRecord& log) {
  json::Value out = json::Value::object();
  out["id"] = log.id;
  out["projectId"] = log.project_id;
  out["previewId"] = log.preview_id;
  out["stream"] = name(log.stream);
  out["sequence"] = log.sequence;
  out["message"] = log.message;
  out["createdAt"] = log.created_at;
  return out;
}

// Uses two rules for empty optionals. The first three members are left out when unset, and the
// other optional ones are written as null: a record with no qaState and no slug has no qaState
// member but has "slug": null.
json::Value to_json(const ProjectPreviewRecord& p) {
  json::Value out = json::Value::object();
  if (p.runtime_kind)
    out["runtimeKind"] = *p.runtime_kind;
  if (p.cleanup_pending)
    out["cleanupPending"] = *p.cleanup_pending;
  if (p.qa_state)
    out["qaState"] = *p.qa_state;
  out["externalUrl"] = nullable(p.external_url);
  out["requiredKeyNames"] = nullable(p.required_key_names);
  out["requiredServiceRefs"] = nullable(p.required_service_refs);
  out["previewId"] = nullable(p.preview_id);
  out["projectId"] = p.project_id;
  out["slug"] = nullable(p.slug);
  out["displayName"] = nullable(p.display_name);
  out["kind"] = nullable(p.kind);
  out["status"] = name(p.status);
  out["setupStatus"] = name(p.setup_status);
  out["url"] = nullable(p.url);
  out["port"] = nullable(p.port);
  out["preferredPort"] = nullable(p.preferred_port);
  out["refreshStatus"] = name(p.refresh_status);
  out["refreshFailureReason"] = nullable(p.refresh_failure_reason);
  out["commandLabel"] = nullable(p.command_label);
  out["workingDirectory"] = nullable(p.working_directory);
  out["healthCheckPath"] = nullable(p.health_check_path);
  out["startedAt"] = nullable(p.started_at);
  out["readyAt"] = nullable(p.ready_at);
  out["stoppedAt"] = nullable(p.stopped_at);
  out["exitCode"] = nullable(p.exit_code);
  out["failureReason"] = nullable(p.failure_reason);
  // The optional is passed whole, so phone_types decides how an empty one is written.
  out["phone"] = phone_types::to_json(p.phone);
  out["dependsOn"] = p.depends_on;
  // Created as an array up front, because a default json::Value is null and a preview without logs
  // would then be written as null instead of [].
  json::Value logs = json::Value::array();
  for (const auto& log : p.logs)
    logs.push_back(to_json(log));
  out["logs"] = std::move(logs);
  return out;
}

// docker is left out when unset, while the two optional paths are written as null.
json::Value to_json(const ProjectPreviewLaunchSpec& s) {
  json::Value out = json::Value::object();
  if (s.docker)
    out["docker"] = *s.docker;
  out["setupCommands"] = s.setup_commands;
  out["startCommand"] = s.start_command;
  out["workingDirectory"] = s.working_directory;
  out["healthCheckPath"] = nullable(s.health_check_path);
  out["basePath"] = nullable(s.base_path);
  return out;
}

// Each member is written on each call, so a reader of the output can tell an unset value by null
// and need not test for the member.
json::Value to_json(const ProjectPreviewSpecRecord& s) {
  json::Value out = json::Value::object();
  out["externalUrl"] = nullable(s.external_url);
  out["requiredKeyNames"] = nullable(s.required_key_names);
  out["requiredServiceRefs"] = nullable(s.required_service_refs);
  out["previewId"] = s.preview_id;
  out["projectId"] = s.project_id;
  out["slug"] = s.slug;
  out["displayName"] = s.display_name;
  out["kind"] = name(s.kind);
  out["port"] = nullable(s.port);
  // The nested overload may only be called on a present launch spec, hence the test before the
  // dereference.
  out["launchSpec"] = s.launch_spec ? to_json(*s.launch_spec) : json::Value(nullptr);
  out["dependsOn"] = s.depends_on;
  out["phone"] = phone_types::to_json(s.phone);
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  return out;
}

// docker alone is left out when unset. The optional lists go through nullable, so dependsOn is
// null when it was not given and [] when it was given as empty.
json::Value to_json(const ProjectPreviewSpecInput& s) {
  json::Value out = json::Value::object();
  if (s.docker)
    out["docker"] = *s.docker;
  out["externalUrl"] = nullable(s.external_url);
  out["requiredKeyNames"] = nullable(s.required_key_names);
  out["requiredServiceRefs"] = nullable(s.required_service_refs);
  out["previewId"] = nullable(s.preview_id);
  out["slug"] = nullable(s.slug);
  out["displayName"] = s.display_name;
  out["kind"] = nullable(s.kind);
  out["port"] = nullable(s.port);
  out["startCommand"] = nullable(s.start_command);
  out["workingDirectory"] = nullable(s.working_directory);
  out["setupCommands"] = nullable(s.setup_commands);
  out["healthCheckPath"] = nullable(s.health_check_path);
  out["basePath"] = nullable(s.base_path);
  out["dependsOn"] = nullable(s.depends_on);
  return out;
}

// Writes the stored numbers as they are; total is not worked out from the others.
json::Value to_json(const ProjectPreviewStackSummary& s) {
  json::Value out = json::Value::object();
  out["total"] = s.total;
  out["idle"] = s.idle;
  out["installing"] = s.installing;
  out["starting"] = s.starting;
  out["ready"] = s.ready;
  out["stopping"] = s.stopping;
  out["stopped"] = s.stopped;
  out["failed"] = s.failed;
  return out;
}

json::Value to_json(const ProjectPreviewSpecDeleteResult& result) {
  json::Value out = json::Value::object();
  out["deleted"] = result.deleted;
  return out;
}

// The event kind is written under `type`, whereas the sidecar line carries it under `eventType`.
// The output is therefore not in the form that parse_sidecar_project_preview_line reads.
json::Value to_json(const ProjectPreviewEvent& e) {
  json::Value out = json::Value::object();
  out["type"] = name(e.type);
  out["projectId"] = e.project_id;
  out["previewId"] = nullable(e.preview_id);
  out["record"] = e.record ? to_json(*e.record) : json::Value(nullptr);
  out["log"] = e.log ? to_json(*e.log) : json::Value(nullptr);
  out["createdAt"] = e.created_at;
  return out;
}

}  // namespace caldermoss::project_previews::types
