/*
 * Carries out the testing preview and reveal commands of a form by posting JSON to the sidecar.
 * Arguments are first converted by the from_json_arg functions, which refuse bad input before any
 * request. For the desktop action the returned link is checked and opened here, and the preview is
 * stopped again if that does not succeed; the other actions just return the preview they got.
 */
#include "agents/requests/hitl/testing_preview/testing_preview.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "agents/requests/hitl/record_fields.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "url/url.hpp"

namespace caldermoss::agent_requests::hitl::testing_preview {
namespace {

// The order must match PreviewAction: name_of uses the enum value as an index, and from_json_arg
// turns an index back into the enum. "renew" at index 2 is PreviewAction::renew.
constexpr std::array<std::string_view, 5> kActionNames = {"desktop", "networks", "renew", "phone",
                                                          "stop"};

std::string_view name_of(PreviewAction action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

json::Value preview_body(PreviewAction action, const std::optional<std::string>& network,
                         std::uint32_t position, const std::string& session) {
  json::Value body = json::Value::object();
  body["action"] = name_of(action);
  // An absent network is sent as null rather than left out, so the body has the same four members
  // for every action.
  body["network"] = network ? json::Value(*network) : json::Value(nullptr);
  body["position"] = position;
  body["session"] = session;
  return body;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using P = TestingPreview;
constexpr auto kPreview = json::record::fields<P>(
    kRecordForm, json::record::or_null<json::record::Texts>("networks", &P::networks),
    json::record::or_null<json::record::Text>("url", &P::url),
    json::record::or_null<json::record::U64>("expiresAt", &P::expires_at));

}  // namespace

// Names match exactly, so "Desktop" is refused. The error text lists the names by hand and has to
// change along with kActionNames.
std::expected<PreviewActionArg, std::string> PreviewActionArg::from_json_arg(
    const json::Value& value) {
  if (value.is_string()) {
    for (std::size_t i = 0; i < kActionNames.size(); ++i) {
      if (value.get_ref<const std::string&>() == kActionNames[i])
        return PreviewActionArg{static_cast<PreviewAction>(i)};
    }
  }
  return std::unexpected(std::string(
      "unknown variant, expected one of `desktop`, `networks`, `renew`, `phone`, `stop`"));
}

std::expected<FormFile, std::string> FormFile::from_json_arg(const json::Value& value) {
  // A non-negative integer may be held as signed or unsigned, depending on how the value was made,
  // so both are accepted. The sign is tested before the unsigned read below, where -1 would
  // otherwise wrap to a huge number.
  const bool whole =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  // 4294967295 is the last position taken; 4294967296 fits neither variant and ends in the error.
  // The string "2" is an id, not position 2.
  if (whole && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
    return FormFile{static_cast<std::uint32_t>(value.get<std::uint64_t>())};
  if (value.is_string())
    return FormFile{value.get<std::string>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum FormFile"));
}

std::expected<TestingPreview, json::ReadError> read_testing_preview(const json::Value& value) {
  return FieldsOf<kPreview, kPreview.size>::read(value);
}

json::Value to_json(const TestingPreview& preview) {
  return json::record::write(kPreview, preview);
}

// The host must be the literal IPv4 address, so a link naming localhost is refused even though it
// leads to the same machine.
bool desktop_preview_address(std::string_view link) {
  const auto parsed = url::parse(link);
  if (!parsed || parsed->scheme != "http" || parsed->host_kind != url::HostKind::ipv4 ||
      parsed->host != "127.0.0.1" || !parsed->port || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->query || parsed->fragment) {
    return false;
  }
  const std::string_view path = parsed->path;
  // 65 is the slash plus 64 digits; a trailing slash would make 66 and fail.
  if (path.size() != 65 || path.front() != '/')
    return false;
  for (const char c : path.substr(1)) {
    if (!is_hex(c))
      return false;
  }
  return true;
}

std::expected<json::Value, std::string> preview_form_testing_file(
    const sidecar::SidecarSupervisor& supervisor, platform::Opener& opener, std::string form_id,
    std::uint32_t position, PreviewActionArg action, std::string session,
    std::optional<std::string> network) {
  CALDERMOSS_TRY(form, form_path(std::move(form_id)));
  const auto path = form + "/testing-preview";
  CALDERMOSS_TRY(reply,
                 sidecar::supervisor_http::post_sidecar_json(
                     supervisor, path, preview_body(action.action, network, position, session)));
  auto preview = read_testing_preview(reply);
  if (!preview)
    return std::unexpected(sidecar::loopback_client::invalid_response_error());
  // The other actions hand the link back to the caller, since nothing is opened here for them.
  if (action.action != PreviewAction::desktop)
    return to_json(*preview);

  const std::string link = preview->url.value_or("");
  // The check comes first, so a link that fails it never reaches the opener, and the parse
  // repeated here is of a link that has already parsed once.
  if (desktop_preview_address(link) && opener.open_url(url::serialize(*url::parse(link)))) {
    // The page never gets the link of a preview on this computer.
    preview->url.reset();
    return to_json(*preview);
  }
  // No link is left running that nobody opened.
  CALDERMOSS_CHECK(sidecar::supervisor_http::post_sidecar_json(
      supervisor, path, preview_body(PreviewAction::stop, network, position, session)));
  // Reached only when the stop went through; if the stop fails, its own error is returned instead.
  return std::unexpected(std::string(kNotOpenedText));
}

std::expected<json::Value, std::string> reveal_form_testing_file(
    const sidecar::SidecarSupervisor& supervisor, std::string form_id, FormFile file) {
  CALDERMOSS_TRY(form, form_path(std::move(form_id)));
  json::Value body = json::Value::object();
  // Keeps the kind of the argument: a position is sent as a JSON number and an id as a string.
  std::visit([&](const auto& value) { body["file"] = value; }, file.file);
  return sidecar::supervisor_http::post_sidecar_json(supervisor, form + "/reveal-file", body);
}

}  // namespace caldermoss::agent_requests::hitl::testing_preview
