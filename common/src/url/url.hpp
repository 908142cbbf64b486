#pragma once

// Absolute http and https URLs, parsed and written back the way browsers do (the WHATWG URL
// standard): scheme and host in lower case, IPv4 hosts in any of their spellings normalised to
// dotted decimal, default ports dropped, dot segments resolved, and each part percent-encoded
// with its own set. Other schemes, relative references and hosts whose international form would
// need the full Unicode mapping tables are refused rather than guessed at.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::url {

enum class UrlError {
  invalid,             // not a URL at all, for any parser
  unsupported_scheme,  // a well-formed scheme other than http or https
  unsupported_host,    // an international host outside what this module maps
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

// One name or value of an application/x-www-form-urlencoded query: a space becomes "+", and
// every byte but ASCII letters, digits and "*-._" is percent-encoded in upper case.
std::string form_urlencode(std::string_view text);

}  // namespace caldermoss::url
