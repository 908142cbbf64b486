/*
 * Guards HTTPS traffic to hosts named by a provider: a URL is checked, its host resolved, every
 * address judged, and the request then pinned to those same addresses. validate_url and client
 * must run in that order, and Client::request turns the result into a request that needs no second
 * lookup, so DNS cannot give a different answer between check and connection. download repeats the
 * whole chain for each redirect and streams the final body into an OutputWriter. In test builds an
 * override file can send chosen hosts to local ports.
 */
#include "media/generation/providers/together/http/together_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "async_runtime/runtime.hpp"
#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "media/analysis/gemini_transport/gemini_transport.hpp"

namespace caldermoss::media_generation::together_http {

namespace gemini_transport = artifact_analysis::gemini_transport;

namespace {

// The general answer for a refused URL, lookup, address or redirect; cancels and output failures
// keep their own codes.
const MediaFailure kRefused{FailureCode::download_failed};
constexpr int kMaxRedirects = 5;

#ifdef CALDERMOSS_MEDIA_TEST_ALLOWANCES
// A constant instead of further #ifdefs, so the test branches are compiled in every build but can
// be taken just in test builds.
constexpr bool kTestAllowances = true;
#else
constexpr bool kTestAllowances = false;
#endif

bool public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t base;
    int bits;
  };
  static constexpr std::array<Range, 12> kBlocked{{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x64400000, 10},  // 100.64.0.0/10
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0000000, 16},  // 192.0.0.0/16
      {0xC0586300, 24},  // 192.88.99.0/24
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0xC6120000, 15},  // 198.18.0.0/15
      {0xC6336400, 24},  // 198.51.100.0/24
      {0xCB007100, 24},  // 203.0.113.0/24
  }};
  for (const auto& r : kBlocked) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - r.bits);
    if ((a & mask) == r.base)
      return false;
  }
  return a < 0xE0000000;  // multicast and everything above it
}

bool public_v6(const std::array<unsigned char, 16>& b) {
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) {
    const std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                             (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]};
    return public_v4(v4);
  }
  // The top three bits must be 001, so first bytes 0x20 to 0x3f go on to the checks below.
  // Loopback ::1, fc00::/7 and fe80::/10 all end here.
  if ((b[0] & 0xE0) != 0x20)  // global unicast 2000::/3 only
    return false;
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  if (first == 0x2001 && b[2] <= 0x01)  // 2001::/23
    return false;
  if (first == 0x2001 && b[2] == 0x0d && b[3] == 0xb8)  // 2001:db8::/32
    return false;
  // Refuses 2002::/16, whose addresses embed an IPv4 address (6to4), and all of 3fff::/16.
  return first != 0x2002 && first != 0x3fff;
}

// Accepts IPv6 with or without brackets, since inet_pton does not take them.
bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool judged_public(const Settings& settings, const std::string& ip) {
  if (kTestAllowances && settings.allow_loopback_for_tests && ip == "127.0.0.1")
    return true;
  return public_ip(ip);
}

// Returns an empty list when the lookup fails, which client() treats as a refusal. Families other
// than IPv4 and IPv6 are skipped.
std::vector<Address> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", &hints, &found) != 0)
    return {};
  std::vector<Address> out;
  for (addrinfo* p = found; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (p->ai_family == AF_INET)
      raw = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
    else if (p->ai_family == AF_INET6)
      raw = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
    if (raw != nullptr && inet_ntop(p->ai_family, raw, text, sizeof text) != nullptr)
      out.push_back(Address{text, 443});
  }
  freeaddrinfo(found);
  return out;
}

// Resolution blocks in the system's resolver; it runs on its own thread so the caller can give
// up on time or on a cancel, and the thread finishes on its own afterwards.
// Lookups run here, not on the caller's thread, so that a cancel or the time limit ends the wait
// at once: the system's resolver cannot be interrupted. One that was given up on ends within the
// resolver's own time-outs; the pool lives as long as the process, which joins it at its end.
async_runtime::Runtime& lookups() {
  static async_runtime::Runtime pool;
  return pool;
}

// A colon marks IPv6, which needs brackets where a port or another field follows after a colon.
std::string bracketed(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Turns a Location value into an absolute URL; the result is unchecked and has to go through
// validate_url before use.
std::string resolve_reference(const url::Url& base, const std::string& location) {
  const auto scheme_end = location.find(':');
  const auto first_delim = location.find_first_of("/?#");
  if (scheme_end != std::string::npos &&
      (first_delim == std::string::npos || scheme_end < first_delim))
    return location;
  const std::string origin = base.scheme + "://" + base.host +
                             (base.port ? ":" + std::to_string(*base.port) : std::string());
  if (location.starts_with("//"))
    return base.scheme + ":" + location;
  if (location.starts_with("/"))
    return origin + location;
  if (location.starts_with("?"))
    return origin + base.path + location;
  // Replaces what follows the last slash: with the base path "/a/b.mp4", "c.mp4" becomes
  // "/a/c.mp4".
  const auto slash = base.path.rfind('/');
  return origin + base.path.substr(0, slash + 1) + location;
}

// Outside test builds this just wraps the HTTP settings and reads no environment variable. In test
// builds an unset variable or an unreadable file leaves the defaults in force.
Settings settings_from_environment(outside_http::Settings http) {
  Settings s;
  s.http = std::move(http);
#ifdef CALDERMOSS_MEDIA_TEST_ALLOWANCES
  const char* file = std::getenv(std::string(kTestHostsVariable).c_str());
  if (file == nullptr || *file == '\0')
    return s;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json::ReadOptions options;
  options.unknown_members = json::UnknownMembers::reject;
  const auto doc = json::parse(text.str(), options);
  if (!doc || !doc->is_object()) {
    log::warn("the media hosts override is unreadable; it is ignored");
    return s;
  }
  std::map<std::string, std::uint16_t, std::less<>> ports;
  if (const auto hosts = doc->find("hosts"); hosts != doc->end() && hosts->is_object()) {
    for (const auto& [name, port] : hosts->items())
      if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535)
        ports[name] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  const auto allow = doc->find("allowLoopback");
  s.allow_loopback_for_tests = allow != doc->end() && allow->is_boolean() && allow->get<bool>();
  s.resolver = [ports](const std::string& host) -> std::vector<Address> {
    if (const auto found = ports.find(host); found != ports.end())
      return {Address{"127.0.0.1", found->second}};
    return system_resolve(host);
  };
#endif
  return s;
}

// Accepts https URLs with a domain name and no credentials, port or fragment. Since no port gets
// through, the pins in Client::request can name 443.
std::expected<url::Url, MediaFailure> validate_url(std::string_view text) {
  if (text.size() > kMaxUrlBytes)
    return std::unexpected(kRefused);
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->port || parsed->fragment || parsed->host.empty() ||
      parsed->host_kind != url::HostKind::domain || is_ip_literal(parsed->host))
    return std::unexpected(kRefused);
  return std::move(*parsed);
}

// The text must be a complete IPv4 or IPv6 address; anything else counts as not public.
bool public_ip(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // ntohl is needed because inet_pton writes network order, while public_v4 compares host-order
  // numbers such as 0x0A000001 for 10.0.0.1.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return public_v4(ntohl(v4.s_addr));
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1)
    return public_v6(v6);
  return false;
}

// Pins the connection to the addresses client() judged while the URL keeps its host name. Several
// addresses share one entry, in the form host:443:first,second.
outside_http::Request Client::request(outside_http::Method method, std::string url) const {
  outside_http::Request r;
  r.method = method;
  r.url = std::move(url);
  r.connect_limit = connect_limit_;
  std::string pinned;
  for (const auto& a : addresses_) {
    // A resolve entry cannot change the port, so an overridden host is redirected by a connect_to
    // entry of host, 443, address and new port.
    if (kTestAllowances && a.port != 443) {
      r.connect_to.push_back(host_ + ":443:" + bracketed(a.ip) + ":" + std::to_string(a.port));
      continue;
    }
    pinned += (pinned.empty() ? "" : ",") + bracketed(a.ip);
  }
  if (!pinned.empty())
    r.resolve.push_back(host_ + ":443:" + pinned);
  return r;
}

// Resolves the host and judges the answers. The Client keeps the very addresses that were judged,
// so a new request to another host needs a new Client.
std::expected<Client, MediaFailure> client(const Settings& settings, const url::Url& url,
                                           std::stop_token cancel) {
  if (url.host.empty())
    return std::unexpected(kRefused);
  const Resolver resolver = settings.resolver ? settings.resolver : Resolver(&system_resolve);
  std::optional<async_runtime::JoinHandle<std::vector<Address>>> lookup;
  try {
    // Resolver and host are captured by value: after a time-out or a cancel the lookup may still
    // be running when this call has returned. A thread that cannot be started surfaces as
    // system_error and is refused.
    lookup = lookups().spawn([resolver, host = url.host] { return resolver(host); });
  } catch (const std::system_error&) {
    return std::unexpected(kRefused);
  }
  auto found =
      lookup->join(async_runtime::Deadline::after(*settings.clock, settings.resolve_limit), cancel);
  if (!found) {
    if (found.error().kind == async_runtime::JoinErrorKind::stopped)
      return std::unexpected(MediaFailure(FailureCode::canceled));
    return std::unexpected(kRefused);
  }
  if (found->empty())
    return std::unexpected(kRefused);
  // One address that is not public refuses the host as a whole; the others are not used in its
  // place, as the connection could go to any address in the pinned list.
  for (const auto& a : *found) {
    if (!judged_public(settings, a.ip))
      return std::unexpected(kRefused);
  }
  Client c;
  c.host_ = url.host;
  c.addresses_ = std::move(*found);
  c.connect_limit_ = settings.connect_limit;
  return c;
}

// Streams as it goes, so a failure midway can leave bytes in the writer. One deadline spans all
// redirects, while each request also has its own limit of 120 seconds.
std::expected<void, MediaFailure> download(const Settings& settings, std::string_view url_text,
                                           OutputWriter& writer, std::stop_token cancel) {
  const auto deadline = async_runtime::Deadline::after(*settings.clock, settings.download_limit);
  auto current = validate_url(url_text);
  if (!current)
    return std::unexpected(current.error());
  // Hops 0 to 5 allow six requests, that is five redirects; a redirect in answer to the sixth is
  // refused.
  for (int hop = 0;; ++hop) {
    auto planned = client(settings, *current, cancel);
    if (!planned)
      return std::unexpected(planned.error());
    // The lookup in client() runs under its own limit and may have used up what was left of the
    // deadline.
    if (deadline.expired())
      return std::unexpected(kRefused);

    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> head;
    std::optional<MediaFailure> refused;
    auto request = planned->request(outside_http::Method::get, url::serialize(*current));
    request.time_limit = std::chrono::milliseconds(120'000);
    request.deadline = deadline;
    request.stop = cancel;
    // Runs before any body bytes are written. Status and headers are copied out because stopping
    // here makes send return an error, and the code below still needs both.
    request.on_head = [&](std::uint16_t s, const auto& headers) {
      status = s;
      head = headers;
      if (s < 200 || s > 299)
        return false;  // its body is of no use
      const auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : headers)
          if (k == name)
            return v;
        return std::nullopt;
      };
      // Refuses an oversized video before its body is read. Without a declared length this test is
      // passed over, and the limit rests on write() in on_chunk.
      if (const auto length = outside_http::declared_length(headers)) {
        if (*length > writer.room()) {
          refused = MediaFailure(FailureCode::output_too_large);
          return false;
        }
      }
      const auto type = value("content-type");
      // Drops parameters: "video/mp4; codecs=avc1" becomes "video/mp4". A missing type, or one
      // that fails visible_header_text, gives an empty string and is refused as output_invalid.
      const std::string essence = type && gemini_transport::visible_header_text(*type)
                                      ? trim(std::string_view(*type).substr(0, type->find(';')))
                                      : std::string();
      if (essence != "video/mp4" && essence != "video/webm" &&
          essence != "application/octet-stream") {
        refused = MediaFailure(FailureCode::output_invalid);
        return false;
      }
      return true;
    };
    request.on_chunk = [&](std::string_view chunk) {
      if (auto written = writer.write(chunk); !written) {
        refused = written.error();
        return false;
      }
      return true;
    };
    auto reply = outside_http::send(settings.http, request);
    // Looked at before the reply, since a callback that stops the transfer also makes send fail
    // and its precise code would be lost in the general one.
    if (refused)
      return std::unexpected(*refused);
    if (cancel.stop_requested())
      return std::unexpected(MediaFailure(FailureCode::canceled));
    // Tells our own stop in on_head from a real transport failure: a body_broken error with a
    // status outside 2xx means the head arrived and its body was declined, so a redirect can still
    // be followed.
    const bool head_only = !reply && reply.error().kind == outside_http::FailureKind::body_broken &&
                           status != 0 && (status < 200 || status > 299);
    if (!reply && !head_only)
      return std::unexpected(kRefused);
    if (status >= 200 && status <= 299)
      return {};
    if (status < 300 || status > 399)
      return std::unexpected(kRefused);
    if (hop == kMaxRedirects)
      return std::unexpected(kRefused);
    // The first location header wins. Names are compared exactly, so this relies on outside_http
    // giving them in lower case.
    std::optional<std::string> location;
    for (const auto& [k, v] : head)
      if (k == "location") {
        location = v;
        break;
      }
    if (!location || location->empty() || !gemini_transport::visible_header_text(*location))
      return std::unexpected(kRefused);
    // A redirect target meets the same URL rules as the first address, and the next turn resolves
    // and judges its host anew. A redirect to http or to an IP literal therefore ends the
    // download.
    current = validate_url(resolve_reference(*current, *location));
    if (!current)
      return std::unexpected(current.error());
  }
}

}  // namespace caldermoss::media_generation::together_http
