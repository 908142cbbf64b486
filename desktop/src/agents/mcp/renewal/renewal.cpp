#include "agents/mcp/renewal/renewal.hpp"

#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::renewal {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;
namespace record = json::record;
using broker::member;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool string_at(const std::string* found, std::string_view text) {
  return found != nullptr && *found == text;
}

using R = RenewedCredentials;
constexpr auto kRenewed = record::fields<R>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("connectionId", &R::connection_id),
    record::required<record::Int<std::int64_t>>("credentialRevision", &R::credential_revision),
    record::required<record::Text>("endpoint", &R::endpoint),
    record::required<credentials::SecretValues>("values", &R::values));

}  // namespace

std::expected<RenewedCredentials, json::ReadError> read_renewed(const json::Value& value) {
  return record::read(kRenewed, value);
}

bool current_oauth_grant(const json::Value& record, std::string_view connection_id,
                         std::int64_t credential_revision, std::string_view endpoint) {
  if (credential_revision < 1 || !string_at(broker::text_at(record, {"id"}), connection_id))
    return false;
  const json::Value* revision = member(record, "credentialRevision");
  if (revision == nullptr)
    return false;
  auto stored = json::as_i64(*revision);
  if (!stored || *stored != credential_revision)
    return false;
  const json::Value* configured = member(record, "credentialsConfigured");
  if (configured == nullptr || !configured->is_boolean() || !configured->get<bool>())
    return false;
  return string_at(broker::text_at(record, {"transport", "kind"}), "remote") &&
         string_at(broker::text_at(record, {"transport", "auth", "kind"}), "oauth") &&
         string_at(broker::text_at(record, {"transport", "url"}), endpoint);
}

std::expected<void, std::string> store(const sidecar::SidecarSupervisor& supervisor,
                                       const credentials::McpConnectionSecrets& secrets,
                                       std::string_view connection_id,
                                       std::int64_t credential_revision,
                                       const RenewedCredentials& renewed) {
  if (renewed.connection_id != connection_id || renewed.credential_revision != credential_revision)
    return fail(kOtherConnectionText);
  CALDERMOSS_TRY(record, broker::within_limit(http::get_sidecar_json_until(
                             supervisor, broker::connection_path(connection_id),
                             secrets.timings().request_deadline())));
  if (!current_oauth_grant(record, connection_id, credential_revision, renewed.endpoint))
    return fail(kConnectionChangedText);
  return secrets.replace_renewed(
      connection_id, credentials::CredentialEnvelope{renewed.endpoint, credential_revision,
                                                     credentials::clone(renewed.values)});
}

std::expected<void, std::string> persist_for_generation(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view request_id, std::string_view connection_id, std::int64_t credential_revision,
    std::uint64_t generation) {
  auto held = secrets.lock().acquire();
  if (!held || supervisor.generation() != generation)
    return fail(kInterruptedText);

  json::Value take = json::Value::object();
  take["connectionId"] = connection_id;
  take["requestId"] = request_id;
  http::Limit limit;
  limit.deadline = secrets.timings().request_deadline();
  CALDERMOSS_TRY(reply, broker::within_limit(http::exchange(supervisor, lc::Method::post, kTakePath,
                                                            &take, limit, generation)));
  // The take reply holds the renewed secrets.
  std::optional<RenewedCredentials> renewed;
  CALDERMOSS_CHECK(broker::read_secret_reply(std::move(reply), [&](const json::Value& value) {
    auto read = read_renewed(value);
    if (read)
      renewed = std::move(*read);
    return read.has_value();
  }));

  const bool persisted =
      store(supervisor, secrets, connection_id, credential_revision, *renewed).has_value();
  json::Value settle = json::Value::object();
  settle["connectionId"] = connection_id;
  settle["persisted"] = persisted;
  settle["requestId"] = request_id;
  CALDERMOSS_CHECK(broker::within_limit(http::post_sidecar_json_for_generation_until(
      supervisor, generation, kSettlePath, settle, secrets.timings().request_deadline())));
  if (!persisted)
    return fail(credentials::kRenewalNotSavedText);
  return {};
}

}  // namespace caldermoss::mcp_connections::renewal
