/*
 * Loads a thread, sends a turn to one of three engines, or cancels the running turn, each through
 * one request to the agent service. The send commands gather their arguments into a submission and
 * meet in `send_turn`, differing only in the last path segment and in whether a review may come
 * along. Loading goes through `thread_path`, which turns the choice of history into a query. Each
 * command hands back the thread detail or an error text.
 */
#include "agents/planning_chat/pm_chat/turns/turns.hpp"

#include <nlohmann/json.hpp>

#include "agents/planning_chat/pm_chat/commands.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::planning_chat::pm_chat_turns {

namespace {

using sidecar::loopback_client::encode_component;
using sidecar::loopback_client::Method;

// Ends without a slash or query, so callers can append either "/cancel" or "?beforeSequence=40".
std::string thread_base(std::string_view thread_id) {
  return std::string(pm_chat::kThreadsPath) + "/" + encode_component(thread_id);
}

// Missing attachments become an empty list here, while the other absent values stay absent for
// `to_json` to treat one by one.
PmChatTurnSubmission submission(std::string body,
                                std::optional<std::vector<std::string>> attachment_ids,
                                std::optional<std::string> submission_id,
                                std::optional<std::uint32_t> after_sequence,
                                std::optional<ProviderTryOnceReview> review) {
  return PmChatTurnSubmission{std::move(body),
                              std::move(attachment_ids).value_or(std::vector<std::string>{}),
                              std::move(submission_id), after_sequence, std::move(review)};
}

}  // namespace

// Builds the path for at most one way of choosing turns, and refuses a combination instead of
// ranking them.
std::expected<std::string, std::string> thread_path(std::string_view thread_id,
                                                    std::optional<std::uint32_t> before_sequence,
                                                    const std::optional<std::string>& from_turn_id,
                                                    bool full_history) {
  // Counts the choices made: a turn id together with full history gives 2 and is refused. A
  // `before_sequence` of 0 counts too, since presence is tested and not the value.
  const int selectors =
      int{from_turn_id.has_value()} + int{before_sequence.has_value()} + int{full_history};
  if (selectors > 1)
    return std::unexpected(std::string(kOneSelectorText));
  std::string path = thread_base(thread_id);
  // Full history is the path with no query at all, which is why the default case below has to send
  // one.
  if (full_history)
    return path;
  if (from_turn_id)
    return path + "?fromTurnId=" + encode_component(*from_turn_id);
  // Reached with a sequence or with no choice made. 40 gives "?beforeSequence=40", and no choice
  // gives "?beforeSequence=0", the same path as an explicit 0.
  return path + "?beforeSequence=" + std::to_string(before_sequence.value_or(0));
}

json::Value to_json(const PmChatTurnSubmission& s) {
  json::Value out = json::Value::object();
  out["body"] = s.body;
  out["attachmentIds"] = s.attachment_ids;
  // Always written, as null when there is no id, unlike the two members below, which are left out
  // when absent.
  out["submissionId"] = pm_chat::optional_text(s.submission_id);
  // Tests presence, so a sequence of 0 is still sent.
  if (s.after_sequence)
    out["afterSequence"] = *s.after_sequence;
  if (s.try_provider_once)
    out["tryProviderOnce"] = pm_chat::to_json(*s.try_provider_once);
  return out;
}

std::expected<PmChatThreadDetail, std::string> send_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string_view thread_id,
    const PmChatTurnSubmission& submission, std::string_view segment) {
  // Kept in a local because the request takes the body by pointer and needs it alive during the
  // call.
  const json::Value body = to_json(submission);
  return pm_chat::request_thread(supervisor, Method::post,
                                 thread_base(thread_id) + "/" + std::string(segment), &body);
}

std::expected<PmChatThreadDetail, std::string> get_pm_chat_thread(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id,
    std::optional<std::uint32_t> before_sequence, std::optional<std::string> from_turn_id,
    std::optional<bool> full_history) {
  // Returns the selector error before any request is made; an absent `full_history` counts as
  // false.
  CALDERMOSS_TRY(
      path, thread_path(thread_id, before_sequence, from_turn_id, full_history.value_or(false)));
  return pm_chat::request_thread(supervisor, Method::get, path, nullptr);
}

template <AgentTurn Agent>
std::expected<PmChatThreadDetail, std::string> send_agent_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string body,
    std::optional<std::vector<std::string>> attachment_ids,
    std::optional<std::string> submission_id, std::optional<std::uint32_t> after_sequence,
    OptionalTryOnceReview try_provider_once) {
  // Anything but codex takes the claude segment, so a further agent needs its own case here.
  return send_turn(supervisor, thread_id,
                   submission(std::move(body), std::move(attachment_ids), std::move(submission_id),
                              after_sequence, std::move(try_provider_once.value)),
                   Agent == AgentTurn::codex ? "codex-turn" : "claude-turn");
}
// The template's body lives in this file while bindings.cpp takes the address of both forms, so
// each agent must be instantiated here or the program will not link.
template std::expected<PmChatThreadDetail, std::string> send_agent_turn<AgentTurn::codex>(
    const sidecar::SidecarSupervisor&, std::string, std::string,
    std::optional<std::vector<std::string>>, std::optional<std::string>,
    std::optional<std::uint32_t>, OptionalTryOnceReview);
template std::expected<PmChatThreadDetail, std::string> send_agent_turn<AgentTurn::claude>(
    const sidecar::SidecarSupervisor&, std::string, std::string,
    std::optional<std::vector<std::string>>, std::optional<std::string>,
    std::optional<std::uint32_t>, OptionalTryOnceReview);

std::expected<PmChatThreadDetail, std::string> send_pm_chat_preview_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string body,
    std::optional<std::vector<std::string>> attachment_ids,
    std::optional<std::string> submission_id, std::optional<std::uint32_t> after_sequence) {
  // The preview takes no review, so `tryProviderOnce` never appears in its body.
  return send_turn(supervisor, thread_id,
                   submission(std::move(body), std::move(attachment_ids), std::move(submission_id),
                              after_sequence, std::nullopt),
                   "preview-turn");
}

std::expected<PmChatThreadDetail, std::string> cancel_pm_chat_turn(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id) {
  // Cancelling carries no data, yet the request is given an empty object and not a null body
  // pointer.
  const json::Value body = json::Value::object();
  return pm_chat::request_thread(supervisor, Method::post, thread_base(thread_id) + "/cancel",
                                 &body);
}

}  // namespace caldermoss::planning_chat::pm_chat_turns
