/*
 * Posts JSON to the supervisor, reduces each outcome to a raw reply body or one of two fixed error
 * texts, and decodes the small replies that carry a single flag. Requests go through
 * NativeImportHttp::exchange, which is bound to one supervisor generation and does not parse what
 * comes back. The free functions supply the time limits, chosen by path or by action name, which a
 * caller passes to exchange.
 */
#include "project_imports/source_worker_http/source_worker_http.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::project_imports::source_worker_http {

namespace http = sidecar::supervisor_http;

// The Git copy may take 15 minutes and 10 seconds, and other paths get 5 seconds.
std::chrono::seconds post_deadline(std::string_view path) {
  return path == kCopyGit ? std::chrono::seconds(910) : std::chrono::seconds(5);
}

// Names are matched exactly and an unknown one falls through to 5 seconds, so a new action that
// runs longer needs its own branch here.
std::chrono::seconds action_deadline(std::string_view action) {
  using std::chrono::seconds;
  if (action == "retry" || action == "cancel" || action == "reconcile" ||
      action == "stop_exploration" || action == "retry_exploration") {
    return seconds(15);
  }
  if (action == "finish")
    return seconds(90);
  if (action == "review_suggestions")
    return seconds(910);
  if (action == "authorize_publication")
    return seconds(240);
  return seconds(5);
}

// A new action counts as not recovering until its name is added here.
bool recovers_after_failure(std::string_view action_name) {
  return action_name == "finish" || action_name == "review_suggestions" ||
         action_name == "stop_exploration";
}

json::Value workflow_get_body(std::string_view import_ref) {
  json::Value body = json::Value::object();
  body["importRef"] = std::string(import_ref);
  return body;
}

std::expected<std::string, std::string> NativeImportHttp::read_workflow(
    std::string_view import_ref) const {
  return exchange(kWorkflowGet, workflow_get_body(import_ref), post_deadline(kWorkflowGet));
}

// False when there is no supervisor or when it has moved on to another generation. The answer can
// go stale right away, which is why exchange also sends its generation along with the request.
bool NativeImportHttp::generation_current() const {
  return supervisor_ && supervisor_->generation() == generation_;
}

std::expected<std::string, std::string> NativeImportHttp::exchange(
    std::string_view path, const json::Value& body, std::chrono::nanoseconds deadline) const {
  if (!supervisor_)
    return std::unexpected(std::string(kUnreachable));
  http::Limit limit;
  // The duration becomes a fixed point on the clock just before the call, so the time runs from
  // here.
  limit.deadline = async_runtime::Deadline::after(
      *clock_, std::chrono::duration_cast<async_runtime::Duration>(deadline));
  auto reply = http::exchange(*supervisor_, http::Method::post, path, &body, limit, generation_);
  if (!reply) {
    // A deadline that ran out is the one failure with its own text. The others share kUnreachable,
    // so a caller cannot tell an error status from a broken connection.
    if (std::holds_alternative<http::Elapsed>(reply.error()))
      return std::unexpected(std::string(kNoResponse));
    return std::unexpected(std::string(kUnreachable));
  }
  // Tested before the status, so that a reply cut short is not handed on as a whole body.
  if (!reply->body_complete)
    return std::unexpected(std::string(kUnreachable));
  auto ok = sidecar::loopback_client::ensure_success_response(std::move(*reply));
  if (!ok)
    return std::unexpected(std::string(kUnreachable));
  return std::move(ok->body);
}

namespace {
// The object must hold exactly this one boolean: with the name accepted, {"accepted":true} gives
// true, and a further member makes the read fail.
std::expected<bool, json::ReadError> read_single_flag(const json::Value& v, std::string_view path,
                                                      std::string_view name) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  CALDERMOSS_TRY(flag, r.boolean(name));
  CALDERMOSS_CHECK(r.finish());
  return flag;
}
}  // namespace

// A flag of false is a successful read, so the caller has to look at the flag as well as at the
// error.
std::expected<source_worker_http::Accepted, json::ReadError> source_worker_http::AcceptedForm::read(
    const json::Value& v, std::string_view path) {
  CALDERMOSS_TRY(flag, read_single_flag(v, path, "accepted"));
  return source_worker_http::Accepted{flag};
}
void source_worker_http::AcceptedForm::write(const source_worker_http::Accepted& record,
                                             json::Value& out) {
  out = json::Value::object();
  out["accepted"] = record.accepted;
}

std::expected<source_worker_http::GitReply, json::ReadError> source_worker_http::GitReplyForm::read(
    const json::Value& v, std::string_view path) {
  CALDERMOSS_TRY(flag, read_single_flag(v, path, "shutdownConfirmed"));
  return source_worker_http::GitReply{flag};
}
void source_worker_http::GitReplyForm::write(const source_worker_http::GitReply& record,
                                             json::Value& out) {
  out = json::Value::object();
  out["shutdownConfirmed"] = record.shutdown_confirmed;
}

// Has the same JSON form as GitReply, so the body alone does not show which of the two it is and
// the caller must choose the right form.
std::expected<source_worker_http::Settlement, json::ReadError>
source_worker_http::SettlementForm::read(const json::Value& v, std::string_view path) {
  CALDERMOSS_TRY(flag, read_single_flag(v, path, "shutdownConfirmed"));
  return source_worker_http::Settlement{flag};
}
void source_worker_http::SettlementForm::write(const source_worker_http::Settlement& record,
                                               json::Value& out) {
  out = json::Value::object();
  out["shutdownConfirmed"] = record.shutdown_confirmed;
}

}  // namespace caldermoss::project_imports::source_worker_http
