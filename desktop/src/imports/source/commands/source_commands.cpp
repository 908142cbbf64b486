/*
 * Answers three import commands by checking the payload, posting a request to the agent service
 * and returning its answer as JSON. They share one path: decode the input, send on the current
 * connection generation, decode the envelope, check it, and write it anew from the decoded record.
 * Failures come back as fixed texts for input that is not accepted, a service that cannot be
 * reached and an answer that cannot be confirmed. A well-formed refusal by the service is no
 * failure but an ordinary answer with ok false. Listing also brings the source selections up to
 * date.
 */
#include "imports/source/commands/source_commands.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "async_runtime/clock.hpp"
#include "imports/input/input.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/import_result.hpp"
#include "imports/types/operation.hpp"
#include "imports/types/status_view.hpp"
#include "safe_text/safe_text.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::imports::source_commands {
namespace {

using types::ImportResult;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The reply body of a POST, or the unreachable text for anything short of a whole 2xx reply.
// `generation` is the connection the request must go to.
std::expected<std::string, std::string> send(const sidecar::SidecarSupervisor& supervisor,
                                             std::string_view path, const json::Value& body,
                                             std::uint64_t generation) {
  sidecar::supervisor_http::Limit limit;
  // The deadline is fixed on the steady clock when the request starts, so a change of the wall
  // clock does not move it.
  limit.deadline = async_runtime::Deadline::after(
      async_runtime::steady_clock(),
      std::chrono::duration_cast<async_runtime::Duration>(std::chrono::milliseconds(kTimeout)));
  auto reply = sidecar::supervisor_http::exchange(
      supervisor, sidecar::supervisor_http::Method::post, path, &body, limit, generation);
  // Status alone is not enough: a 200 whose body was cut short or grew too large is treated like
  // no reply at all, so that a partial answer is not decoded.
  if (!reply || reply->status < 200 || reply->status > 299 || !reply->body_complete ||
      reply->body_too_large)
    return fail(kUnreachable);
  return std::move(reply->body);
}

// A body that does not decode as the form F gives the same unreachable text as a failed exchange;
// a decoded refusal is passed on for checked() to judge.
template <types::Form F, class T = typename F::type>
std::expected<ImportResult<T>, std::string> post(const sidecar::SidecarSupervisor& supervisor,
                                                 std::string_view path, const json::Value& body,
                                                 std::uint64_t generation) {
  auto received = send(supervisor, path, body, generation);
  if (!received)
    return std::unexpected(std::move(received.error()));
  auto envelope = types::decode_import_result<F>(*received, received->size() + 1);
  if (!envelope)
    return fail(kUnreachable);
  return std::move(*envelope);
}

// A refusal is an answer too, when it says so and its texts are safe to show.
template <class T>
bool valid_refusal(const ImportResult<T>& envelope) {
  // Reads error() without a test for null, so call it for an envelope that carries no result.
  return !envelope.ok && envelope.error()->valid();
}

// Built from the decoded record and not from the received bytes, so the page gets what F writes.
// Without a result the error is dereferenced, so the envelope must hold one of the two.
template <types::Form F, class T = typename F::type>
json::Value envelope_json(const ImportResult<T>& envelope) {
  json::Value out = json::Value::object();
  out["ok"] = envelope.ok;
  if (const T* result = envelope.result()) {
    F::write(*result, out["result"]);
  } else {
    types::SafeErrorForm::write(*envelope.error(), out["error"]);
  }
  return out;
}

template <types::Form F, class T = typename F::type>
std::expected<json::Value, std::string> checked(const ImportResult<T>& envelope,
                                                bool result_valid) {
  // The ok flag and the content have to agree. A valid result with ok true passes, and so does a
  // valid error with ok false; a result with ok false or an error with ok true is unconfirmed. For
  // an error, result_valid is not looked at.
  const bool valid = envelope.is_success() ? envelope.ok && result_valid : valid_refusal(envelope);
  if (!valid)
    return fail(kUnconfirmed);
  return envelope_json<F>(envelope);
}

template <types::Form F>
json::Value body_of(const typename F::type& record) {
  json::Value out;
  F::write(record, out);
  return out;
}

}  // namespace

std::expected<json::Value, std::string> request_project_import(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor) {
  auto request = input::decode<input::NativeRequestForm>(payload);
  if (!request || !request->valid())
    return fail(input::kImportInputNotAccepted);
  auto envelope = post<types::RequestReceiptForm>(supervisor, kRequestPath,
                                                  body_of<input::NativeRequestForm>(*request),
                                                  supervisor.generation());
  if (!envelope)
    return std::unexpected(std::move(envelope.error()));
  // The pointer is null when the service refused. The false this yields does no harm, as checked()
  // then judges the error instead.
  const auto* receipt = envelope->result();
  return checked<types::RequestReceiptForm>(*envelope, receipt != nullptr && receipt->valid());
}

std::expected<json::Value, std::string> list_project_imports(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections) {
  if (!input::decode_empty(payload))
    return fail(input::kImportInputNotAccepted);
  // Taken once, before the request, and used both to send it and to test afterwards that the
  // connection is still the same. Reading it anew for the test would compare the value with
  // itself.
  const std::uint64_t generation = supervisor.generation();
  auto envelope = post<types::ListForm<types::StatusViewForm>>(supervisor, kListPath,
                                                               json::Value::object(), generation);
  if (!envelope)
    return std::unexpected(std::move(envelope.error()));
  // A list from an agent service that was replaced meanwhile says nothing of the current one.
  if (supervisor.generation() != generation)
    return fail(kUnreachable);
  const auto* list = envelope->result();
  auto answer = checked<types::ListForm<types::StatusViewForm>>(
      *envelope, list != nullptr && types::valid(*list));
  // Selections are touched only after the whole list has passed its check. One bad entry therefore
  // leaves them as they were, and so does a refusal.
  if (answer && envelope->ok && list != nullptr) {
    for (const auto& status : *list)
      selections.reconcile_terminal(status);
  }
  return answer;
}

std::expected<json::Value, std::string> resolve_project_import_conversation(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor) {
  auto ref = input::decode<input::ImportRefForm>(payload);
  if (!ref || !ref->valid())
    return fail(input::kImportInputNotAccepted);
  auto envelope = post<types::NullableForm<source_types::ConversationOriginForm>>(
      supervisor, kConversationPath, body_of<input::ImportRefForm>(*ref), supervisor.generation());
  if (!envelope)
    return std::unexpected(std::move(envelope.error()));
  // Two levels of absence: a null pointer is a refusal, while an empty origin is a valid answer
  // that there is no conversation. An origin that is present must carry a UUID as its thread
  // reference.
  const auto* origin = envelope->result();
  return checked<types::NullableForm<source_types::ConversationOriginForm>>(
      *envelope, origin != nullptr && (!*origin || safe_text::uuid((*origin)->thread_ref)));
}

}  // namespace caldermoss::imports::source_commands
