/*
 * Reads the agent service's answers about its file tools, writes them back as JSON, and runs a
 * smoke check of the metadata tool. Each answer goes through read_top into a typed record, and the
 * to_json overloads turn the record into the value returned to the caller, so members the records
 * don't know are not passed on. The smoke check makes a project, then a file in it, then sends one
 * submission twice, and each step uses ids from the earlier ones. No state is kept here between
 * calls.
 */
#include "file_processor/file_tools/file_tools.hpp"

#include <nlohmann/json.hpp>

#include "file_processor/records/records.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::file_processor::file_tools {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

// An unset string becomes null rather than a missing member, so the written objects have the same
// members whatever was set.
Value nullable(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

Value strings(const std::vector<std::string>& values) {
  Value out = Value::array();
  for (const auto& v : values)
    out.push_back(v);
  return out;
}

// Every member is required, and the first one that fails to read ends the manifest with its error.
// As read_file_tool_status reads its list through this function, it is the place to change when a
// tool gains a member.
Read<FileToolManifest> read_manifest(ObjectReader& r) {
  FileToolManifest m;
  CALDERMOSS_TRY_ASSIGN(m.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(m.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(m.description, r.string("description"));
  CALDERMOSS_TRY_ASSIGN(m.surfaces, project_tasks::record_forms::strings_member(r, "surfaces"));
  CALDERMOSS_TRY_ASSIGN(m.permission_level, r.string("permissionLevel"));
  CALDERMOSS_TRY_ASSIGN(m.audit_policy, r.string("auditPolicy"));
  CALDERMOSS_TRY_ASSIGN(m.input_schema_version, r.string("inputSchemaVersion"));
  return m;
}

Read<FileToolMcpBridgeStatus> read_bridge(ObjectReader& r) {
  FileToolMcpBridgeStatus b;
  CALDERMOSS_TRY_ASSIGN(b.enabled, r.boolean("enabled"));
  CALDERMOSS_TRY_ASSIGN(b.transport, r.string("transport"));
  CALDERMOSS_TRY_ASSIGN(b.tool_count, r.integer<std::uint32_t>("toolCount"));
  CALDERMOSS_TRY_ASSIGN(b.preflight_status, r.string("preflightStatus"));
  CALDERMOSS_TRY_ASSIGN(b.last_checked_at, r.optional_string("lastCheckedAt"));
  CALDERMOSS_TRY_ASSIGN(b.last_error, r.optional_string("lastError"));
  return b;
}

Read<FileToolValidationError> read_validation_error(ObjectReader& r) {
  FileToolValidationError e;
  CALDERMOSS_TRY_ASSIGN(e.field_name, r.string("fieldName"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.string("message"));
  return e;
}

// Serves both accepted and duplicate answers: the ids, duplicateOf and acceptedAt are optional,
// while status, toolName, summary and validationErrors must be there. Nothing here ties the status
// to which ids are set, so callers must test an optional before using it.
Read<FileMetadataSubmissionResult> read_submission(ObjectReader& r) {
  FileMetadataSubmissionResult s;
  CALDERMOSS_TRY_ASSIGN(s.status, records::enum_member<FileMetadataSubmissionStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(s.tool_name, r.string("toolName"));
  CALDERMOSS_TRY_ASSIGN(s.invocation_id, r.optional_string("invocationId"));
  CALDERMOSS_TRY_ASSIGN(s.submission_id, r.optional_string("submissionId"));
  CALDERMOSS_TRY_ASSIGN(s.duplicate_of, r.optional_string("duplicateOf"));
  CALDERMOSS_TRY_ASSIGN(s.run_id, r.optional_string("runId"));
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.resource_id, r.optional_string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(s.file_id, r.optional_string("fileId"));
  {
    // The summary is read by the same function that run records use, so a change to read_summary
    // changes this answer too. The braces keep the nested reader's name inside this step.
    CALDERMOSS_TRY(summary, r.object("summary"));
    CALDERMOSS_TRY_ASSIGN(s.summary, records::read_summary(summary));
  }
  CALDERMOSS_TRY_ASSIGN(s.validation_errors, records::record_list<FileToolValidationError>(
                                                 r, "validationErrors", read_validation_error));
  CALDERMOSS_TRY_ASSIGN(s.accepted_at, r.optional_string("acceptedAt"));
  return s;
}

// Wraps a whole answer in an object reader and gives it to `read`. Unknown members are ignored, so
// the agent service can add members without breaking these reads. T has to be named by the caller,
// since it can't be deduced from `read`.
template <class T, class F>
Read<T> read_top(const Value& value, F read) {
  CALDERMOSS_TRY(reader, ObjectReader::over(value, json::UnknownMembers::ignore));
  return read(reader);
}

Value to_json(const FileToolManifest& m) {
  Value out = Value::object();
  out["name"] = m.name;
  out["title"] = m.title;
  out["description"] = m.description;
  out["surfaces"] = strings(m.surfaces);
  out["permissionLevel"] = m.permission_level;
  out["auditPolicy"] = m.audit_policy;
  out["inputSchemaVersion"] = m.input_schema_version;
  return out;
}

Value to_json(const FileToolMcpBridgeStatus& b) {
  Value out = Value::object();
  out["enabled"] = b.enabled;
  out["transport"] = b.transport;
  out["toolCount"] = b.tool_count;
  out["preflightStatus"] = b.preflight_status;
  out["lastCheckedAt"] = nullable(b.last_checked_at);
  out["lastError"] = nullable(b.last_error);
  return out;
}

// Dynamic objects keep their members in name order: each body is written so.
Value project_body() {
  Value body = Value::object();
  body["name"] = "Story 2.4 file tool diagnostic project";
  return body;
}

// The file belongs to the project made just before, so project_id must come from that answer.
// Contents are sent inline as plain text.
Value file_body(const std::string& project_id) {
  Value body = Value::object();
  body["contents"] = "Caldermoss file metadata tool smoke check.\n";
  body["fileName"] = "story-2.4-file-tool-smoke.txt";
  body["mimeType"] = "text/plain";
  body["projectId"] = project_id;
  return body;
}

// Builds the one body that is sent twice. The four ids tie the metadata to the run, project,
// resource and file of this check.
Value submission_body(const std::string& run_id, const std::string& project_id,
                      const std::string& resource_id, const std::string& file_id) {
  Value metadata = Value::object();
  metadata["description"] =
      "This diagnostic text file verifies the local submit_file_metadata tool, persistence "
      "path, duplicate protection, and sanitized renderer-facing diagnostics for Story 2.4.";
  metadata["shortDescription"] = "Story 2.4 file metadata tool smoke check";
  metadata["tags"] = Value::array({"diagnostic", "metadata", "story-2.4"});
  metadata["category"] = "documentation";
  metadata["confidence"] = 0.98;
  metadata["keyEntities"] = Value::array({"Caldermoss", "Story 2.4"});
  metadata["language"] = "en";
  metadata["processingNotes"] = "Created by the local diagnostics smoke check.";
  Value body = Value::object();
  body["runId"] = run_id;
  body["projectId"] = project_id;
  body["resourceId"] = resource_id;
  body["fileId"] = file_id;
  body["metadata"] = std::move(metadata);
  // The members above were put in by meaning and not by name (runId comes before projectId), so
  // the body is sorted here, unlike the two bodies above that are already written in name order.
  return json::record::sorted(body);
}

// Holds the one member of the project answer that the later steps need.
struct DiagnosticProject {
  std::string project_id;
};
// Both ids come from one answer, and the submission needs both.
struct DiagnosticFile {
  std::string resource_id;
  std::string file_id;
};

}  // namespace

// Stands in for an answer when none could be read. It has the same shape as a real status, so the
// page needs no separate error form; the reason travels in last_error. Members not set here keep
// their defaults.
FileToolStatus FileToolStatus::unavailable(std::string reason) {
  FileToolStatus s;
  s.status = FileToolStatusKind::unavailable;
  s.mcp_bridge.transport = "stdio";
  s.mcp_bridge.preflight_status = "not_checked";
  s.last_error = std::move(reason);
  return s;
}

// Fails as a whole if any tool or the bridge fails to read; no partial status is returned. The
// count is read as its own member and is not compared with the length of the tool list.
std::expected<FileToolStatus, ReadError> read_file_tool_status(const Value& value) {
  return read_top<FileToolStatus>(value, [](ObjectReader& r) -> Read<FileToolStatus> {
    FileToolStatus s;
    CALDERMOSS_TRY_ASSIGN(s.status, records::enum_member<FileToolStatusKind>(r, "status"));
    CALDERMOSS_TRY_ASSIGN(s.tool_count, r.integer<std::uint32_t>("toolCount"));
    CALDERMOSS_TRY_ASSIGN(s.tools,
                          records::record_list<FileToolManifest>(r, "tools", read_manifest));
    {
      CALDERMOSS_TRY(bridge, r.object("mcpBridge"));
      CALDERMOSS_TRY_ASSIGN(s.mcp_bridge, read_bridge(bridge));
    }
    CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
    return s;
  });
}

std::expected<FileMetadataSubmissionResult, ReadError> read_submission_result(const Value& value) {
  return read_top<FileMetadataSubmissionResult>(value, read_submission);
}

// Each tool and the bridge go through their own overloads above. The toolCount written is the
// stored field, not the size of the array, so a caller that builds a status by hand must set both.
Value to_json(const FileToolStatus& s) {
  Value out = Value::object();
  out["status"] = named_enum::to_string(s.status);
  out["toolCount"] = s.tool_count;
  Value tools = Value::array();
  for (const auto& t : s.tools)
    tools.push_back(to_json(t));
  out["tools"] = std::move(tools);
  out["mcpBridge"] = to_json(s.mcp_bridge);
  out["lastError"] = nullable(s.last_error);
  return out;
}

// Mirrors read_submission member for member; a member added to one has to be added to the other or
// it is lost on the way to the page.
Value to_json(const FileMetadataSubmissionResult& s) {
  Value out = Value::object();
  out["status"] = named_enum::to_string(s.status);
  out["toolName"] = s.tool_name;
  out["invocationId"] = nullable(s.invocation_id);
  out["submissionId"] = nullable(s.submission_id);
  out["duplicateOf"] = nullable(s.duplicate_of);
  out["runId"] = nullable(s.run_id);
  out["projectId"] = nullable(s.project_id);
  out["resourceId"] = nullable(s.resource_id);
  out["fileId"] = nullable(s.file_id);
  out["summary"] = records::to_json(s.summary);
  Value errors = Value::array();
  for (const auto& e : s.validation_errors) {
    Value entry = Value::object();
    entry["fieldName"] = e.field_name;
    entry["message"] = e.message;
    errors.push_back(std::move(entry));
  }
  out["validationErrors"] = std::move(errors);
  out["acceptedAt"] = nullable(s.accepted_at);
  return out;
}

// The two flags are written as true without looking at the submissions. That holds because
// run_file_metadata_tool_smoke_check builds this result only after it has seen accepted and then
// duplicate; any other code that builds one must make the same test first.
Value to_json(const FileMetadataToolSmokeCheckResult& r) {
  Value out = Value::object();
  out["toolName"] = kToolName;
  out["projectId"] = r.project_id;
  out["resourceId"] = r.resource_id;
  out["fileId"] = r.file_id;
  out["runId"] = r.run_id;
  out["accepted"] = true;
  out["duplicateProtected"] = true;
  out["firstSubmission"] = to_json(r.first_submission);
  out["duplicateSubmission"] = to_json(r.duplicate_submission);
  return out;
}

// Names a run by the clock in whole milliseconds since the epoch: 1.2345 seconds after it gives
// "diagnostic-file-tool-run-1234". A clock set before the epoch would give a negative count, which
// is replaced by 0 so that no minus sign gets into the id.
std::string run_identifier(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return "diagnostic-file-tool-run-" + std::to_string(ms > 0 ? ms : 0);
}

// Has no error result: a failed request or an unreadable answer also comes back as a status
// object, of kind unavailable.
Value get_file_tool_status(const sidecar::SidecarSupervisor& supervisor) {
  auto status = sidecar::supervisor_http::get_sidecar_json<FileToolStatus>(
      supervisor, "/tools/status", read_file_tool_status);
  return to_json(status ? *status : FileToolStatus::unavailable(std::move(status.error())));
}

// Returns the full record of the check, or an error text. An error can come from any of the four
// requests or from the comparison of the two statuses at the end.
std::expected<Value, std::string> run_file_metadata_tool_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  namespace http = sidecar::supervisor_http;
  // Each step waits for the one before; the first failure ends the check, and whatever the
  // agent service made so far stays.
  CALDERMOSS_TRY(
      project, http::post_sidecar_json<DiagnosticProject>(
                   supervisor, "/storage/diagnostics/project", project_body(), [](const Value& v) {
                     return read_top<DiagnosticProject>(
                         v, [](ObjectReader& r) -> Read<DiagnosticProject> {
                           CALDERMOSS_TRY(id, r.string("projectId"));
                           return DiagnosticProject{std::move(id)};
                         });
                   }));
  CALDERMOSS_TRY(file, http::post_sidecar_json<DiagnosticFile>(
                           supervisor, "/storage/diagnostics/project-file",
                           file_body(project.project_id), [](const Value& v) {
                             return read_top<DiagnosticFile>(
                                 v, [](ObjectReader& r) -> Read<DiagnosticFile> {
                                   DiagnosticFile f;
                                   CALDERMOSS_TRY_ASSIGN(f.resource_id, r.string("resourceId"));
                                   CALDERMOSS_TRY_ASSIGN(f.file_id, r.string("fileId"));
                                   return f;
                                 });
                           }));
  // Made once and kept for both submissions. A new id for the second one would change its body,
  // and the check would no longer be sending the same thing twice.
  const std::string run_id = run_identifier(std::chrono::system_clock::now());
  const Value submission =
      submission_body(run_id, project.project_id, file.resource_id, file.file_id);
  // The first submission must be answered before the second is sent, as the second is meant to
  // meet a stored one.
  CALDERMOSS_TRY(
      first, http::post_sidecar_json<FileMetadataSubmissionResult>(
                 supervisor, "/tools/submit-file-metadata", submission, read_submission_result));
  CALDERMOSS_TRY(
      second, http::post_sidecar_json<FileMetadataSubmissionResult>(
                  supervisor, "/tools/submit-file-metadata", submission, read_submission_result));
  // Both requests may succeed and the check still fail. Accepted then accepted means the repeat
  // was not caught; duplicate on the first means the submission was not new. Only accepted
  // followed by duplicate passes.
  if (first.status != FileMetadataSubmissionStatus::accepted ||
      second.status != FileMetadataSubmissionStatus::duplicate) {
    return std::unexpected(std::string(kSmokeCheckFailedText));
  }
  return to_json(FileMetadataToolSmokeCheckResult{project.project_id, file.resource_id,
                                                  file.file_id, run_id, std::move(first),
                                                  std::move(second)});
}

}  // namespace caldermoss::file_processor::file_tools
