/*
 * Turns each command into one HTTP exchange with the agent service over loopback and the reply
 * into JSON for the caller. `exchange` yields the body text, `read_body` makes a typed record of
 * it, and the record is written back through the same field table that read it, so members the
 * table does not name go no further. The run commands hand a failure on as an error text, while
 * the status and the smoke check fold it into a record. Nothing is kept between calls.
 */
#include "resources/file_processor/commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::file_processor::commands {
namespace {

namespace loopback = sidecar::loopback_client;
using json::Value;
using records::Read;

// One exchange, made once: the connection, the request, the status check, the whole body.
std::expected<std::string, std::string> exchange(const sidecar::SidecarSupervisor& supervisor,
                                                 loopback::Method method, const std::string& path,
                                                 const Value* body) {
  // A failure here or in building the request returns before anything is sent.
  CALDERMOSS_TRY(connection, supervisor.connection_with_generation());
  CALDERMOSS_TRY(request, loopback::loopback_request(connection.first, method, path));
  // A null `body` sends no JSON at all, which is what the get and delete commands ask for.
  if (body)
    request.json_body(*body);
  auto reply = request.send();
  if (!reply)
    return std::unexpected(loopback::request_transport_error());
  // The status is judged before completeness, so a refusal keeps its own error text even if its
  // body was cut short. A successful reply that is incomplete is then turned away before anyone
  // tries to parse it.
  CALDERMOSS_TRY(checked, loopback::ensure_success_response(std::move(*reply)));
  if (!checked.body_complete)
    return std::unexpected(loopback::invalid_response_error());
  return std::move(checked.body);
}

// The body read as one record by `read`; anything unreadable is the one reply text.
template <class T, class F>
std::expected<T, std::string> read_body(const std::string& body, F read) {
  // Both failures below drop their ReadError: the caller learns that the reply was invalid, not
  // which member was at fault.
  auto value = records::parse_document(body);
  if (!value)
    return std::unexpected(loopback::invalid_response_error());
  auto record = read(*value);
  if (!record)
    return std::unexpected(loopback::invalid_response_error());
  return std::move(*record);
}

// Shared by launch, lookup and cancel, which therefore answer with the same record form. The reply
// is read into the typed record rather than passed through as text, so a malformed record becomes
// an error here instead of reaching the caller.
std::expected<Value, std::string> run_record(const sidecar::SidecarSupervisor& supervisor,
                                             loopback::Method method, const std::string& path,
                                             const Value* body) {
  CALDERMOSS_TRY(text, exchange(supervisor, method, path, body));
  CALDERMOSS_TRY(record, read_body<FileProcessorRunRecord>(
                             text, [](const Value& v) { return records::read_run_record(v); }));
  return records::to_json(record);
}

namespace record = json::record;
using record::Text;

// Ignoring unknown members lets the service add to its replies without breaking the reading of
// them.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using P = FileProcessorProviderStatus;
// One table serves both reading and writing, so changing a member name here changes what is
// accepted and what is sent on. The `or_null` members of the tables in this file are held in
// optionals.
constexpr auto kProviderStatus = record::fields<P>(
    kForm, record::required<record::Enum<ExternalAgentProviderId>>("provider", &P::provider),
    record::required<record::Bool>("ready", &P::ready),
    record::or_null<Text>("lastError", &P::last_error));

using S = FileProcessorStatus;
// Uses the provider table as a template argument, so that table has to be declared above this one.
constexpr auto kStatus = record::fields<S>(
    kForm, record::required<record::Enum<FileProcessorStatusKind>>("status", &S::status),
    record::required<record::Texts>("supportedFileFamilies", &S::supported_file_families),
    record::required<record::Int<std::uint32_t>>("activeRunCount", &S::active_run_count),
    record::or_null<record::Int<std::uint32_t>>("maxConcurrentRuns", &S::max_concurrent_runs),
    record::required<record::List<record::Of<kProviderStatus>>>("providers", &S::providers),
    record::or_null<Text>("lastError", &S::last_error));

using C = FileProcessorSmokeCheckResult;
// `status` is plain text here, not an enum, so a word this program does not know still passes
// through. The nested run is read by the same function as the replies to the run commands.
constexpr auto kSmokeCheck = record::fields<C>(
    kForm, record::required<Text>("status", &C::status),
    record::required<record::Enum<ExternalAgentProviderId>>("provider", &C::provider),
    record::or_null<record::Calls<records::read_run_record>>("run", &C::run),
    record::or_null<Text>("lastError", &C::last_error));

// The run id stays one path segment whatever it holds.
std::string run_path(std::string_view run_id) {
  // With the id "a/b" the slash is encoded, so the path still has a single segment after `runs`
  // and cannot name a different resource.
  return "/file-processor/runs/" + loopback::encode_component(run_id);
}

}  // namespace

// Members not set here keep their defaults: no file families, no providers, zero active runs and
// no limit on concurrent ones.
FileProcessorStatus FileProcessorStatus::unavailable(std::string reason) {
  FileProcessorStatus s;
  s.status = FileProcessorStatusKind::unavailable;
  s.last_error = std::move(reason);
  return s;
}

Read<FileProcessorProviderStatus> read_provider_status(const Value& value, std::string_view path) {
  return record::Of<kProviderStatus>::read(value, path);
}

Read<FileProcessorStatus> read_status(const Value& value, std::string_view path) {
  return record::Of<kStatus>::read(value, path);
}

Read<FileProcessorSmokeCheckResult> read_smoke_check(const Value& value, std::string_view path) {
  return record::Of<kSmokeCheck>::read(value, path);
}

Value to_json(const FileProcessorProviderStatus& status) {
  return record::write(kProviderStatus, status);
}

Value to_json(const FileProcessorStatus& status) {
  return record::write(kStatus, status);
}

Value to_json(const FileProcessorSmokeCheckResult& result) {
  return record::write(kSmokeCheck, result);
}

// The lambda gives CALDERMOSS_TRY a function to return from: its early return hands back an error
// that is still to be turned into a record, whereas the command itself returns a plain Value.
Value get_file_processor_status(const sidecar::SidecarSupervisor& supervisor) {
  auto status = [&]() -> std::expected<FileProcessorStatus, std::string> {
    CALDERMOSS_TRY(text,
                   exchange(supervisor, loopback::Method::get, "/file-processor/status", nullptr));
    return read_body<FileProcessorStatus>(text, [](const Value& v) { return read_status(v); });
  }();
  // Just one branch of the conditional runs, so the error is touched only when there is one.
  return to_json(status ? *status : FileProcessorStatus::unavailable(std::move(status.error())));
}

std::expected<Value, std::string> launch_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, ExternalAgentProviderId provider,
    std::string project_id, std::string resource_id, std::string file_id) {
  Value body = Value::object();
  body["provider"] = named_enum::to_string(provider);
  body["projectId"] = std::move(project_id);
  body["resourceId"] = std::move(resource_id);
  body["fileId"] = std::move(file_id);
  // `body` is passed by pointer and lives on this stack frame, which is enough because the
  // exchange is finished when `run_record` returns.
  return run_record(supervisor, loopback::Method::post, "/file-processor/runs", &body);
}

std::expected<Value, std::string> get_file_processor_run_record(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id) {
  return run_record(supervisor, loopback::Method::get, run_path(run_id), nullptr);
}

// Uses the same path as the lookup and differs in the method alone. The reply must carry the run's
// record: a successful status with an empty body is still an error, since empty text is not a JSON
// document.
std::expected<Value, std::string> cancel_file_processor_run(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id) {
  return run_record(supervisor, loopback::Method::delete_, run_path(run_id), nullptr);
}

Value run_file_processor_smoke_check(const sidecar::SidecarSupervisor& supervisor,
                                     ExternalAgentProviderId provider) {
  Value body = Value::object();
  body["provider"] = named_enum::to_string(provider);
  auto result = [&]() -> std::expected<FileProcessorSmokeCheckResult, std::string> {
    CALDERMOSS_TRY(
        text, exchange(supervisor, loopback::Method::post, "/file-processor/smoke-check", &body));
    return read_body<FileProcessorSmokeCheckResult>(
        text, [](const Value& v) { return read_smoke_check(v); });
  }();
  // On success the provider in the answer is the one the service reported, not the argument.
  if (result)
    return to_json(*result);
  // With no usable reply, the provider asked for is put in the record so the caller can still tell
  // which check failed; there is no run, and `lastError` holds the exchange's or the reader's
  // text.
  return to_json(FileProcessorSmokeCheckResult{"unavailable", provider, std::nullopt,
                                               std::move(result.error())});
}

}  // namespace caldermoss::file_processor::commands
