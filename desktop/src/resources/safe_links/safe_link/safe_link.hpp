#pragma once

// Which links from rendered documents may be handed to the desktop's default handler: plain web
// links with a host, and mail links, read the way a browser reads them and written back in the
// browser's form. Nothing else leaves the application this way.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace caldermoss::safe_links {

inline constexpr std::string_view kInvalidLinkText = "This link is invalid.";
inline constexpr std::string_view kRefusedLinkText = "Only web or mail links can be opened.";
// Counted in bytes of the text as the document holds it.
inline constexpr std::size_t kMaxLinkBytes = 4000;

// A link that may be opened.
struct SafeLink {
  std::string href;  // the normalised link: what is handed to the default handler
};

// The text parsed as an absolute URL with no base. Fails with kInvalidLinkText when it is no URL
// at all, and with kRefusedLinkText for any other scheme, an http(s) link without a host, a text
// longer than kMaxLinkBytes, or a user name or password in the link. A mail link loses every
// header that would name a file to attach: a mail program must never be told to send one.
std::expected<SafeLink, std::string> safe_link(std::string_view text);

}  // namespace caldermoss::safe_links
