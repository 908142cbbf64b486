/*
 * Reads requests for a project's secret environment from two sources, a single text line and an
 * already parsed queue reply, and builds the bodies that answer them. Both readers go through the
 * same field table, so a line and a queue entry need the same members. That table does not fill
 * `type`: the line reader moves in the tag it checked, and the queue reader stamps the constant.
 * The preflight and failure bodies are ordinary JSON values, while the body with the secret values
 * is written as text into a secret buffer.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"
#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "tasks/run_environment/task_run_environment.hpp"

namespace caldermoss::tasks::task_run_environment {

namespace {

using Request = TaskRunProjectEnvironmentRequestedEvent;

// 1u << 20 is 1,048,576 bytes. Only the line reader applies it, since the queue reader is handed a
// value that is already parsed.
constexpr std::size_t kMaxLineBytes = 1u << 20;

namespace record = json::record;

// The members beside the line's `type`, which is read first.
constexpr auto kRequest = record::fields<Request>(
    record::Options{.unknown = json::UnknownMembers::ignore,
                    .array_form = false,
                    .tag = "type",
                    .located = true},
    record::required<record::Text>("requestId", &Request::request_id),
    record::required<record::Text>("runId", &Request::run_id),
    record::required<record::Text>("projectId", &Request::project_id),
    record::required<record::Int<std::uint32_t>>("attemptCount", &Request::attempt_count),
    record::required<record::Int<std::int64_t>>("secretRevision", &Request::secret_revision));

// The list is optional so that a reply without `requests` can still be read; read_pending_queue
// then returns an empty list.
struct Queue {
  std::optional<std::vector<Request>> requests;
};
constexpr auto kQueue = record::fields<Queue>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::optional<record::List<record::Of<kRequest>>>("requests", &Queue::requests));

}  // namespace

std::optional<Request> parse_task_run_project_environment_requested(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = kMaxLineBytes;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  // The tag is checked before the other members, so a line of another type is dropped without
  // trying to read it as a request.
  auto type = record::read_tag(*value, "type");
  if (!type || *type != kLineType)
    return std::nullopt;
  auto request = record::read(kRequest, *value);
  if (!request)
    return std::nullopt;
  request->type = std::move(*type);
  using sidecar::live_event_delivery::not_blank;
  // Revision 0 is accepted and -1 is not. The ids are tested after the read because the field
  // table only asks for text, which may be blank.
  if (!not_blank(request->request_id) || !not_blank(request->run_id) ||
      !not_blank(request->project_id) || request->secret_revision < 0) {
    return std::nullopt;
  }
  return std::move(*request);
}

std::expected<std::vector<Request>, json::ReadError> read_pending_queue(const json::Value& value) {
  CALDERMOSS_TRY(queue, record::read(kQueue, value));
  std::vector<Request> out = std::move(queue.requests).value_or(std::vector<Request>{});
  // Without this stamp `type` would stay empty, and a queued request would compare unequal to the
  // same request read from a line, since the event's equality covers every member.
  for (auto& request : out)
    request.type = std::string(kLineType);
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

// Takes the revision as its own argument and does not look at request.secret_revision. The
// literals carry the commas and member names with no quotes around the values, so append_string
// has to supply the quotes itself.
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
  // In the format text `{}` takes the revision and `}}` is one literal brace that closes the
  // object: revision 7 ends the body with `,"secretRevision":7}`.
  out.append(fmt::format(",\"secretRevision\":{}}}", revision));
  return out;
}

}  // namespace caldermoss::tasks::task_run_environment
