/*
 * Fetches a document from the agent service and releases its bytes only after the whole body has
 * been checked. The received reply is wrapped as a stream of pieces, and the verification consumes
 * that stream without knowing where it came from. The checks run from identity through declared
 * length and digest to the size limit, and then to the bytes themselves. Their order decides which
 * text a reply with several mismatches produces.
 */
#include "previews/html/resource_source/resource_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "digest/digest.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::html_previews::resource_source {
namespace {

// A received body is handed on in pieces of this size.
constexpr std::size_t kPiece = 64 * 1024;

// The loopback client refuses a declared length over its cap before reading; the two limits
// are one.
static_assert(kMaxDocumentBytes == sidecar::loopback_client::kDefaultReplyCap);

// "/", ".", "%" and "?" are all left out, so an identifier cannot add a path segment or start a
// query.
bool identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Only printable ASCII and tab take part in a comparison.
bool usable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// A missing header counts as a mismatch. The value is compared exactly, case included, although
// the name is not.
bool header_equals(const StreamedReply& reply, std::string_view name, std::string_view expected) {
  auto value = reply.header(name);
  return value && usable_header_value(*value) && *value == expected;
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> declared_length(std::string_view text) {
  // One sign at most is dropped: "+12" is read as 12, while "++12" still has a sign left and is
  // refused.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  return text::decimal_u64(text);
}

// An empty optional equals none of these codes, so an error without a code ends in the unavailable
// text, as an unknown code does.
std::string failure_for_code(const std::optional<std::string>& code) {
  if (code == "resource_not_found" || code == "html_snapshot_not_found")
    return std::string(kGoneText);
  if (code == "html_snapshot_changed")
    return std::string(kChangedText);
  if (code == "html_snapshot_not_html")
    return std::string(kNotHtmlText);
  if (code == "html_snapshot_too_large")
    return std::string(kTooLargeText);
  return std::string(kUnavailableText);
}

// The received reply read piece by piece; a body that broke off ends in a failed read.
StreamedReply streamed(sidecar::supervisor_http::Reply reply) {
  // std::function needs a copyable callable, so the reply sits behind a shared pointer. The pieces
  // are views into its body and stay valid while some copy of the callable holds it.
  auto held = std::make_shared<sidecar::supervisor_http::Reply>(std::move(reply));
  StreamedReply out;
  out.headers = held->headers;
  out.next = [held, offset = std::size_t{0}]() mutable {
    // A body of 150000 bytes goes out as pieces of 65536, 65536 and 18928 bytes.
    if (offset < held->body.size()) {
      const std::size_t n = std::min(kPiece, held->body.size() - offset);
      std::string_view piece = std::string_view(held->body).substr(offset, n);
      offset += n;
      return Chunk::data(piece);
    }
    // An incomplete body still delivers the bytes it has before the failure is reported.
    return held->body_complete ? Chunk::end() : Chunk::failed();
  };
  return out;
}

}  // namespace

bool valid_resource_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), identifier_char);
}

bool valid_digest(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// The result points into the headers, so it must not be used after they change or the reply is
// gone.
std::optional<std::string_view> StreamedReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name))
      return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> verified_bytes(StreamedReply& reply,
                                                       std::string_view project_id,
                                                       std::string_view resource_id,
                                                       std::string_view sha256) {
  if (!header_equals(reply, "x-project-id", project_id) ||
      !header_equals(reply, "x-resource-id", resource_id)) {
    return std::unexpected(std::string(kGoneText));
  }
  auto length_header = reply.header("content-length");
  std::optional<std::uint64_t> length;
  if (length_header && usable_header_value(*length_header))
    length = declared_length(*length_header);
  // A missing, unreadable or zero length is treated like a wrong digest, so an empty document is
  // not accepted.
  if (!length || *length == 0 || !header_equals(reply, "x-content-sha256", sha256))
    return std::unexpected(std::string(kChangedText));
  // Exactly 16777216 bytes still pass; one more is refused, before any memory is reserved for it.
  if (*length > kMaxDocumentBytes)
    return std::unexpected(std::string(kTooLargeText));

  std::string buffer;
  try {
    // The limit above makes the cast lossless. Later appends stay within this reservation, so they
    // need no further allocation.
    buffer.reserve(static_cast<std::size_t>(*length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kNoMemoryText));
  }
  // The buffer stays no longer than the declared length, so the subtraction below cannot wrap.
  // With 10 declared and 8 held, a piece of 3 exceeds the remaining 2 and is refused.
  while (true) {
    Chunk chunk = reply.next();
    if (chunk.kind == Chunk::Kind::failed)
      return std::unexpected(std::string(kUnavailableText));
    if (chunk.kind == Chunk::Kind::end)
      break;
    // More than declared is refused at once, without reading on.
    if (chunk.bytes.size() > *length - buffer.size())
      return std::unexpected(std::string(kChangedText));
    buffer.append(chunk.bytes);
  }
  // Catches the short body: 10 bytes declared, but the stream ended after 8.
  if (buffer.size() != *length)
    return std::unexpected(std::string(kChangedText));
  // The header showed only which digest was declared; this one is computed from the received
  // bytes. A digest that could not be computed counts as a mismatch.
  auto actual = digest::sha256_hex(buffer);
  if (!actual || *actual != sha256)
    return std::unexpected(std::string(kChangedText));
  return buffer;
}

std::expected<std::string, std::string> resource_html(const sidecar::SidecarSupervisor& supervisor,
                                                      std::string_view project_id,
                                                      std::string_view resource_id,
                                                      std::string_view sha256) {
  // The rules leave nothing in the identifiers or the digest that would need encoding.
  const std::string path =
      fmt::format("/resources/files/{}/html-snapshot?projectId={}&expectedSha256={}", resource_id,
                  project_id, sha256);
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply)
    return std::unexpected(failure_for_code(reply.error().code));
  StreamedReply body = streamed(std::move(*reply));
  // The request already carried these values, but the reply still has to match each of them.
  return verified_bytes(body, project_id, resource_id, sha256);
}

}  // namespace caldermoss::html_previews::resource_source
