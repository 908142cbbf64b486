#pragma once

// Downloads and API requests to hosts that a provider names at run time. Such an address could
// point anywhere, so it is held to a narrow shape (https, no credentials, no port, no fragment,
// a host name and not an address), its name is resolved once under a time limit, every address
// must be public, and the connection is pinned to exactly those addresses. Redirects are
// followed by hand, each hop judged afresh.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "async_runtime/clock.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "url/url.hpp"

namespace caldermoss::media_generation::together_http {

using contracts::FailureCode;
using contracts::MediaFailure;

inline constexpr std::size_t kMaxUrlBytes = 8192;

// The accepted URL, parsed; anything else is download_failed.
std::expected<url::Url, MediaFailure> validate_url(std::string_view text);

// A redirect's Location made absolute against the URL that answered it.
std::string resolve_reference(const url::Url& base, const std::string& location);

// False for loopback, private, shared, link-local, documentation, benchmarking, multicast and
// reserved ranges (an IPv4-mapped IPv6 address is judged as its IPv4 address), and for text that
// is not an address.
bool public_ip(std::string_view address);

struct Address {
  std::string ip;  // as text, without brackets
  // Connections go to 443; test builds may send a name to a local fixture's port instead.
  std::uint16_t port = 443;
};
// Gives the addresses of a host name, or nothing on failure. Blocking is fine: it runs on a pool
// of its own, waited for under the resolution time limit.
using Resolver = std::function<std::vector<Address>(const std::string& host)>;

struct Settings {
  outside_http::Settings http;
  Resolver resolver;  // empty: the system's resolver
  // Test builds only: treats 127.0.0.1 as public so the fakes are reachable. Release builds
  // ignore it.
  bool allow_loopback_for_tests = false;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration resolve_limit = std::chrono::seconds(15);
  std::chrono::milliseconds connect_limit{15'000};
  async_runtime::Duration download_limit = std::chrono::seconds(120);
};

inline constexpr std::string_view kTestHostsVariable = "CALDERMOSS_TEST_MEDIA_HOSTS";

// Settings over the given trust. Test builds also read the file that kTestHostsVariable names,
//   {"allowLoopback": true, "hosts": {"localhost": 4431}}
// sending each named host to that port on 127.0.0.1; release builds compile the reading out.
Settings settings_from_environment(outside_http::Settings http);

// A connection plan for one host: its judged addresses, pinned.
class Client {
 public:
  // A request to `url` (on this client's host) that connects only to the judged addresses.
  outside_http::Request request(outside_http::Method method, std::string url) const;
  const std::string& host() const { return host_; }
  const std::vector<Address>& addresses() const { return addresses_; }

 private:
  friend std::expected<Client, MediaFailure> client(const Settings&, const url::Url&,
                                                    std::stop_token);
  std::string host_;
  std::vector<Address> addresses_;
  std::chrono::milliseconds connect_limit_{15'000};
};

// Resolves and judges the URL's host. Failures are download_failed; a cancellation while
// resolving is canceled.
std::expected<Client, MediaFailure> client(const Settings& settings, const url::Url& url,
                                           std::stop_token cancel);

// Where a download goes: the staged output, bounded by its room.
class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  virtual std::uint64_t room() const = 0;
  virtual std::expected<void, MediaFailure> write(std::string_view bytes) = 0;
};

// Streams the video at `url` into `writer`, following at most five redirects, under the
// download time limit. Finishing the output is the caller's.
std::expected<void, MediaFailure> download(const Settings& settings, std::string_view url,
                                           OutputWriter& writer, std::stop_token cancel);

}  // namespace caldermoss::media_generation::together_http
