/*
 * Turns the text a folder dialog gave into a local filesystem path. local_folder first looks for a
 * URL scheme: text without one is kept as it is, a file URL is taken apart and decoded, and any
 * other scheme is refused. Both routes end in the same checks for an empty path and for valid
 * UTF-8.
 */
#include <cctype>

#include "digest/digest.hpp"
#include "projects/commands/commands.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::projects::commands {
namespace {

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ":".
std::optional<std::string_view> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  // Keeps plain absolute paths out: "/a:b" has a colon but starts with a slash, so it has no
  // scheme. The cast matters because isalpha is undefined for negative char values.
  if (!std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (const char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return text.substr(0, colon);
}

// Decodes each "%" followed by two hex digits into one byte, so "a%20b" becomes "a b". A "%"
// without two hex digits after it is kept as it stands.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      if (auto byte = digest::from_hex(text.substr(i + 1, 2)); byte && byte->size() == 1) {
        out.push_back(static_cast<char>(byte->front()));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> local_folder(std::string_view chosen) {
  const auto scheme = scheme_of(chosen);
  std::string path;
  if (!scheme) {
    path = std::string(chosen);
  } else {
    if (!text::ascii_iequals(*scheme, "file"))
      return std::unexpected(std::string(kNotLocalFolderText));
    std::string_view rest = chosen.substr(scheme->size() + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      // Only this machine's files are local.
      if (!host.empty() && !text::ascii_iequals(host, "localhost"))
        return std::unexpected(std::string(kNotLocalFolderText));
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (!rest.starts_with('/'))
      return std::unexpected(std::string(kNotLocalFolderText));
    // Query and fragment are cut before decoding, so an encoded "%23" survives as a "#" in the
    // folder name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    path = percent_decoded(rest);
    // "%00" decodes to a zero byte, which would end the path early in C string calls.
    if (path.find('\0') != std::string::npos)
      return std::unexpected(std::string(kNotLocalFolderText));
  }
  if (path.empty())
    return std::unexpected(std::string(kNotLocalFolderText));
  if (!text::is_valid_utf8(path))
    return std::unexpected(std::string(kNotUtf8FolderText));
  return path;
}

}  // namespace caldermoss::projects::commands
