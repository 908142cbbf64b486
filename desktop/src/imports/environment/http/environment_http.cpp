/*
 * Sends the environment step's requests to the agent service and turns replies into checked
 * envelopes. create() pins a launch and a native generation; send() does the transport for every
 * post and compares the launch before and after it, and decode() checks the envelope. view() and
 * context() add the question of whether the answer belongs to what was asked. A refusal by the
 * service is a value here, not an error, so callers test both the reply and is_success().
 */
#include "imports/environment/http/environment_http.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "async_runtime/clock.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::imports::environment_http {
namespace {

// Copies the text into an owned string, in a form that converts to each of the expected types used
// here.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Passes a transport text on unchanged. A body that cannot be decoded and an envelope that fails
// valid() share one text.
template <class F, class T = typename F::type>
Reply<T> decode(std::expected<std::string, std::string> received) {
  if (!received)
    return std::unexpected(std::move(received.error()));
  auto envelope = types::decode_import_result<F>(*received, received->size() + 1);
  if (!envelope || !envelope->valid())
    return fail(kInformationUnconfirmed);
  return std::move(*envelope);
}

}  // namespace

std::expected<EnvironmentHttp, std::string> EnvironmentHttp::create(
    const sidecar::SidecarSupervisor& supervisor,
    const source_registry::SourceSelections& selections, std::chrono::milliseconds timeout) {
  // Read before the native generation on purpose: if a relaunch falls between the two reads, the
  // older launch is pinned and send() refuses, instead of pairing a new launch with old
  // selections.
  const std::uint64_t generation = supervisor.generation();
  auto native = selections.current_generation();
  // An empty generation counts as none, so context() never compares against an empty string.
  if (!native || native->empty())
    return fail(kEnvironmentUnconfirmed);
  return EnvironmentHttp(supervisor, generation, std::move(*native), timeout);
}

std::expected<std::string, std::string> EnvironmentHttp::send(std::string_view route,
                                                              const json::Value& body) const {
  // Refuses before anything is sent when the launch has already been replaced.
  if (supervisor_->generation() != generation_)
    return fail(kEnvironmentUnconfirmed);
  sidecar::supervisor_http::Limit limit;
  // The deadline starts afresh with each request. At the default 5000 ms, a command that makes two
  // requests may wait up to ten seconds in all.
  limit.deadline = async_runtime::Deadline::after(
      async_runtime::steady_clock(), std::chrono::duration_cast<async_runtime::Duration>(timeout_));
  const std::string path = "/project-imports/" + std::string(route);
  auto reply = sidecar::supervisor_http::exchange(
      *supervisor_, sidecar::supervisor_http::Method::post, path, &body, limit, generation_);
  // Only a passed deadline is told apart; the other transport failures join the unusable replies
  // below.
  if (!reply && std::holds_alternative<sidecar::supervisor_http::Elapsed>(reply.error()))
    return fail(kNoResponse);
  // A 204 passes and a 304 does not. Even with a 200, a cut-off or oversized body is refused
  // before it can be decoded as if it were whole.
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body_complete ||
      reply->body_too_large)
    return fail(kUnreachable);
  // Whatever a replaced launch answered is not about the state this command began from.
  if (supervisor_->generation() != generation_)
    return fail(kUnreachable);
  return std::move(reply->body);
}

Reply<EnvironmentView> EnvironmentHttp::post_view(std::string_view route,
                                                  const json::Value& body) const {
  // Checks the envelope only, not whose view it is; callers that know the import add checked_view.
  return decode<environment_view::EnvironmentViewForm>(send(route, body));
}

Reply<NativeEnvironmentContext> EnvironmentHttp::post_context(std::string_view route,
                                                              const json::Value& body) const {
  return decode<environment_private::NativeEnvironmentContextForm>(send(route, body));
}

Reply<EnvironmentView> EnvironmentHttp::view(std::string_view import_ref) const {
  json::Value body = json::Value::object();
  body["importRef"] = std::string(import_ref);
  return checked_view(post_view("environment", body), import_ref);
}

Reply<NativeEnvironmentContext> EnvironmentHttp::context(const json::Value& body) const {
  auto reply = post_context("environment-native-authority", body);
  if (!reply || !reply->is_success())
    return reply;
  const NativeEnvironmentContext& context = *reply->result();
  // Tested before the two cases part, so it holds for plain and replayed contexts alike.
  if (context.unissued_operation_id)
    return fail(kEnvironmentUnconfirmed);
  // Without a replay the authority has to be of the generation pinned at create(), so one issued
  // under another generation is refused.
  if (!context.replay_view) {
    if (context.authority.native_generation != native_generation_)
      return fail(kEnvironmentUnconfirmed);
    return reply;
  }
  // A replay is not held to the generation; it is matched with the request body instead. A body of
  // kind "resume" whose input names import "a" accepts a replayed view of "a" and refuses one of
  // "b".
  const auto kind = body.find("kind");
  const auto input = body.find("input");
  // Each end() test stands before the access it guards, and input must be an object before it is
  // searched below.
  if (kind == body.end() || !kind->is_string() || kind->get<std::string>() != "resume" ||
      input == body.end() || !input->is_object())
    return fail(kEnvironmentUnconfirmed);
  const auto ref = input->find("importRef");
  if (ref == input->end() || !ref->is_string() ||
      ref->get<std::string>() != context.replay_view->import_ref)
    return fail(kEnvironmentUnconfirmed);
  return reply;
}

Reply<EnvironmentView> checked_view(Reply<EnvironmentView> reply, std::string_view import_ref) {
  if (!reply || !reply->is_success())
    return reply;
  // A refusal names no view to compare, which is why it has already returned above.
  if (reply->result()->import_ref != import_ref)
    return fail(kEnvironmentUnconfirmed);
  return reply;
}

// Writes either "result" or "error", never both. When result() is null the error is dereferenced,
// so an envelope must hold one of the two.
json::Value envelope_value(const ImportResult<EnvironmentView>& envelope) {
  json::Value out = json::Value::object();
  out["ok"] = envelope.ok;
  if (const auto* result = envelope.result())
    environment_view::EnvironmentViewForm::write(*result, out["result"]);
  else
    types::SafeErrorForm::write(*envelope.error(), out["error"]);
  return out;
}

}  // namespace caldermoss::imports::environment_http
