#pragma once

// Small signed metadata from the update host (the discovery record, release notes): fetched
// whole into memory under a byte limit, through no proxy, following no redirect and accepting
// no content encoding, each request on a client of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "shared/outside_http/outside_http.hpp"
#include "updates/catalog/catalog.hpp"

namespace caldermoss::updates::metadata {

using error::UpdateError;

inline constexpr std::chrono::milliseconds kRequestTimeLimit{15'000};
inline constexpr std::chrono::milliseconds kNotesDeadline{15'000};
inline constexpr std::size_t kNotesLimit = 262144;

// Seconds since the epoch, or "UPDATE_EXPIRED" for a clock before it.
using UnixClock = std::function<std::expected<std::uint64_t, UpdateError>()>;

struct FetchOptions {
  outside_http::Settings http;  // the update host's trust settings
  // The whole request, connecting to the last byte of the body.
  std::chrono::milliseconds time_limit = kRequestTimeLimit;
};

// GET with "accept-encoding: identity". Connection, TLS, time-out, read failure or status 408,
// 429 or 5xx: "UPDATE_TRANSFER_FAILED". Any other status but 200 (redirects included), a body
// or declared length over `limit`, or a content encoding other than identity:
// "UPDATE_ARTIFACT_INVALID".
std::expected<std::string, UpdateError> fetch_bounded(std::string_view address, std::size_t limit,
                                                      const FetchOptions& options);
// The same with the update host's settings of this build.
std::expected<std::string, UpdateError> fetch_bounded(std::string_view address, std::size_t limit);

// The release catalog at `address`, fetched as fetch_bounded does under the catalog's byte limit,
// except that a reply which is not the catalog (status, size, encoding) is
// "UPDATE_CATALOG_INVALID".
std::expected<std::string, UpdateError> fetch_catalog(std::string_view address,
                                                      const FetchOptions& options);

// The notes file of the verified release: its size, digest and UTF-8; else
// "UPDATE_ARTIFACT_INVALID".
std::expected<void, UpdateError> verify_notes(std::string_view bytes,
                                              const catalog::VerifiedRelease& release);

struct NotesOptions {
  FetchOptions fetch;
  // The whole load; past it the load is dropped with "UPDATE_DEADLINE_EXCEEDED".
  std::chrono::milliseconds deadline = kNotesDeadline;
  UnixClock now = catalog::unix_now;
};

// The release's notes, inside the release's validity window before and after the download.
std::expected<std::string, UpdateError> fetch_notes(const catalog::VerifiedRelease& release,
                                                    const NotesOptions& options);
std::expected<std::string, UpdateError> fetch_notes(const catalog::VerifiedRelease& release);

}  // namespace caldermoss::updates::metadata
