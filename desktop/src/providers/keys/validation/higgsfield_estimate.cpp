/*
 * Checks a credential by asking for a price estimate and mapping the answer to a key status. The
 * credential's form is tested locally first, then one POST is sent, and the HTTP status picks the
 * result. Only a 200 leads to a look at the body, which must hold a plain decimal price before the
 * credential counts as valid.
 */
#include "providers/keys/validation/higgsfield_estimate.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace caldermoss::provider_keys::validation {
namespace {

struct Estimate {
  std::string usd;
};
constexpr auto kEstimate = json::record::fields<Estimate>(
    json::record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false},
    json::record::required<json::record::Text>("usd", &Estimate::usd));

bool priced(std::string_view body) {
  json::ReadOptions options;
  options.max_bytes = kHiggsfieldBodyCap;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(body, options);
  if (!value)
    return false;
  auto estimate = json::record::read(kEstimate, *value);
  if (!estimate || estimate->usd.empty())
    return false;
  const std::string* usd = &estimate->usd;
  double price = 0;
  const char* first = usd->data();
  const char* last = first + usd->size();
  // Fixed format stops at an exponent, so "1e3" leaves end short of last and fails, as do "0.35
  // USD" and a leading space. "0.35" and "0" pass. from_chars also reads "inf" and "nan", hence
  // the isfinite test.
  const auto [end, ec] = std::from_chars(first, last, price, std::chars_format::fixed);
  return ec == std::errc() && end == last && std::isfinite(price) && price >= 0;
}

}  // namespace

bool higgsfield_form(std::string_view credential) {
  if (credential.empty() || credential.size() > 4096)
    return false;
  // Spaces, control characters and non-ASCII bytes are refused, so a line break cannot get into
  // the Authorization header. Bytes above 0x7f fail whether char is signed or not.
  if (!std::ranges::all_of(credential, [](char c) { return c >= 0x21 && c <= 0x7e; }))
    return false;
  const auto colon = credential.find(':');
  // For "id:secret" the colon is at 2 and 3 < 9, so it passes; ":secret", "id:" and "a:b:c" each
  // fail one of the conditions.
  return colon != std::string_view::npos && colon > 0 && colon + 1 < credential.size() &&
         credential.find(':', colon + 1) == std::string_view::npos;
}

KeyStatusKind higgsfield_estimate(const Target& target, const secret::SecretString& credential) {
  if (!higgsfield_form(credential.reveal()))
    return KeyStatusKind::invalid;
  outside_http::Request request;
  request.method = outside_http::Method::post;
  request.url = target.endpoint + std::string(kHiggsfieldEstimatePath);
  request.time_limit = target.time_limit;
  request.max_body_bytes = kHiggsfieldBodyCap;
  // The header value is built in a secret buffer, so the credential is not copied into a plain
  // string on the way.
  secret::SecretBuffer value = secret::SecretBuffer::copy_of("Key ");
  value.append(credential.reveal());
  request.credential_header.emplace("Authorization", secret::SecretString(std::move(value)));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"duration":5,"prompt":"A blue sky","resolution":"720p"})";
  auto reply = outside_http::send(target.http, request);
  if (!reply) {
    if (reply.error().kind == outside_http::FailureKind::timed_out ||
        reply.error().kind == outside_http::FailureKind::transport)
      return KeyStatusKind::validation_unavailable;
    // The status arrived before the body failed, so a 401 or 429 still gets its own meaning in the
    // switch. A 200 without its price proves nothing.
    reply = outside_http::Response{reply.error().status, {}};
    if (reply->status == 200)
      return KeyStatusKind::validation_unavailable;
  }
  switch (reply->status) {
    case 200:
      return priced(reply->body) ? KeyStatusKind::valid : KeyStatusKind::validation_unavailable;
    case 401:
      return KeyStatusKind::invalid;
    case 402:
    case 429:
      return KeyStatusKind::quota_limited;
    case 403:
      return KeyStatusKind::permission_denied;
    default:
      return KeyStatusKind::validation_unavailable;
  }
}

}  // namespace caldermoss::provider_keys::validation
