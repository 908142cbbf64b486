/*
 * Sends one JSON POST to the import service and turns its outcome into either the reply body or a
 * fixed failure text. The deadline comes from the path for plain posts and from the action name
 * for workflow actions, and the header's templates pass it to `exchange`, then decode the body
 * through the forms defined at the end. The supervisor and generation held by the client bind each
 * request to one launch, and `workflow_action` checks that launch again around its recovery read.
 */
#include "imports/source/worker_http/source_worker_http.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::imports::source_worker_http {

namespace http = sidecar::supervisor_http;

// `workflow_action` bypasses this table: the action path would get 5 seconds here, whatever the
// action.
std::chrono::seconds post_deadline(std::string_view path) {
  return path == kCopyGit ? std::chrono::seconds(910) : std::chrono::seconds(5);
}

// An unlisted name falls through to 5 seconds, so a new slow action needs its own entry.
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

// The recovery read has its own deadline, so a failed "finish" can take up to 90 seconds and then
// 5 more for the read.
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

// False without a supervisor too. `workflow_action` asks before the reread and again after it, so
// a restart in between cannot let another launch's state stand in for the lost reply.
bool NativeImportHttp::generation_current() const {
  return supervisor_ && supervisor_->generation() == generation_;
}

std::expected<std::string, std::string> NativeImportHttp::exchange(
    std::string_view path, const json::Value& body, std::chrono::nanoseconds deadline) const {
  if (!supervisor_)
    return std::unexpected(std::string(kUnreachable));
  http::Limit limit;
  limit.deadline = async_runtime::Deadline::after(
      *clock_, std::chrono::duration_cast<async_runtime::Duration>(deadline));
  auto reply = http::exchange(*supervisor_, http::Method::post, path, &body, limit, generation_);
  if (!reply) {
    // An elapsed deadline is the one failure told apart; every other one here reads as
    // unreachable.
    if (std::holds_alternative<http::Elapsed>(reply.error()))
      return std::unexpected(std::string(kNoResponse));
    return std::unexpected(std::string(kUnreachable));
  }
  // A body cut short is refused before the status check, so partial JSON never reaches the
  // decoder.
  if (!reply->body_complete)
    return std::unexpected(std::string(kUnreachable));
  auto ok = sidecar::loopback_client::ensure_success_response(std::move(*reply));
  if (!ok)
    return std::unexpected(std::string(kUnreachable));
  return std::move(ok->body);
}

namespace {

namespace record = json::record;

// Read as the strict reader words its faults, below the reply's own place.
constexpr record::Options kReply{.array_form = false, .located = true};

constexpr auto kAccepted = record::fields<Accepted>(
    kReply, record::required<record::Bool>("accepted", &Accepted::accepted));
// Reading accepts a false flag; it is `GitReply::valid()` that turns it down afterwards, whereas
// `Settlement` passes the same value on to its caller.
constexpr auto kGitReply = record::fields<GitReply>(
    kReply, record::required<record::Bool>("shutdownConfirmed", &GitReply::shutdown_confirmed));
constexpr auto kSettlement = record::fields<Settlement>(
    kReply, record::required<record::Bool>("shutdownConfirmed", &Settlement::shutdown_confirmed));

}  // namespace

std::expected<Accepted, json::ReadError> AcceptedForm::read(const json::Value& v,
                                                            std::string_view path) {
  return record::Of<kAccepted>::read(v, path);
}
void AcceptedForm::write(const Accepted& r, json::Value& out) {
  record::write(kAccepted, r, out);
}

std::expected<GitReply, json::ReadError> GitReplyForm::read(const json::Value& v,
                                                            std::string_view path) {
  return record::Of<kGitReply>::read(v, path);
}
void GitReplyForm::write(const GitReply& r, json::Value& out) {
  record::write(kGitReply, r, out);
}

std::expected<Settlement, json::ReadError> SettlementForm::read(const json::Value& v,
                                                                std::string_view path) {
  return record::Of<kSettlement>::read(v, path);
}
void SettlementForm::write(const Settlement& r, json::Value& out) {
  record::write(kSettlement, r, out);
}

}  // namespace caldermoss::imports::source_worker_http
