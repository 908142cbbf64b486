/*
 * Carries the file processor commands to the sidecar over its loopback connection and returns the
 * answers as JSON. Each command makes one exchange, reads the body into a typed record and writes
 * that record again, so unknown members are dropped on the way. Launching, fetching and cancelling
 * a run return an error text on failure. The status and smoke check commands instead fold a
 * failure into a normal result marked unavailable, with the text in lastError.
 */
#include "file_processor/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::file_processor::commands {
namespace {

namespace loopback = sidecar::loopback_client;
using json::ObjectReader;
using json::Value;
using records::Read;

Value nullable(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// One exchange, made once: the connection, the request, the status check, the whole body.
std::expected<std::string, std::string> exchange(const sidecar::SidecarSupervisor& supervisor,
                                                 loopback::Method method, const std::string& path,
                                                 const Value* body) {
  // The supervisor gives a pair; only the connection is used here, not the generation beside it.
  CALDERMOSS_TRY(connection, supervisor.connection_with_generation());
  CALDERMOSS_TRY(request, loopback::loopback_request(connection.first, method, path));
  // A null pointer means a request without a body, which is what the get and delete commands pass.
  if (body)
    request.json_body(*body);
  // The transport's own error is dropped for one fixed text, so callers cannot tell why the
  // request failed to go through.
  auto reply = request.send();
  if (!reply)
    return std::unexpected(loopback::request_transport_error());
  // The status is checked before the completeness of the body, so a refusal by the sidecar is
  // reported as such even if its body was cut short.
  CALDERMOSS_TRY(checked, loopback::ensure_success_response(std::move(*reply)));
  // A successful status is not enough: a body that did not arrive whole is refused here, before
  // the parser sees it.
  if (!checked.body_complete)
    return std::unexpected(loopback::invalid_response_error());
  return std::move(checked.body);
}

// The body read as one record by `read`; anything unreadable is the one reply text.
template <class T, class F>
std::expected<T, std::string> read_body(const std::string& body, F read) {
  auto value = records::parse_document(body);
  if (!value)
    return std::unexpected(loopback::invalid_response_error());
  // Unknown members are ignored at this level, so a reply with additional members still reads.
  auto reader = ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!reader)
    return std::unexpected(loopback::invalid_response_error());
  auto record = read(*reader);
  if (!record)
    return std::unexpected(loopback::invalid_response_error());
  return std::move(*record);
}

// Shared by launch, fetch and cancel, which differ only in method, path and body. All three need a
// readable run record in the reply, so a success status with any other body is still an error.
std::expected<Value, std::string> run_record(const sidecar::SidecarSupervisor& supervisor,
                                             loopback::Method method, const std::string& path,
                                             const Value* body) {
  CALDERMOSS_TRY(text, exchange(supervisor, method, path, body));
  CALDERMOSS_TRY(record, read_body<FileProcessorRunRecord>(text, records::read_run_record));
  return records::to_json(record);
}

// The run id stays one path segment whatever it holds.
std::string run_path(std::string_view run_id) {
  // Without the encoding, an id holding a slash would address a deeper path than the run.
  return "/file-processor/runs/" + loopback::encode_component(run_id);
}

}  // namespace

// Sets only the kind and the reason. The counts, families and providers keep the values a new
// status starts with.
FileProcessorStatus FileProcessorStatus::unavailable(std::string reason) {
  FileProcessorStatus s;
  s.status = FileProcessorStatusKind::unavailable;
  s.last_error = std::move(reason);
  return s;
}

Read<FileProcessorProviderStatus> read_provider_status(ObjectReader& r) {
  FileProcessorProviderStatus p;
  CALDERMOSS_TRY_ASSIGN(p.provider, records::enum_member<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(p.ready, r.boolean("ready"));
  CALDERMOSS_TRY_ASSIGN(p.last_error, r.optional_string("lastError"));
  return p;
}

// Both the kind and each provider row must be readable, or the whole status fails;
// get_file_processor_status then reports it as unavailable instead of showing a part of it.
Read<FileProcessorStatus> read_status(ObjectReader& r) {
  FileProcessorStatus s;
  CALDERMOSS_TRY_ASSIGN(s.status, records::enum_member<FileProcessorStatusKind>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(s.supported_file_families,
                        project_tasks::record_forms::strings_member(r, "supportedFileFamilies"));
  CALDERMOSS_TRY_ASSIGN(s.active_run_count, r.integer<std::uint32_t>("activeRunCount"));
  // No value means the sidecar named no limit, which to_json writes as null and not as 0.
  CALDERMOSS_TRY_ASSIGN(s.max_concurrent_runs,
                        r.optional_integer<std::uint32_t>("maxConcurrentRuns"));
  CALDERMOSS_TRY_ASSIGN(s.providers, records::record_list<FileProcessorProviderStatus>(
                                         r, "providers", read_provider_status));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

// The status is kept as plain text here, while read_status accepts only the names of its
// enumeration. A status word not known to this code therefore passes through a smoke check
// unchanged.
Read<FileProcessorSmokeCheckResult> read_smoke_check(ObjectReader& r) {
  FileProcessorSmokeCheckResult c;
  CALDERMOSS_TRY_ASSIGN(c.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(c.provider, records::enum_member<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY(run, r.optional_object("run"));
  // A smoke check may come without a run. If there is one it must be readable, or the whole result
  // fails.
  if (run) {
    CALDERMOSS_TRY_ASSIGN(c.run, records::read_run_record(*run));
  }
  CALDERMOSS_TRY_ASSIGN(c.last_error, r.optional_string("lastError"));
  return c;
}

Value to_json(const FileProcessorProviderStatus& p) {
  Value out = Value::object();
  out["provider"] = named_enum::to_string(p.provider);
  out["ready"] = p.ready;
  out["lastError"] = nullable(p.last_error);
  return out;
}

Value to_json(const FileProcessorStatus& s) {
  Value out = Value::object();
  out["status"] = named_enum::to_string(s.status);
  // Created as an array so that an empty list gives [] and not null; the provider list below does
  // the same.
  Value families = Value::array();
  for (const auto& f : s.supported_file_families)
    families.push_back(f);
  out["supportedFileFamilies"] = std::move(families);
  out["activeRunCount"] = s.active_run_count;
  // Tests whether a limit is present, not its value, so a limit of 0 is written as 0.
  out["maxConcurrentRuns"] = s.max_concurrent_runs ? Value(*s.max_concurrent_runs) : Value(nullptr);
  Value providers = Value::array();
  for (const auto& p : s.providers)
    providers.push_back(to_json(p));
  out["providers"] = std::move(providers);
  out["lastError"] = nullable(s.last_error);
  return out;
}

Value to_json(const FileProcessorSmokeCheckResult& c) {
  Value out = Value::object();
  out["status"] = c.status;
  out["provider"] = named_enum::to_string(c.provider);
  out["run"] = c.run ? records::to_json(*c.run) : Value(nullptr);
  out["lastError"] = nullable(c.last_error);
  return out;
}

// Has no error side: every failure comes back as a status the page can show.
Value get_file_processor_status(const sidecar::SidecarSupervisor& supervisor) {
  // The lambda gives the early returns a place to go. They need a function that returns
  // std::expected, and the command itself returns a plain Value.
  auto status = [&]() -> std::expected<FileProcessorStatus, std::string> {
    CALDERMOSS_TRY(text,
                   exchange(supervisor, loopback::Method::get, "/file-processor/status", nullptr));
    return read_body<FileProcessorStatus>(text, read_status);
  }();
  return to_json(status ? *status : FileProcessorStatus::unavailable(std::move(status.error())));
}

// The ids are sent as given, with no check on this side. The body is passed by pointer, so it has
// to live until run_record returns, which it does as a local.
std::expected<Value, std::string> launch_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, ExternalAgentProviderId provider,
    std::string project_id, std::string resource_id, std::string file_id) {
  Value body = Value::object();
  body["provider"] = named_enum::to_string(provider);
  body["projectId"] = std::move(project_id);
  body["resourceId"] = std::move(resource_id);
  body["fileId"] = std::move(file_id);
  return run_record(supervisor, loopback::Method::post, "/file-processor/runs", &body);
}

std::expected<Value, std::string> get_file_processor_run_record(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id) {
  return run_record(supervisor, loopback::Method::get, run_path(run_id), nullptr);
}

// Uses the same path as fetching the run; only the method makes it a cancel. The record returned
// is the one in the sidecar's reply to that request, not one fetched afterwards.
std::expected<Value, std::string> cancel_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id) {
  return run_record(supervisor, loopback::Method::delete_, run_path(run_id), nullptr);
}

// Like the status command, this gives a result even when the exchange or the reading fails. The
// lambda again serves the early returns.
Value run_file_processor_smoke_check(const sidecar::SidecarSupervisor& supervisor,
                                     ExternalAgentProviderId provider) {
  Value body = Value::object();
  body["provider"] = named_enum::to_string(provider);
  auto result = [&]() -> std::expected<FileProcessorSmokeCheckResult, std::string> {
    CALDERMOSS_TRY(
        text, exchange(supervisor, loopback::Method::post, "/file-processor/smoke-check", &body));
    return read_body<FileProcessorSmokeCheckResult>(text, read_smoke_check);
  }();
  if (result)
    return to_json(*result);
  // The values are given by position, in the order status, provider, run and last error, so
  // reordering the fields of the struct affects this line. The provider is the one asked for,
  // since no reply was read that could name it, and the missing run is written as null.
  return to_json(FileProcessorSmokeCheckResult{"unavailable", provider, std::nullopt,
                                               std::move(result.error())});
}

}  // namespace caldermoss::file_processor::commands
