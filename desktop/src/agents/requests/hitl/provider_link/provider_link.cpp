/*
 * Loads a secret capture request from the agent service, picks out one field's provider address
 * and hands it to the browser. The GET body goes through the record descriptions into a
 * ProviderLinkRequest, then provider_url judges the address, and only then is the opener called. A
 * failure before that returns its text and leaves the opener uncalled.
 */
#include "agents/requests/hitl/provider_link/provider_link.hpp"

#include <nlohmann/json.hpp>

#include "agents/requests/hitl/record_fields.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "text/text.hpp"

namespace caldermoss::agent_requests::hitl_provider_link {

using command_binding::valid_request_identifier;
using hitl::accepted_url;
using hitl::get_body;

namespace {

namespace record = json::record;

using F = ProviderLinkField;
// The order here is also the array form's order, and FieldsOf asks for all of them: ["API_KEY",
// null] reads as a field without an address, while ["API_KEY"] is wrong_type.
constexpr auto kField =
    record::fields<F>(hitl::kRecordForm, record::required<record::Text>("key", &F::key),
                      record::or_null<record::Text>("providerUrl", &F::provider_url));

using R = ProviderLinkRequest;
constexpr auto kRequest = record::fields<R>(
    hitl::kRecordForm, record::required<record::Text>("requestId", &R::request_id),
    record::required<record::List<hitl::FieldsOf<kField, kField.size>>>("fields", &R::fields));

}  // namespace

std::expected<ProviderLinkRequest, json::ReadError> read_provider_link_request(
    std::string_view body) {
  CALDERMOSS_TRY(value, json::parse(body, hitl::record_read_options()));
  return hitl::FieldsOf<kRequest, kRequest.size>::read(value);
}

std::expected<url::Url, std::string> provider_url(const ProviderLinkRequest& request,
                                                  std::string_view request_id,
                                                  std::string_view field_key) {
  const auto unavailable = std::unexpected(std::string(kLinkUnavailableText));
  if (request.request_id != request_id)
    return unavailable;
  for (const auto& field : request.fields) {
    if (field.key != field_key)
      continue;
    // The first match decides: with key A listed twice, first with no address and then with a good
    // one, the answer is still unavailable.
    if (!field.provider_url)
      return unavailable;
    auto accepted = accepted_url(text::trim(*field.provider_url));
    if (!accepted)
      return unavailable;
    return std::move(*accepted);
  }
  return unavailable;
}

std::expected<std::nullptr_t, std::string> open_secret_provider_settings(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string request_id,
    std::string field_key) {
  // The id is joined to the path unencoded below, so it has to pass this check before the GET.
  if (!valid_request_identifier(request_id))
    return std::unexpected(std::string(kInvalidRequestIdText));
  CALDERMOSS_TRY(body, get_body(supervisor, "/hitl/secret-requests/" + request_id));
  auto request = read_provider_link_request(body);
  // Which member was unreadable is dropped here; the caller gets the loopback client's general
  // text.
  if (!request)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  CALDERMOSS_TRY(page, provider_url(*request, request_id, field_key));
  if (!opener.open_url(url::serialize(page)))
    return std::unexpected(std::string(kNotOpenedText));
  return nullptr;
}

}  // namespace caldermoss::agent_requests::hitl_provider_link
