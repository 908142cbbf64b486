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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret/secret_buffer.hpp"

namespace caldermoss::outside_http {

enum class Method { get, post };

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
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // The final response's headers in their order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The first value of the header `name` (lower case), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
};

enum class FailureKind {
  timed_out,
  transport,       // not sent or not answered: connection, TLS or protocol failure
  body_too_large,  // the body would pass the cap (the status was received)
  body_broken,     // the body broke off after the status was received
};

struct Failure {
  FailureKind kind = FailureKind::transport;
  std::string description;   // libcurl's words for the failure; holds no header or body
  std::uint16_t status = 0;  // for the body failures
};

std::expected<Response, Failure> send(const Settings& settings, const Request& request);
// The same exchange trusting the authorities of this PEM bundle (its text) and no other, the
// system's included.
std::expected<Response, Failure> send_trusting_only(std::string_view authorities_pem,
                                                    const Request& request);

// A GET whose body is handed over piece by piece as it arrives, for downloads too large to hold.
// Only connecting is time-limited here; the caller bounds the rest through `on_tick`.
struct StreamRequest {
  std::string url;  // must be https
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds connect_limit{15'000};
  // `on_tick` runs at least this often while the exchange waits for the network.
  std::chrono::milliseconds tick{100};
};

// Each callback returns false to end the exchange at once (stream then answers `stopped`).
struct StreamHandler {
  // The final response's status and headers (names in lower case), before any of its body.
  std::function<bool(std::uint16_t, const std::vector<std::pair<std::string, std::string>>&)>
      on_response;
  std::function<bool(std::span<const std::byte>)> on_data;
  std::function<bool()> on_tick;
};

enum class StreamEnd { completed, stopped };

std::expected<StreamEnd, Failure> stream(const Settings& settings, const StreamRequest& request,
                                         const StreamHandler& handler);

}  // namespace caldermoss::outside_http
