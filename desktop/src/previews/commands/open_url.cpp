/*
 * Decides which address a fetched preview record may open. The record must first carry the
 * requested ids; then the presence of external_url selects one of two rule sets, a loopback
 * address tied to the registered port or a saved external address. Both return the serialised
 * parse result, so what gets opened is the address that was checked.
 */
#include <algorithm>

#include "previews/commands/commands.hpp"
#include "text/text.hpp"
#include "url/url.hpp"

namespace caldermoss::previews::commands {

namespace {

std::unexpected<std::string> refused(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Bytes that do not decode count as a hit, so malformed text is refused too.
bool has_space_or_control(std::string_view s) {
  while (!s.empty()) {
    auto decoded = text::decode_first(s);
    if (!decoded)
      return true;
    if (text::is_white_space(decoded->code_point) || text::is_control(decoded->code_point))
      return true;
    s.remove_prefix(decoded->length);
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> validate_project_preview_open_url(
    const ProjectPreviewRecord& record, std::string_view project_id, std::string_view preview_id) {
  if (record.project_id != project_id || record.preview_id != preview_id)
    return refused(kRecordMismatchText);

  if (!record.external_url) {
    if (!record.port || !record.url)
      return refused(kUrlUnavailableText);
    const std::string_view trimmed = text::trim(*record.url);
    if (trimmed.empty())
      return refused(kUrlUnavailableText);
    auto parsed = url::parse(trimmed);
    if (!parsed || parsed->scheme != "http" || parsed->host != "127.0.0.1" ||
        !parsed->username.empty() || !parsed->password.empty())
      return refused(kNotLocalUrlText);
    if (parsed->effective_port() != *record.port)
      return refused(kPortMismatchText);
    return url::serialize(*parsed);
  }

  const std::string& external = *record.external_url;
  // A missing url also differs from the external address, so it ends here as well.
  if (record.url != external || record.port || record.phone)
    return refused(kExternalSettingsText);
  auto parsed = url::parse(external);
  if (!parsed) {
    if (parsed.error() == url::UrlError::unsupported_scheme)
      return refused(kExternalFormText);
    return refused(kExternalInvalidText);
  }
  // The scan reads the saved text, because a parsed form need not show every character that was
  // stored.
  if (parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->query || parsed->fragment || has_space_or_control(external))
    return refused(kExternalFormText);
  return url::serialize(*parsed);
}

}  // namespace caldermoss::previews::commands
