#pragma once

// The rules every update document's values are held to: identifiers, versions, addresses on
// the update host, artifact references, service records, updater signatures, and the whole
// release record. Each rule answers with the one code its callers report.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"
#include "url/url.hpp"

namespace caldermoss::updates::catalog_validation {

using catalog_contracts::ArtifactRef;
using catalog_contracts::CatalogTrust;
using catalog_contracts::ReleaseRecord;
using catalog_contracts::Services;
using error::UpdateError;

// An application version: three numbers that compare as numbers, major first.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// 1 to 128 bytes: an ASCII letter or digit, then letters, digits, ".", "_" or "-".
bool identifier(std::string_view text);
// At most 64 bytes of three "."-separated decimal numbers without sign or leading zero, each at
// most 2^53 - 1; else "UPDATE_VERSION_REJECTED".
std::expected<Version, UpdateError> version(std::string_view text);
// Exactly 64 characters 0-9 a-f.
bool digest_text(std::string_view text);
// Exactly 40 characters 0-9 a-f.
bool commit_text(std::string_view text);

// Standard padded base64 (the standard alphabet, "=" padding), or nothing.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);
// Base64 that is the exact encoding of what it decodes to: no white space, no missing or surplus
// "=", the spare bits of the last character zero. Nothing otherwise.
std::optional<std::string> decode_canonical_base64(std::string_view text);

// An absolute https URL of at most 2048 characters without white space, credentials, query or
// fragment; else "UPDATE_CATALOG_INVALID".
std::expected<url::Url, UpdateError> https(std::string_view text);
// An address on `base` (the update host's "https://host[:port]") at `expected_path`, or, when
// that ends in "/", at one file name directly below it. Else "UPDATE_CATALOG_INVALID".
std::expected<void, UpdateError> artifact_url(std::string_view text, std::string_view base,
                                              std::string_view expected_path);
// A digest, a size of 1 to 2^53 - 1 and an artifact address.
std::expected<void, UpdateError> reference(const ArtifactRef& artifact, std::string_view base,
                                           std::string_view expected_path);
// Identifiers, and origins that are https with the path "/" only.
std::expected<void, UpdateError> services(const Services& services);
// The layout of a minisign signature file in base64 whose trusted comment is `app_version`.
std::expected<void, UpdateError> updater_signature(std::string_view signature,
                                                   std::string_view app_version);

// Every rule of a release record, checked against the trust of its environment in a fixed
// order: the first failure decides the code.
std::expected<void, UpdateError> record(const ReleaseRecord& release, const CatalogTrust& trust);

}  // namespace caldermoss::updates::catalog_validation
