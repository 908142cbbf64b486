#pragma once

// The one client through which native import work talks to the import service. Every request is
// a single JSON POST bound to one launch of the agent service, bounded by a deadline, and its reply
// envelope is checked before anyone sees it. Whatever goes wrong reaches the caller as one of three
// fixed texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "async_runtime/clock.hpp"
#include "imports/types/import_result.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::source_worker_http {

inline constexpr std::string_view kNoResponse = "The import service did not respond.";
inline constexpr std::string_view kUnreachable = "The import service could not be reached.";
inline constexpr std::string_view kUnconfirmed = "Import information could not be confirmed.";

inline constexpr std::string_view kWorkflowGet = "/project-imports/workflow/get";
inline constexpr std::string_view kWorkflowAction = "/project-imports/workflow/action";
inline constexpr std::string_view kCopyClaim = "/project-imports/workflow/copy-claim";
inline constexpr std::string_view kCopyGit = "/project-imports/workflow/copy-git";
inline constexpr std::string_view kCopyComplete = "/project-imports/workflow/copy-complete";
inline constexpr std::string_view kCopySettlement = "/project-imports/workflow/copy-settlement";
inline constexpr std::string_view kSourceBegin = "/project-imports/workflow/source-begin";
inline constexpr std::string_view kSourceComplete = "/project-imports/workflow/source-complete";
inline constexpr std::string_view kSourceSettle = "/project-imports/workflow/source-settle";

// The copy-complete reply: whether the import service took the copy.
struct Accepted {
  bool accepted = false;
  bool valid() const { return true; }
};
// The copy-git reply of a copy's history: only a confirmed stop is a success.
struct GitReply {
  bool shutdown_confirmed = false;
  bool valid() const { return shutdown_confirmed; }
};
// The settlement reply: the caller looks at the flag itself.
struct Settlement {
  bool shutdown_confirmed = false;
  bool valid() const { return true; }
};

std::chrono::seconds post_deadline(std::string_view path);
std::chrono::seconds action_deadline(std::string_view action);

class NativeImportHttp {
 public:
  NativeImportHttp(std::shared_ptr<sidecar::SidecarSupervisor> supervisor, std::uint64_t generation,
                   const async_runtime::Clock& clock = async_runtime::steady_clock())
      : supervisor_(std::move(supervisor)), generation_(generation), clock_(&clock) {}

  // The reply read by the form F.
  template <types::Form F, class T = typename F::type>
  std::expected<types::ImportResult<T>, std::string> post(std::string_view path,
                                                          const json::Value& body) const {
    return post_within<F>(path, body, post_deadline(path));
  }

  // A workflow action. After a failure of "finish", "review_suggestions" or "stop_exploration"
  // the workflow is read again, and a reply that already shows the action's effect (`observes`)
  // stands in for the lost one.
  template <types::Form F, class Reply = typename F::type>
  std::expected<types::ImportResult<Reply>, std::string> workflow_action(
      const json::Value& action, std::string_view action_name, std::string_view import_ref,
      const std::type_identity_t<std::function<bool(const Reply&)>>& observes) const;

  std::uint64_t generation() const { return generation_; }
  const std::shared_ptr<sidecar::SidecarSupervisor>& supervisor() const { return supervisor_; }
  // The agent service still runs the launch this client is bound to.
  bool generation_current() const;

 private:
  // One exchange: the reply body, or the failure text.
  std::expected<std::string, std::string> exchange(std::string_view path, const json::Value& body,
                                                   std::chrono::nanoseconds deadline) const;

  template <types::Form F, class T = typename F::type>
  std::expected<types::ImportResult<T>, std::string> post_within(
      std::string_view path, const json::Value& body, std::chrono::nanoseconds deadline) const {
    return decoded<F>(exchange(path, body, deadline));
  }

  // The workflow read after a failed action, as its reply body or the failure text.
  std::expected<std::string, std::string> read_workflow(std::string_view import_ref) const;

  template <types::Form F, class T = typename F::type>
  static std::expected<types::ImportResult<T>, std::string> decoded(
      std::expected<std::string, std::string> body_text) {
    if (!body_text)
      return std::unexpected(std::move(body_text.error()));
    auto envelope = types::decode_import_result<F>(*body_text);
    if (!envelope)
      return std::unexpected(std::string(kUnreachable));
    if (!envelope->valid())
      return std::unexpected(std::string(kUnconfirmed));
    return std::move(*envelope);
  }

  std::shared_ptr<sidecar::SidecarSupervisor> supervisor_;
  std::uint64_t generation_ = 0;
  const async_runtime::Clock* clock_;
};

// Builds {"importRef": ...}, the body of a workflow read.
json::Value workflow_get_body(std::string_view import_ref);
bool recovers_after_failure(std::string_view action_name);

template <types::Form F, class Reply>
std::expected<types::ImportResult<Reply>, std::string> NativeImportHttp::workflow_action(
    const json::Value& action, std::string_view action_name, std::string_view import_ref,
    const std::type_identity_t<std::function<bool(const Reply&)>>& observes) const {
  auto sent = post_within<F>(kWorkflowAction, action, action_deadline(action_name));
  if (sent)
    return sent;
  if (!generation_current() || !recovers_after_failure(action_name))
    return sent;
  auto reread = decoded<F>(read_workflow(import_ref));
  if (reread && reread->is_success() && generation_current() && observes(*reread->result()))
    return reread;
  return sent;
}

}  // namespace caldermoss::imports::source_worker_http

namespace caldermoss::imports::source_worker_http {

CALDERMOSS_IMPORT_FORM(AcceptedForm, Accepted);
CALDERMOSS_IMPORT_FORM(GitReplyForm, GitReply);
CALDERMOSS_IMPORT_FORM(SettlementForm, Settlement);

}  // namespace caldermoss::imports::source_worker_http
