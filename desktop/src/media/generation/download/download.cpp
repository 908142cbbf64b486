/*
 * Streams one media file over HTTP into a caller's writer, following redirects by hand so that
 * each hop is checked before it is requested. The origin of the transport's base address decides
 * trust: only requests there carry the API key, and only their error bodies are read. Callbacks
 * run during the send and leave their findings in per-request locals, which the loop then sorts
 * into success, another hop or a failure with its stage and reason. A separate helper takes the
 * file id out of a download address on that same origin.
 */
#include "media/generation/download/download.hpp"

#include <nlohmann/json.hpp>

#include "media/analysis/gemini_transport/gemini_transport.hpp"
#include "media/generation/delivery/delivery.hpp"

namespace caldermoss::media_generation::download {
namespace {

using contracts::FailureCode;
using delivery::DeliveryDiagnostic;
using delivery::DeliveryReason;
using delivery::DeliveryStage;
using delivery::RpcCode;

// The braces fill DeliveryDiagnostic by position, so their order must follow its field order:
// status, stage, reason, rpc.
MediaFailure failed(FailureCode code, DeliveryStage stage, DeliveryReason reason,
                    std::optional<std::uint16_t> status = std::nullopt,
                    std::optional<RpcCode> rpc = std::nullopt) {
  return MediaFailure(code, DeliveryDiagnostic{status, stage, reason, rpc});
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.effective_port() == b.effective_port();
}

// Returns the first match and compares names byte for byte, so the name must be given in the case
// the list uses.
std::optional<std::string> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name)
      return v;
  return std::nullopt;
}

}  // namespace

// The API's own origin passes first, whatever its scheme or port, so a plain http base can
// redirect to itself. Any other target needs https, no port in the parsed URL and a domain host
// that equals the storage host or ends with the content suffix. An empty suffix is skipped, since
// every host ends with it.
bool redirect_allowed(std::string_view base, const DownloadHosts& hosts, const url::Url& target) {
  if (const auto api = url::parse(base); api && same_origin(*api, target))
    return true;
  if (target.scheme != "https" || target.port || target.host.empty() ||
      target.host_kind != url::HostKind::domain)
    return false;
  return target.host == hosts.storage_host ||
         (!hosts.content_suffix.empty() && target.host.ends_with(hosts.content_suffix));
}

std::optional<std::string> provider_file_id(std::string_view base, std::string_view address) {
  const auto api = url::parse(base);
  const auto at = url::parse(address);
  if (!api || !at || !same_origin(*api, *at) || at->fragment)
    return std::nullopt;
  constexpr std::string_view prefix = "/v1beta/files/";
  constexpr std::string_view suffix = ":download";
  const std::string& path = at->path;
  // The length test keeps the subtraction below from wrapping. Prefix and suffix take 14 and 9
  // bytes, so "/v1beta/files/abc:download" has 26 and leaves 3 for "abc".
  if (path.size() < prefix.size() + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix))
    return std::nullopt;
  // Each part between ampersands must be exactly "alt=media". Repeats pass, but "alt=media&" fails
  // on its empty last part; a missing or empty query is fine.
  if (at->query && !at->query->empty()) {
    std::string_view q = *at->query;
    while (true) {
      const auto amp = q.find('&');
      if (q.substr(0, amp) != "alt=media")
        return std::nullopt;
      if (amp == std::string_view::npos)
        break;
      q.remove_prefix(amp + 1);
    }
  }
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (!delivery::valid_file_id(id))
    return std::nullopt;
  return id;
}

std::expected<void, MediaFailure> fetch(const transport::MediaTransport& transport,
                                        const FetchSettings& settings, const url::Url& address,
                                        const secret::SecretString& key,
                                        together_http::OutputWriter& writer,
                                        std::stop_token cancel) {
  using enum DeliveryStage;
  const auto api = url::parse(transport.base());
  if (!api)
    return std::unexpected(
        failed(FailureCode::download_failed, request, DeliveryReason::transport));
  // Set once, before the loop, so all hops share one time budget and a chain of redirects cannot
  // extend it.
  const auto deadline = async_runtime::Deadline::after(*settings.clock, settings.limit);
  url::Url current = address;
  int counter = 0;
  bool last_request = false;
  for (;;) {
    // Allows kMaxRedirects followed redirects, so one more request than that. With a limit of 2,
    // requests one and two raise the counter, and the third is marked last: it may still deliver
    // the file, but not redirect again.
    if (counter < kMaxRedirects)
      ++counter;
    else
      last_request = true;
    // Worked out again on each hop, because the key header below depends on it. A hop to a storage
    // host goes without the key, and a hop back to the API gets it again.
    const bool at_api = same_origin(*api, current);

    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> head;
    bool streaming = false;
    bool error_body_whole = true;
    std::string error_body;
    // Set by the callbacks when they stop the transfer for a reason of their own.
    std::optional<MediaFailure> refused;
    outside_http::Request r;
    r.method = outside_http::Method::get;
    r.url = url::serialize(current);
    if (at_api)
      r.credential_header = std::make_pair(std::string("x-goog-api-key"), key.clone());
    r.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings.limit);
    r.deadline = deadline;
    r.stop = cancel;
    r.on_head = [&](std::uint16_t s, const auto& headers) {
      status = s;
      head = headers;
      if (s >= 200 && s <= 299) {
        // A declared length beyond the writer's room is refused before any byte is written.
        // Without a declared length, the limit shows up as a failed write in on_chunk.
        if (const auto length = outside_http::declared_length(headers)) {
          if (*length > writer.room()) {
            refused = failed(FailureCode::output_too_large, stream, DeliveryReason::too_large, s);
            return false;
          }
        }
        streaming = true;
        return true;
      }
      // Only the API's own error bodies are worth reading, for their status code.
      return s >= 400 && at_api;
    };
    r.on_chunk = [&](std::string_view chunk) {
      if (!streaming) {
        // An error body over the cap is dropped as a whole rather than cut, since half a JSON
        // document would not parse. The HTTP status still decides the failure.
        if (error_body.size() + chunk.size() > kErrorBodyCap) {
          error_body_whole = false;
          return false;
        }
        error_body.append(chunk);
        return true;
      }
      if (auto written = writer.write(chunk); !written) {
        // A full writer counts as a stream failure for size; any other write error counts as a
        // write failure under the writer's own code.
        const bool size = written.error().code == FailureCode::output_too_large;
        refused = failed(written.error().code, size ? stream : write,
                         size ? DeliveryReason::too_large : DeliveryReason::write_failed, status);
        return false;
      }
      return true;
    };
    auto reply = outside_http::send(transport.http(), r);
    // Comes before the reply is looked at, so the exact reason wins over the general failure of a
    // stopped transfer.
    if (refused)
      return std::unexpected(*refused);
    // The status is reported with a cancel, timeout or interruption only once a 2xx body had
    // begun.
    const std::optional<std::uint16_t> seen =
        streaming ? std::optional<std::uint16_t>(status) : std::nullopt;
    const DeliveryStage where = streaming ? stream : request;
    if (!reply) {
      const auto& f = reply.error();
      // Cancel is tested before timeout, and both before interruption, so a user's stop is not
      // reported as a network fault even when the deadline has passed too.
      if (f.stopped || cancel.stop_requested())
        return std::unexpected(
            failed(FailureCode::canceled, where, DeliveryReason::canceled, seen));
      if (f.kind == outside_http::FailureKind::timed_out || deadline.expired())
        return std::unexpected(failed(FailureCode::timeout, where, DeliveryReason::timeout, seen));
      if (streaming)
        return std::unexpected(
            failed(FailureCode::download_failed, stream, DeliveryReason::interrupted, seen));
      // With a status of 300 or more, a broken body is no obstacle: the branches below need only
      // the status and headers, and the body merely adds an optional code.
      const bool head_only = f.kind == outside_http::FailureKind::body_broken && status >= 300;
      if (!head_only)
        return std::unexpected(
            failed(FailureCode::download_failed, request, DeliveryReason::transport));
    }
    if (status >= 200 && status <= 299)
      return {};
    if (status >= 300 && status <= 399) {
      const auto location = header(head, "location");
      if (!location || !artifact_analysis::gemini_transport::visible_header_text(*location))
        return std::unexpected(
            failed(FailureCode::download_failed, redirect, DeliveryReason::redirect_rejected));
      // A relative location is resolved against the current hop, not the first address, and the
      // result must pass the host rules before it is used.
      auto target = url::parse(together_http::resolve_reference(current, *location));
      if (!target || !redirect_allowed(transport.base(), settings.hosts, *target))
        return std::unexpected(
            failed(FailureCode::download_failed, redirect, DeliveryReason::redirect_rejected));
      current = std::move(*target);
      // Tested after the target, so a forbidden address on the last hop is reported as rejected
      // rather than as over the limit.
      if (last_request)
        return std::unexpected(
            failed(FailureCode::download_failed, redirect, DeliveryReason::redirect_limit));
      continue;
    }
    std::optional<RpcCode> rpc;
    if (at_api && error_body_whole) {
      if (auto doc = json::parse(error_body))
        rpc = delivery::rpc_code_from_error_body(*doc);
    }
    if (!at_api)
      rpc.reset();
    // Only the API's own 401, 403 and 429 speak about the key or its quota. The same status from a
    // storage host falls through to the plain HTTP failure, so it does not mark the key as
    // invalid.
    if (at_api && (status == 401 || status == 403))
      return std::unexpected(failed(FailureCode::credential_invalid, request,
                                    DeliveryReason::credential_rejected, status, rpc));
    if (at_api && status == 429)
      return std::unexpected(failed(FailureCode::quota_exhausted, request,
                                    DeliveryReason::quota_exhausted, status, rpc));
    return std::unexpected(
        failed(FailureCode::download_failed, request, DeliveryReason::http_status, status, rpc));
  }
}

}  // namespace caldermoss::media_generation::download
