#pragma once

// What every command around the agents' requests for the user shares: the text helpers, the
// submitter word, the strict reading of the agent service's records and the request paths.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "url/url.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::agent_requests::hitl {

using project_secrets::validation::normalize_optional;
using project_secrets::validation::normalize_required;

// Marks the desktop shell as the submitter of an answer, the same on every submission.
inline constexpr std::string_view kSubmissionSource = "desktop";

// Trimmed, blanks and repeats dropped, first occurrences kept in order.
std::vector<std::string> normalize_string_vec(std::vector<std::string> values);

// Records from the agent service: one value, nothing but white space after it, a member given
// twice refused, and under 128 levels of nesting.
json::ReadOptions record_read_options();

// A record may come as an array of its field values in field order: that array as the object it
// stands for (the first `required` fields must be there, the rest may be left off). An object
// comes back as it is; anything else is wrong_type.
std::expected<json::Value, json::ReadError> record_object(const json::Value& value,
                                                          std::span<const std::string_view> fields,
                                                          std::size_t required);

// "/hitl/forms/<id>" with the trimmed identifier encoded, or "formId is required.".
std::expected<std::string, std::string> form_path(std::string form_id);

// A web page address the user may be sent to: http or https with a host and no credentials.
std::optional<url::Url> accepted_url(std::string_view text);

// The body of a 2xx GET, or the loopback family's failure texts.
std::expected<std::string, std::string> get_body(const sidecar::SidecarSupervisor& supervisor,
                                                 const std::string& path);

}  // namespace caldermoss::agent_requests::hitl
