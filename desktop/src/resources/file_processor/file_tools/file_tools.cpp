/*
 * Reads the state of the file-metadata tool from the agent service and runs a check that submits
 * the same metadata twice. Field tables describe the JSON forms, and the public readers and
 * writers are thin wrappers round them. The smoke check makes a project, then a file in it, then
 * sends one submission two times, with ids from earlier answers feeding the later requests. It is
 * reported as passed only if the service accepts the first and calls the second a duplicate.
 */
#include "resources/file_processor/file_tools/file_tools.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "resources/file_processor/records/records.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::file_processor::file_tools {
namespace {

using json::ReadError;
using json::Value;
template <class T>
using Read = std::expected<T, ReadError>;

namespace record = json::record;
using record::Text;
using U32 = record::Int<std::uint32_t>;
using Summary = record::Calls<records::read_summary>;

constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using M = FileToolManifest;
// Permission level, audit policy and surfaces are kept as plain text, so words unknown to this
// program pass through unchanged.
constexpr auto kManifest = record::fields<M>(
    kForm, record::required<Text>("name", &M::name), record::required<Text>("title", &M::title),
    record::required<Text>("description", &M::description),
    record::required<record::Texts>("surfaces", &M::surfaces),
    record::required<Text>("permissionLevel", &M::permission_level),
    record::required<Text>("auditPolicy", &M::audit_policy),
    record::required<Text>("inputSchemaVersion", &M::input_schema_version));

using B = FileToolMcpBridgeStatus;
constexpr auto kBridge =
    record::fields<B>(kForm, record::required<record::Bool>("enabled", &B::enabled),
                      record::required<Text>("transport", &B::transport),
                      record::required<U32>("toolCount", &B::tool_count),
                      record::required<Text>("preflightStatus", &B::preflight_status),
                      record::or_null<Text>("lastCheckedAt", &B::last_checked_at),
                      record::or_null<Text>("lastError", &B::last_error));

using S = FileToolStatus;
// `toolCount` is the service's own figure, read beside `tools` rather than counted from it. The
// manifest and bridge tables are template arguments here and must stay above.
constexpr auto kStatus = record::fields<S>(
    kForm, record::required<record::Enum<FileToolStatusKind>>("status", &S::status),
    record::required<U32>("toolCount", &S::tool_count),
    record::required<record::List<record::Of<kManifest>>>("tools", &S::tools),
    record::required<record::Of<kBridge>>("mcpBridge", &S::mcp_bridge),
    record::or_null<Text>("lastError", &S::last_error));

using V = FileToolValidationError;
constexpr auto kValidationError =
    record::fields<V>(kForm, record::required<Text>("fieldName", &V::field_name),
                      record::required<Text>("message", &V::message));

using R = FileMetadataSubmissionResult;
// One table covers accepted, duplicate and rejected answers. What may be missing from some of
// them, such as the ids and `acceptedAt`, is optional, while `summary` and `validationErrors` are
// required whatever the status.
constexpr auto kSubmission = record::fields<R>(
    kForm, record::required<record::Enum<FileMetadataSubmissionStatus>>("status", &R::status),
    record::required<Text>("toolName", &R::tool_name),
    record::or_null<Text>("invocationId", &R::invocation_id),
    record::or_null<Text>("submissionId", &R::submission_id),
    record::or_null<Text>("duplicateOf", &R::duplicate_of),
    record::or_null<Text>("runId", &R::run_id), record::or_null<Text>("projectId", &R::project_id),
    record::or_null<Text>("resourceId", &R::resource_id),
    record::or_null<Text>("fileId", &R::file_id), record::required<Summary>("summary", &R::summary),
    record::required<record::List<record::Of<kValidationError>>>("validationErrors",
                                                                 &R::validation_errors),
    record::or_null<Text>("acceptedAt", &R::accepted_at));

// Dynamic objects keep their members in name order: each body is written so.
Value project_body() {
  Value body = Value::object();
  body["name"] = "Story 2.4 file tool diagnostic project";
  return body;
}

// The project id comes from the answer to the first request, so the file belongs to the project
// just made. The members are added in name order by hand, which is why no sort follows.
Value file_body(const std::string& project_id) {
  Value body = Value::object();
  body["contents"] = "Caldermoss file metadata tool smoke check.\n";
  body["fileName"] = "story-2.4-file-tool-smoke.txt";
  body["mimeType"] = "text/plain";
  body["projectId"] = project_id;
  return body;
}

// Builds the one body that is sent twice. Its four ids must be those of the project, file and run
// of this check; the metadata is fixed text.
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
  // The members above were added in reading order, `runId` before `fileId` for example, so they
  // are put in name order here, those of the nested metadata included.
  return json::record::sorted(body);
}

// Keeps just the id that the later requests need; other members of the answer are ignored.
struct DiagnosticProject {
  std::string project_id;
};
struct DiagnosticFile {
  std::string resource_id;
  std::string file_id;
};

constexpr auto kDiagnosticProject = record::fields<DiagnosticProject>(
    kForm, record::required<Text>("projectId", &DiagnosticProject::project_id));
constexpr auto kDiagnosticFile = record::fields<DiagnosticFile>(
    kForm, record::required<Text>("resourceId", &DiagnosticFile::resource_id),
    record::required<Text>("fileId", &DiagnosticFile::file_id));

// Turns a table into a function of the value alone, the shape the HTTP helpers take as their
// reader. Its return type is deduced, so it must be defined before its first use.
template <const auto& Description>
auto read_top(const Value& value) {
  return record::read(Description, value);
}

}  // namespace

FileToolStatus FileToolStatus::unavailable(std::string reason) {
  FileToolStatus s;
  s.status = FileToolStatusKind::unavailable;
  // The transport and preflight status are required texts that would otherwise be written as empty
  // strings. The bridge's other members keep their defaults: not enabled, no tools, no time of
  // checking.
  s.mcp_bridge.transport = "stdio";
  s.mcp_bridge.preflight_status = "not_checked";
  s.last_error = std::move(reason);
  return s;
}

std::expected<FileToolStatus, ReadError> read_file_tool_status(const Value& value) {
  return read_top<kStatus>(value);
}

std::expected<FileMetadataSubmissionResult, ReadError> read_submission_result(const Value& value) {
  return read_top<kSubmission>(value);
}

Value to_json(const FileToolStatus& status) {
  return record::write(kStatus, status);
}

Value to_json(const FileMetadataSubmissionResult& result) {
  return record::write(kSubmission, result);
}

// `accepted` and `duplicateProtected` are written as true without looking at the submissions. That
// holds because the smoke check builds this result only after testing both statuses; any other
// caller must do the same first.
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

std::string run_identifier(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Fractions of a millisecond are cut off: 1700000000123.9 ms after the epoch gives
  // "diagnostic-file-tool-run-1700000000123". A clock set before the epoch gives a negative count,
  // which becomes 0 so that no second minus sign enters the id.
  return "diagnostic-file-tool-run-" + std::to_string(ms > 0 ? ms : 0);
}

Value get_file_tool_status(const sidecar::SidecarSupervisor& supervisor) {
  auto status = sidecar::supervisor_http::get_sidecar_json<FileToolStatus>(
      supervisor, "/tools/status", read_file_tool_status);
  // The answer is written again from the typed record, so the caller gets the same set of members
  // whether the service replied or not.
  return to_json(status ? *status : FileToolStatus::unavailable(std::move(status.error())));
}

std::expected<Value, std::string> run_file_metadata_tool_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  namespace http = sidecar::supervisor_http;
  // Each step waits for the one before; the first failure ends the check, and whatever the
  // agent service made so far stays.
  CALDERMOSS_TRY(project, http::post_sidecar_json<DiagnosticProject>(
                              supervisor, "/storage/diagnostics/project", project_body(),
                              read_top<kDiagnosticProject>));
  CALDERMOSS_TRY(file, http::post_sidecar_json<DiagnosticFile>(
                           supervisor, "/storage/diagnostics/project-file",
                           file_body(project.project_id), read_top<kDiagnosticFile>));
  // Taken once and kept: both submissions and the final result have to carry the same id, and
  // reading the clock again could give another.
  const std::string run_id = run_identifier(std::chrono::system_clock::now());
  // Built once and constant, so the two requests below carry identical content. A body built
  // afresh with a new run id would be a different submission and would prove nothing about
  // duplicates.
  const Value submission =
      submission_body(run_id, project.project_id, file.resource_id, file.file_id);
  CALDERMOSS_TRY(
      first, http::post_sidecar_json<FileMetadataSubmissionResult>(
                 supervisor, "/tools/submit-file-metadata", submission, read_submission_result));
  // Sent only after the first answer has been read, so the order of the two is certain and the
  // second is the one expected to be a duplicate.
  CALDERMOSS_TRY(
      second, http::post_sidecar_json<FileMetadataSubmissionResult>(
                  supervisor, "/tools/submit-file-metadata", submission, read_submission_result));
  // A rejected submission is still a readable answer and gets past the steps above, so the
  // statuses are tested here. Accepted then duplicate passes; accepted twice fails, and so does a
  // first answer of duplicate.
  if (first.status != FileMetadataSubmissionStatus::accepted ||
      second.status != FileMetadataSubmissionStatus::duplicate) {
    return std::unexpected(std::string(kSmokeCheckFailedText));
  }
  // The values fill the members in the order they are declared. The first four are all strings, so
  // swapping two of them would still compile and report the wrong ids.
  return to_json(FileMetadataToolSmokeCheckResult{project.project_id, file.resource_id,
                                                  file.file_id, run_id, std::move(first),
                                                  std::move(second)});
}

}  // namespace caldermoss::file_processor::file_tools
