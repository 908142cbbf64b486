/*
 * Turns the progress calls of a running attempt into JSON posts to the agent service, all on the
 * attempt's "phase" route. Four of the reports go through one helper that reduces the reply to
 * sent or not sent, and each picks the failure code that an unsent report stands for. The
 * checkpoint report keeps the detailed error instead, because its answer depends on the code
 * inside the refusal. Bodies carry their keys in ascending order, set by hand or by sorting a
 * nested document.
 */
#include "media/generation/sidecar_host/sidecar_host.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_generation::sidecar_host {
namespace {

using contracts::FailureCode;
using runner::MediaFailure;
namespace http = sidecar::supervisor_http;

std::expected<void, MediaFailure> sent_or(bool sent, FailureCode code) {
  if (sent)
    return {};
  return std::unexpected(MediaFailure(code));
}

// A document's members in ascending key order, whatever order they were given in.
json::Value sorted(json::Value body) {
  // Anything but an object comes back untouched, which ends the recursion.
  if (!body.is_object())
    return body;
  auto& members = body.get_ref<json::Value::object_t&>();
  std::vector<json::Value::object_t::iterator> order;
  order.reserve(members.size());
  for (auto it = members.begin(); it != members.end(); ++it)
    order.push_back(it);
  // Sorting iterators leaves the members where they are, so the iterators stay valid while the
  // values are moved out below.
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a->first < b->first; });
  // Taken by place and appended in order, so that no member is searched for by name.
  json::Value out = json::Value::object();
  json::reserve_members(out, members.size());
  for (const auto& it : order) {
    json::Value member = std::move(it->second);
    // Only objects held directly by objects are sorted in turn; objects inside an array keep their
    // order. {"b":{"d":1,"c":2},"a":3} becomes {"a":3,"b":{"c":2,"d":1}}.
    if (member.is_object())
      member = sorted(std::move(member));
    json::append_member(out, it->first, std::move(member));
  }
  return out;
}

}  // namespace

std::string attempt_route(std::string_view attempt_id, std::string_view rest) {
  return "/media-generation/native/" + std::string(attempt_id) + "/" + std::string(rest);
}

bool LiveHost::post(const json::Value& body) {
  auto reply = http::post_sidecar_json_until(supervisor_, attempt_route(attempt_id_, "phase"), body,
                                             async_runtime::Deadline::after(clock_, report_limit_));
  return reply.has_value();
}

std::expected<void, MediaFailure> LiveHost::phase(
    std::string_view name, const std::optional<std::string>& provider_operation) {
  json::Value body = json::Value::object();
  body["phase"] = std::string(name);
  if (provider_operation)
    body["providerOperation"] = *provider_operation;
  return sent_or(post(body), FailureCode::canceled);
}

std::expected<void, MediaFailure> LiveHost::quoted(double estimate_usd) {
  json::Value body = json::Value::object();
  body["estimateUsd"] = estimate_usd;
  body["phase"] = "submission_started";
  return sent_or(post(body), FailureCode::canceled);
}

std::expected<void, MediaFailure> LiveHost::provider_pending(std::string_view provider_operation,
                                                             std::string_view credential_revision,
                                                             std::string_view provider_scope) {
  json::Value body = json::Value::object();
  body["credentialRevision"] = std::string(credential_revision);
  body["phase"] = "provider_pending";
  body["providerOperation"] = std::string(provider_operation);
  body["providerScope"] = std::string(provider_scope);
  // The report names a provider operation that already exists, so losing it gives outcome_unknown,
  // where the other reports give canceled.
  return sent_or(post(body), FailureCode::outcome_unknown);
}

std::expected<void, MediaFailure> LiveHost::downloading(
    const std::optional<std::string>& expires_at) {
  json::Value body = json::Value::object();
  // The optional key is set before "phase" to keep the ascending order; without an expiry it is
  // left out, not sent as null.
  if (expires_at)
    body["expiresAt"] = *expires_at;
  body["phase"] = "downloading";
  return sent_or(post(body), FailureCode::canceled);
}

bool LiveHost::checkpoint(const contracts::RetrievalCheckpoint& checkpoint) {
  json::Value body = json::Value::object();
  body["phase"] = "downloading";
  body["retrieval"] = sorted(delivery::to_json(checkpoint));
  auto reply =
      http::post_sidecar_json_detailed_until(supervisor_, attempt_route(attempt_id_, "phase"), body,
                                             async_runtime::Deadline::after(clock_, report_limit_));
  // False covers a delivered checkpoint as well as any error other than the two codes below, so it
  // does not prove delivery.
  if (reply)
    return false;
  // The error is a variant: one that is not a response from the service yields null here, and a
  // response may still lack a code. Both count as no refusal.
  const auto* refusal = std::get_if<sidecar::loopback_client::SidecarResponseError>(&reply.error());
  return refusal != nullptr && refusal->code &&
         (*refusal->code == "media_input_invalid" || *refusal->code == "media_scope_unavailable");
}

}  // namespace caldermoss::media_generation::sidecar_host
