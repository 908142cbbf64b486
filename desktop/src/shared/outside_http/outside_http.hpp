#pragma once

// The one HTTP client for services outside this machine (AI providers, the update host).
//
// Every exchange is HTTPS only, through no proxy of any kind (system settings ignored), follows
// no redirect, leaves the body exactly as sent (no content decoding) and is bounded by the
// caller's time limit and body cap. A header that carries a credential travels in a zeroed
// buffer and is wiped from libcurl's header list after the exchange.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async_runtime/clock.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::outside_http {

enum class Method { get, post, put, delete_ };

struct Settings {
  // A certificate authority trusted besides the system's (tests point this at their fixture).
  std::optional<std::filesystem::path> extra_ca_file;
  // When given, the authorities of this PEM bundle (its text) are the only ones trusted.
  std::optional<std::string> only_authorities_pem = std::nullopt;
};

struct Request {
  Method method = Method::get;
  std::string url;  // must be https
  std::vector<std::pair<std::string, std::string>> headers;
  // One header whose value is a credential ("Authorization", "Bearer ..."): never logged.
  std::optional<std::pair<std::string, secret::SecretString>> credential_header;
  std::optional<std::string> body;
  // Bounds the whole exchange, body included.
  std::chrono::milliseconds time_limit{10'000};
  // 0: the body is not read at all; the exchange ends once the status and headers are in.
  std::size_t max_body_bytes = 0;
  // When set, chooses the cap once the status has arrived, in place of max_body_bytes.
  std::function<std::size_t(std::uint16_t status)> body_cap;
  // A bound on the caller's clock besides time_limit (a timed_out failure), and a stop that
  // abandons the exchange at once (a transport failure with `stopped` set).
  std::optional<async_runtime::Deadline> deadline;
  std::stop_token stop;
  // Pins names to addresses, as libcurl's "host:port:address[,address]" entries, so the
  // connection goes only where the caller has already judged safe (no lookup of its own).
  std::vector<std::string> resolve = {};
  // "host:port:connect-host:connect-port" entries: tests send a fixed name to a local port.
  std::vector<std::string> connect_to = {};
  // Bounds connecting alone (time_limit still bounds the whole exchange).
  std::optional<std::chrono::milliseconds> connect_limit = std::nullopt;
  // Asked at each slice of the wait, so a caller can end a stalled exchange on its own terms;
  // returning false abandons it like a stop.
  std::function<bool()> keep_going = {};
  // Streaming: when on_chunk is set the body is handed over piece by piece instead of being
  // kept, and max_body_bytes no longer applies. on_head sees the final status and headers
  // (names in lower case) before the first piece. Either returning false ends the exchange
  // as body_broken; the caller knows why from its own state.
  std::function<bool(std::uint16_t status,
                     const std::vector<std::pair<std::string, std::string>>& headers)>
      on_head = {};
  std::function<bool(std::string_view chunk)> on_chunk = {};
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // The final response's headers in their order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The first value of the header `name` (any case), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
};

// The body length a head declares: its content-length when that is digits only within 64 bits.
std::optional<std::uint64_t> declared_length(
    const std::vector<std::pair<std::string, std::string>>& headers);

enum class FailureKind {
  timed_out,
  transport,       // not sent or not answered: connection, TLS or protocol failure
  body_too_large,  // the body would pass the cap (the status was received)
  body_broken,     // the body broke off after the status was received
};

struct Failure {
  FailureKind kind = FailureKind::transport;
  std::string description;      // libcurl's words for the failure; holds no header or body
  std::uint16_t status = 0;     // for the body failures
  bool connect_failed = false;  // transport: no connection was made at all
  bool stopped = false;         // transport: the caller's stop token (or keep_going) ended it
};

std::expected<Response, Failure> send(const Settings& settings, const Request& request);
// The same exchange trusting the authorities of this PEM bundle (its text) and no other, the
// system's included.
std::expected<Response, Failure> send_trusting_only(std::string_view authorities_pem,
                                                    const Request& request);

}  // namespace caldermoss::outside_http
