#pragma once

// Opening a link shown in an input form: the agent service confirms that the link belongs to the
// form and answers the absolute address, which is judged and opened in its serialised form.

#include <expected>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "url/url.hpp"

namespace caldermoss::agent_requests::hitl_provider_link::form_reference {

inline constexpr std::string_view kReferenceUnavailableText =
    "This form reference is unavailable or invalid.";
inline constexpr std::string_view kInvalidFormIdText = "Invalid human input form identifier.";
inline constexpr std::string_view kUnresolvedText = "Could not resolve this form reference.";
inline constexpr std::string_view kNotOpenedText = "Could not open this reference in your browser.";
inline constexpr std::size_t kMaxHrefBytes = 8000;

struct FormReference {
  std::string form_id;
  std::string href;
};

std::expected<FormReference, json::ReadError> read_form_reference(std::string_view body);

std::expected<url::Url, std::string> validated_reference(const FormReference& reference,
                                                         std::string_view form_id);

// "/hitl/forms/<id>/reference-link?href=<form-encoded link>".
std::expected<std::string, std::string> reference_path(std::string_view form_id,
                                                       std::string_view href);

std::expected<std::nullptr_t, std::string> open_human_input_reference(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string form_id,
    std::string href);

}  // namespace caldermoss::agent_requests::hitl_provider_link::form_reference
