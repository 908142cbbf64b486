/*
 * Reads requests for a task run's project environment, from single sidecar lines or from a pending
 * queue, and builds the JSON bodies that answer them. Both ways in share read_members, which
 * leaves the type to its caller. Two of the bodies are ordinary JSON values; the one that carries
 * secret values is written straight into a SecretBuffer.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/secret_text.hpp"
#include "project_tasks/task_run_environment/task_run_environment.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"

namespace caldermoss::project_tasks::task_run_environment {

namespace {

using Request = TaskRunProjectEnvironmentRequestedEvent;

// 1 MiB, or 1048576 bytes.
constexpr std::size_t kMaxLineBytes = 1u << 20;

std::expected<Request, json::ReadError> read_members(json::ObjectReader& r, std::string type) {
  Request request;
  request.type = std::move(type);
  CALDERMOSS_TRY_ASSIGN(request.request_id, r.string("requestId"));
  CALDERMOSS_TRY_ASSIGN(request.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(request.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(request.attempt_count, r.integer<std::uint32_t>("attemptCount"));
  CALDERMOSS_TRY_ASSIGN(request.secret_revision, r.i64("secretRevision"));
  return request;
}

}  // namespace

std::optional<Request> parse_task_run_project_environment_requested(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto r = json::ObjectReader::over(*value, json::UnknownMembers::ignore);
  if (!r)
    return std::nullopt;
  auto type = r->string("type");
  // Checked before the other members are read, so a line of another type is dropped early.
  if (!type || *type != kLineType)
    return std::nullopt;
  auto request = read_members(*r, std::move(*type));
  if (!request)
    return std::nullopt;
  using sidecar::live_event_delivery::not_blank;
  // Ids have to hold more than blanks, and the revision may be 0 but not -1.
  if (!not_blank(request->request_id) || !not_blank(request->run_id) ||
      !not_blank(request->project_id) || request->secret_revision < 0) {
    return std::nullopt;
  }
  return std::move(*request);
}

std::expected<std::vector<Request>, json::ReadError> read_pending_queue(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(requests, r.optional_array("requests"));
  std::vector<Request> out;
  // Without a requests array the queue counts as empty and is not an error.
  if (!requests)
    return out;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    CALDERMOSS_TRY(entry, requests->object(i));
    // The type is filled in from kLineType and not read from the entry. An entry that fails ends
    // the read, and the requests gathered so far are dropped.
    CALDERMOSS_TRY(request, read_members(entry, std::string(kLineType)));
    out.push_back(std::move(request));
  }
  return out;
}

json::Value preflight_body(const Request& request) {
  json::Value body = json::Value::object();
  body["projectId"] = request.project_id;
  body["requestId"] = request.request_id;
  body["runId"] = request.run_id;
  body["secretRevision"] = request.secret_revision;
  return body;
}

json::Value failed_report(const Request& request) {
  json::Value body = json::Value::object();
  body["requestId"] = request.request_id;
  body["runId"] = request.run_id;
  body["projectId"] = request.project_id;
  return body;
}

// The text is assembled by hand so that the values are not copied into a json::Value here. The
// revision written is the argument, not request.secret_revision.
secret::SecretBuffer materialized_report(const Request& request,
                                         const project_secrets::service::SecretValues& values,
                                         std::int64_t revision) {
  secret::SecretBuffer out;
  out.append("{\"requestId\":");
  json::append_string(out, request.request_id);
  out.append(",\"runId\":");
  json::append_string(out, request.run_id);
  out.append(",\"projectId\":");
  json::append_string(out, request.project_id);
  out.append(",\"projectEnv\":");
  json::append_string_object(out, values);
  // In the format string {} takes the revision and }} gives the closing brace, so revision 7 ends
  // the text with "secretRevision":7}.
  out.append(fmt::format(",\"secretRevision\":{}}}", revision));
  return out;
}

}  // namespace caldermoss::project_tasks::task_run_environment
