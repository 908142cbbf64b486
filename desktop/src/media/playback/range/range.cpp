/*
 * Answers one request for a granted file. respond settles the method first, opens the file through
 * open_verified, takes the range from the Range header, reads it with pread and verifies the
 * file's identity before any byte goes out. A successful GET or HEAD is answered with 206 even
 * without a Range header and covers at most kMaxBody bytes, so a player fetches a longer file in
 * several requests. Byte positions are inclusive throughout, which is why lengths add 1 and ends
 * subtract 1.
 */
#include "media/playback/range/range.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "text/ascii.hpp"

namespace caldermoss::media_playback::range {
namespace {

// Header names are compared without regard to case, and the first match wins.
std::optional<std::string> request_header(const platform::SchemeRequest& request,
                                          std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (text::ascii_iequals(key, name))
      return value;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

// One leading "+" is dropped because from_chars does not accept it. A number above 2^64 - 1 gives
// none instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// A value with a byte outside tab and the visible ASCII range is treated as no header at all.
bool plain(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

void add(platform::Response& response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::optional<ByteRange> parse(std::string_view value, std::uint64_t size) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !value.starts_with(kUnit))
    return std::nullopt;
  auto rest = value.substr(kUnit.size());
  const auto dash = rest.find('-');
  // A comma means several ranges; such a value is refused as a whole, since the response carries
  // one part only.
  if (dash == std::string_view::npos || rest.find(',') != std::string_view::npos)
    return std::nullopt;
  const auto first = trim(rest.substr(0, dash));
  const auto second = trim(rest.substr(dash + 1));
  ByteRange range;
  // The suffix form counts from the end. With size 1000, "bytes=-200" gives 800 to 999 and
  // "bytes=-5000" gives the whole file, 0 to 999; "bytes=-0" asks for nothing and gives none.
  if (first.empty()) {
    auto suffix = number(second);
    if (!suffix || *suffix == 0)
      return std::nullopt;
    range.start = *suffix > size ? 0 : size - *suffix;
    range.end = size - 1;
  } else if (second.empty()) {
    auto start = number(first);
    if (!start)
      return std::nullopt;
    range.start = *start;
    range.end = size - 1;
  } else {
    // An end past the file is cut: with size 1000, "bytes=900-5000" gives 900 to 999. "bytes=5-2"
    // is malformed.
    auto start = number(first);
    auto end = number(second);
    if (!start || !end || *start > *end)
      return std::nullopt;
    range.start = *start;
    range.end = std::min(*end, size - 1);
  }
  // Catches "bytes=1000-" for size 1000, and also "bytes=2000-3000", whose end was cut to 999,
  // below its start. A returned range therefore has start <= end < size.
  if (range.start >= size)
    return std::nullopt;
  return range;
}

platform::Response empty(int status) {
  platform::Response response;
  response.status = status;
  add(response, "Cache-Control", "no-store");
  add(response, "X-Content-Type-Options", "nosniff");
  return response;
}

// The request's own origin is sent back, so the answer differs by origin and Vary has to say so. A
// request without Origin gets none of these headers.
void with_page_access(platform::Response& response, const platform::SchemeRequest& request) {
  auto origin = request_header(request, "Origin");
  if (!origin)
    return;
  add(response, "Access-Control-Allow-Origin", *origin);
  add(response, "Access-Control-Expose-Headers", "content-range");
  add(response, "Vary", "Origin");
}

platform::Response respond(const AuthorizedFile& file, const platform::SchemeRequest& request) {
  const bool head = request.method == "HEAD";
  // A preflight is answered without opening the file. It allows "range" so that a page's script
  // may send that header.
  if (request.method == "OPTIONS") {
    auto response = empty(204);
    with_page_access(response, request);
    add(response, "Access-Control-Allow-Methods", "GET, HEAD");
    add(response, "Access-Control-Allow-Headers", "range");
    return response;
  }
  if (request.method != "GET" && !head)
    return empty(405);

  auto fd = confinement::open_verified(file.confined);
  if (!fd)
    return empty(404);
  const auto size = file.byte_size;
  // byte_size must be at least 1, or size - 1 would wrap around; confine_source and
  // confine_conversation_source refuse 0.
  ByteRange range{0, size - 1};
  auto header = request_header(request, "Range");
  // A value that is not plain is ignored and the file is served from its start, while a plain one
  // that parse refuses ends in 416.
  if (header && plain(*header)) {
    auto asked = parse(*header, size);
    if (!asked) {
      auto response = empty(416);
      add(response, "Content-Range", "bytes */" + std::to_string(size));
      return response;
    }
    range = *asked;
  }
  // For a file of 10 MiB, "bytes=0-" asks for 0 to 10485759 and is cut to 0 to 4194303, a length
  // of 4194304.
  range.end = std::min(range.end, range.start + (kMaxBody - 1));
  const auto length = range.end - range.start + 1;

  std::vector<std::uint8_t> body;
  if (!head) {
    body.resize(length);
    std::size_t done = 0;
    // pread may deliver less than asked, so it is repeated from where it stopped until the length
    // is full; an interrupted call is simply tried again.
    while (done < length) {
      const auto got = ::pread(fd->get(), body.data() + done, length - done,
                               static_cast<off_t>(range.start + done));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return empty(404);  // the file shrank or could not be read
      done += static_cast<std::size_t>(got);
    }
    // Must follow the last read: a file rewritten during the loop could leave old and new bytes
    // mixed in the body, which is then thrown away.
    if (!confinement::verify_unchanged(file.confined, fd->get()))
      return empty(404);
  }
  // HEAD gets here with an empty body but with the length and range that a GET would report.
  auto response = empty(206);
  with_page_access(response, request);
  add(response, "Content-Type", file.mime_type);
  add(response, "Accept-Ranges", "bytes");
  add(response, "Content-Length", std::to_string(length));
  add(response, "Content-Range",
      "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
          std::to_string(size));
  response.body = std::move(body);
  return response;
}

}  // namespace caldermoss::media_playback::range
