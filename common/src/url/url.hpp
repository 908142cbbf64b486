#pragma once

// Absolute http and https URLs, parsed and written back the way browsers do (the WHATWG URL
// standard): scheme and host in lower case, international hosts in their ASCII form (UTS #46 by
// ICU), IPv4 hosts in any of their spellings normalised to dotted decimal, default ports dropped,
// dot segments resolved, and each part percent-encoded with its own set. What it writes parses
// back to the same URL. Other schemes and relative references are refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::url {

enum class UrlError {
  invalid,             // not a URL at all, for any parser
  unsupported_scheme,  // a well-formed scheme other than the one asked for
  not_local,           // a file: URL that does not name a file on this machine
};

enum class HostKind { domain, ipv4, ipv6 };

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::domain;
  std::string host;                     // as serialised: "example.test", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default
  std::string path;                     // begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  std::uint16_t effective_port() const;
  friend bool operator==(const Url&, const Url&) = default;
};

std::expected<Url, UrlError> parse(std::string_view input);

// The href: the one text a parsed URL stands for.
std::string serialize(const Url& url);

// The path a file: URL names on this machine, percent-decoded and with dot segments resolved:
// "file:///tmp/a%20b.md" is "/tmp/a b.md". Its host must be empty or "localhost"; a URL with a
// query or a fragment, or whose path decodes to a NUL byte, names no file.
std::expected<std::string, UrlError> file_path(std::string_view input);

// One name or value of an application/x-www-form-urlencoded query: a space becomes "+", and
// every byte but ASCII letters, digits and "*-._" is percent-encoded in upper case.
std::string form_urlencode(std::string_view text);

}  // namespace caldermoss::url
