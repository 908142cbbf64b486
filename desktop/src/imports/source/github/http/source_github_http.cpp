/*
 * Asks GitHub's REST API for one repository and sorts the answer into metadata, a fault, or
 * Hidden. read_identity gathers the certificate bundle, address, token copy and a single deadline
 * into an Exchange; sequence sends it once, or a second time without a refused token, and request
 * turns each status into an outcome. Hidden stays internal and leaves as AuthRequired. The control
 * is checked before and after the exchange, so a cancellation takes precedence over whatever the
 * exchange returned.
 */
#include "imports/source/github/http/source_github_http.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <variant>

#include "imports/source/github/hosts/source_github_hosts.hpp"
#include "result/try.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::imports::source_github_http {
namespace {

using Kind = SourceFault::Kind;
using std::chrono::steady_clock;

// Equal to the identity parser's kApiReplyMaxBytes; raising only one of them leaves the other as
// the effective limit.
constexpr std::uint64_t kReplyMaxBytes = 65536;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// GitHub answered 401 or 404 to a request without a token: not visible anonymously.
struct Hidden {};
using Outcome = std::variant<GithubMetadata, Hidden, SourceFault>;

// Counts certificates up to the first point where OpenSSL can read no more; the caller only asks
// whether there is at least one. The BIO reads straight from the string's memory, so the string
// must outlive it.
std::size_t certificates_in(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return 0;
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  return count;
}

// What both possible requests share. The deadline is a point in time, not a duration: if the first
// request uses 12 of 30 seconds, the retry has 18 left. The control is borrowed and must outlive
// the exchange.
struct Exchange {
  std::string authorities;
  std::string url;
  GithubLocator locator;
  std::optional<secret::SecretString> token;
  bool anonymous_retry = false;
  steady_clock::time_point until;
  const InspectionControl* control = nullptr;
};

Outcome request(const Exchange& x, bool with_token) {
  outside_http::Request r;
  r.method = outside_http::Method::get;
  r.url = x.url;
  r.headers = {{"Accept", "application/vnd.github+json"},
               {"User-Agent", std::string(kUserAgent)},
               {"X-GitHub-Api-Version", std::string(source_github_hosts::kApiVersion)}};
  // True only when a token is really sent. It decides what 401 and 404 mean below and whether
  // from_api may believe the push permission.
  const bool authenticated = with_token && x.token;
  if (authenticated) {
    auto header = GithubToken(x.token->clone()).rest_header();
    if (!header)
      return header.error();
    r.credential_header.emplace("Authorization", std::move(*header));
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(x.until - steady_clock::now());
  // The cast rounds down, so less than a whole millisecond left already counts as a timeout.
  if (left.count() <= 0)
    return SourceFault(Kind::GithubTimeout);
  r.time_limit = left;
  r.max_body_bytes = kReplyMaxBytes;
  // A cancellation abandons the exchange at its next slice; the caller reports the control's
  // fault.
  r.keep_going = [&x] { return x.control->check().has_value(); };
  auto sent = outside_http::send_trusting_only(x.authorities, r);
  if (!sent) {
    switch (sent.error().kind) {
      case outside_http::FailureKind::timed_out:
        return SourceFault(Kind::GithubTimeout);
      case outside_http::FailureKind::body_too_large:
        return SourceFault(Kind::LimitExceeded);
      case outside_http::FailureKind::transport:
      case outside_http::FailureKind::body_broken:
        break;
    }
    return SourceFault(Kind::GithubUnavailable);
  }
  const auto status = sent->status;
  // Must come before the plain 403 case, or a used-up quota would be reported as denied access.
  if (status == 429 || (status == 403 && sent->header("x-ratelimit-remaining") == "0"))
    return SourceFault(Kind::GithubRateLimited);
  // With a token, 401 means GitHub refused that token, the one outcome sequence may retry; without
  // one, it only says the repository is not public.
  if (status == 401) {
    if (authenticated)
      return SourceFault(Kind::AuthRequired);
    return Hidden{};
  }
  if (status == 403)
    return SourceFault(Kind::GithubAccessDenied);
  // GitHub also answers 404 for repositories an account may not see, so with a token this is
  // denied access and leads to no anonymous retry.
  if (status == 404) {
    if (authenticated)
      return SourceFault(Kind::GithubAccessDenied);
    return Hidden{};
  }
  // GitHub redirects requests for renamed or moved repositories. The redirect is not followed,
  // because the locator no longer names the place that was reviewed.
  if (status >= 300 && status <= 399)
    return SourceFault(Kind::SourceChanged);
  if (status != 200)
    return SourceFault(Kind::GithubUnavailable);
  auto identity = GithubIdentity::from_api(sent->body, x.locator, authenticated);
  if (!identity)
    return identity.error();
  return GithubMetadata{std::move(*identity), authenticated};
}

// The second answer replaces the first entirely, so a private repository behind a refused token
// ends as Hidden, while a public one yields metadata marked as not authenticated.
Outcome sequence(const Exchange& x) {
  auto outcome = request(x, true);
  if (x.anonymous_retry && x.token) {
    if (const auto* f = std::get_if<SourceFault>(&outcome); f && f->kind() == Kind::AuthRequired)
      return request(x, false);
  }
  return outcome;
}

}  // namespace

std::expected<GithubMetadata, SourceFault> read_identity(
    const source_import_runtime::NativeImportRuntime& runtime, const GithubLocator& locator,
    const GithubToken* token, bool anonymous_retry, const InspectionControl& control,
    std::chrono::milliseconds limit) {
  CALDERMOSS_CHECK(runtime.verify());
  std::ifstream in(runtime.ca.requested, std::ios::binary);
  std::ostringstream bundle;
  bundle << in.rdbuf();
  // The stream state catches a file that could not be opened; the count catches one that is empty
  // or holds no certificate.
  if (!in || certificates_in(bundle.str()) == 0)
    return fault(Kind::DependencyUnavailable);

  Exchange x;
  x.authorities = bundle.str();
  // The parts go in unescaped, which relies on a locator that came from GithubLocator::parse: its
  // grammar allows no character that needs escaping in a path.
  x.url = "https://" + source_github_hosts::current().api_host + "/repos/" + locator.owner + "/" +
          locator.repository;
  x.locator = locator;
  if (token)
    x.token = token->value().clone();
  x.anonymous_retry = anonymous_retry;
  CALDERMOSS_CHECK(control.check());
  x.until = steady_clock::now() + limit;
  x.control = &control;
  auto outcome = sequence(x);
  CALDERMOSS_CHECK(control.check());
  if (std::holds_alternative<Hidden>(outcome))
    return fault(Kind::AuthRequired);
  if (auto* f = std::get_if<SourceFault>(&outcome))
    return std::unexpected(std::move(*f));
  return std::move(std::get<GithubMetadata>(outcome));
}

}  // namespace caldermoss::imports::source_github_http
