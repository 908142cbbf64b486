/*
 * Downloads small update files into memory and turns whatever goes wrong into an update error
 * code. One internal fetch makes the request and classifies the failure; the public functions
 * choose its limit, its settings and the code for a reply that is not the file. Release notes are
 * also held against the size and digest in the verified release, with the clock read on both sides
 * of the download.
 */
#include "updates/metadata/metadata.hpp"

#include <algorithm>

#include "result/try.hpp"
#include "text/text.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::metadata {

namespace {

using outside_http::FailureKind;

// Statuses that say "try again later" rather than "this is not the file".
bool transient(std::uint16_t status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// 503 gives `transfer_failed`, while 404 or a redirect such as 302 gives `refused`.
UpdateError status_code(std::uint16_t status, UpdateError refused) {
  return transient(status) ? UpdateError::transfer_failed : refused;
}

// A time-out shares `transfer_failed` with other transport failures, so the flag is what lets
// fetch_notes tell them apart.
struct Fault {
  UpdateError code;
  bool timed_out = false;
};

// `refused` is the code of a reply that is not the file: a status, its size or its encoding.
std::expected<std::string, Fault> fetch(std::string_view address, std::size_t limit,
                                        const FetchOptions& options,
                                        UpdateError refused = UpdateError::artifact_invalid) {
  outside_http::Request request;
  request.method = outside_http::Method::get;
  request.url = std::string(address);
  request.headers.emplace_back("accept-encoding", "identity");
  request.time_limit = options.time_limit;
  request.max_body_bytes = limit;
  auto reply = outside_http::send(options.http, request);
  if (!reply) {
    // A failure can carry the status of a reply that broke off; below 100 means there is none to
    // judge. A 503 whose body was too large is therefore `transfer_failed`, and a 404 that then
    // timed out is `refused` with `timed_out` false. A 200 goes on to the failure's kind.
    const auto& failure = reply.error();
    // A status that came before the failure decides first, as it would have on its own.
    if (failure.status >= 100 && failure.status != 200)
      return std::unexpected(Fault{status_code(failure.status, refused)});
    switch (failure.kind) {
      case FailureKind::body_too_large:
        return std::unexpected(Fault{refused});
      case FailureKind::timed_out:
        return std::unexpected(Fault{UpdateError::transfer_failed, true});
      case FailureKind::transport:
      case FailureKind::body_broken:
        return std::unexpected(Fault{UpdateError::transfer_failed});
    }
    return std::unexpected(Fault{UpdateError::transfer_failed});
  }
  if (reply->status != 200)
    return std::unexpected(Fault{status_code(reply->status, refused)});
  // The request asks for identity, but a server may ignore that, and encoded bytes would not be
  // the file's own. A missing header counts as identity.
  if (const auto encoding = reply->header("content-encoding"); encoding && *encoding != "identity")
    return std::unexpected(Fault{refused});
  return std::move(reply->body);
}

std::expected<void, UpdateError> inside_window(const catalog::VerifiedRelease& release,
                                               const UnixClock& now) {
  // A clock that cannot be read ends the check with the clock's own error.
  CALDERMOSS_TRY(seconds, now());
  if (!release.valid_at(seconds))
    return std::unexpected(UpdateError::expired);
  return {};
}

}  // namespace

std::expected<std::string, UpdateError> fetch_bounded(std::string_view address, std::size_t limit,
                                                      const FetchOptions& options) {
  auto body = fetch(address, limit, options);
  if (!body)
    return std::unexpected(body.error().code);
  return std::move(*body);
}

std::expected<std::string, UpdateError> fetch_bounded(std::string_view address, std::size_t limit) {
  return fetch_bounded(address, limit, FetchOptions{catalog_trust::http_settings()});
}

std::expected<std::string, UpdateError> fetch_catalog(std::string_view address,
                                                      const FetchOptions& options) {
  auto body = fetch(address, catalog::kMaxCatalogBytes, options, UpdateError::catalog_invalid);
  if (!body)
    return std::unexpected(body.error().code);
  return std::move(*body);
}

std::expected<void, UpdateError> verify_notes(std::string_view bytes,
                                              const catalog::VerifiedRelease& release) {
  const auto& notes = release.release().notes;
  // The tests run from cheap to costly: the digest is computed only once the length matches. A
  // release that declares notes above kNotesLimit fails even if the bytes agree with it.
  if (bytes.size() > kNotesLimit || bytes.size() != notes.size ||
      catalog::digest(bytes) != notes.sha256 || !text::is_valid_utf8(bytes))
    return std::unexpected(UpdateError::artifact_invalid);
  return {};
}

std::expected<std::string, UpdateError> fetch_notes(const catalog::VerifiedRelease& release,
                                                    const NotesOptions& options) {
  // Spares the request when the release is already outside its window.
  CALDERMOSS_CHECK(inside_window(release, options.now));
  // The request may not outlive the load it belongs to; its time-out then is the load's.
  FetchOptions fetch_options = options.fetch;
  // Must be computed before the next line lowers the limit. With a 15,000 ms request limit and a
  // 5,000 ms deadline it is true, and a time-out becomes `deadline_exceeded`; with a 20,000 ms
  // deadline it is false, and the time-out stays `transfer_failed`. Equal values, as in the
  // defaults, count as the load's.
  const bool load_bounds_request = options.deadline <= fetch_options.time_limit;
  fetch_options.time_limit = std::min(fetch_options.time_limit, options.deadline);
  auto body = fetch(release.release().notes.url, kNotesLimit, fetch_options);
  if (!body) {
    if (body.error().timed_out && load_bounds_request)
      return std::unexpected(UpdateError::deadline_exceeded);
    return std::unexpected(body.error().code);
  }
  CALDERMOSS_CHECK(verify_notes(*body, release));
  // The window may close while the download runs; the notes are then dropped although their digest
  // matched.
  CALDERMOSS_CHECK(inside_window(release, options.now));
  return std::move(*body);
}

std::expected<std::string, UpdateError> fetch_notes(const catalog::VerifiedRelease& release) {
  return fetch_notes(release, NotesOptions{FetchOptions{catalog_trust::http_settings()}});
}

}  // namespace caldermoss::updates::metadata
