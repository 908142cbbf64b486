/*
 * Opens a link from a form in the browser after asking the agent service about it. The command
 * checks its arguments, requests the reference, reads the reply strictly, validates it against the
 * form asked for and only then calls the opener. Each step returns its own error text and ends the
 * command, so nothing is opened after a failure.
 */
#include "agents/requests/hitl/provider_link/form_reference/form_reference.hpp"

#include <nlohmann/json.hpp>

#include "agents/requests/hitl/record_fields.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::agent_requests::hitl_provider_link::form_reference {

using command_binding::valid_request_identifier;
using hitl::accepted_url;
using hitl::get_body;

namespace {

using R = FormReference;
constexpr auto kReference = json::record::fields<R>(
    hitl::kRecordForm, json::record::required<json::record::Text>("formId", &R::form_id),
    json::record::required<json::record::Text>("href", &R::href));

}  // namespace

std::expected<FormReference, json::ReadError> read_form_reference(std::string_view body) {
  CALDERMOSS_TRY(value, json::parse(body, hitl::record_read_options()));
  return hitl::FieldsOf<kReference, kReference.size>::read(value);
}

std::expected<url::Url, std::string> validated_reference(const FormReference& reference,
                                                         std::string_view form_id) {
  // A reply that names another form is refused even if its address is acceptable, and both cases
  // give the same text.
  auto accepted = accepted_url(reference.href);
  if (!accepted || reference.form_id != form_id)
    return std::unexpected(std::string(kReferenceUnavailableText));
  return std::move(*accepted);
}

std::expected<std::string, std::string> reference_path(std::string_view form_id,
                                                       std::string_view href) {
  // The path and query are built on a fixed base that is never contacted.
  auto base = url::parse("http://127.0.0.1/");
  if (!base)
    return std::unexpected(std::string(kUnresolvedText));
  // The form id goes into the path as it stands, so callers must have checked it first, as
  // open_human_input_reference does. Form "f1" with href "a" gives
  // "/hitl/forms/f1/reference-link?href=a".
  base->path = "/hitl/forms/" + std::string(form_id) + "/reference-link";
  base->query = "href=" + url::form_urlencode(href);
  return base->path + "?" + base->query.value_or("");
}

std::expected<std::nullptr_t, std::string> open_human_input_reference(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string form_id,
    std::string href) {
  // The size is tested before the href is encoded or sent.
  if (href.size() > kMaxHrefBytes)
    return std::unexpected(std::string(kReferenceUnavailableText));
  if (!valid_request_identifier(form_id))
    return std::unexpected(std::string(kInvalidFormIdText));
  CALDERMOSS_TRY(path, reference_path(form_id, href));
  CALDERMOSS_TRY(body, get_body(supervisor, path));
  auto reference = read_form_reference(body);
  // The reader's detailed fault is dropped for the general invalid-response text.
  if (!reference)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  CALDERMOSS_TRY(target, validated_reference(*reference, form_id));
  // What is opened is the address from the validated reply, serialized from its parsed form, not
  // the href the page passed in.
  if (!opener.open_url(url::serialize(target)))
    return std::unexpected(std::string(kNotOpenedText));
  return nullptr;
}

}  // namespace caldermoss::agent_requests::hitl_provider_link::form_reference
