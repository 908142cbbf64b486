/*
 * Turns a URL path into an HTTP-like response built from Brotli-compressed static entries.
 * serve_app_content decodes the path, tries up to four keys against an AssetProvider, and takes
 * the content type and policy header from the key that matched, not from the path requested.
 * EmbeddedAssets finds a table row through index_ and decompresses it on every get, keeping no
 * decompressed copy. The rows point at bytes it does not own, so the static table's data must
 * outlive it.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

#include "digest/digest.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::platform {
namespace {

constexpr std::size_t kGrowStep = 4096;

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr)
    return std::nullopt;
  // The stored size is only a first guess at the output size; the minimum of 1 gives the decoder
  // room even for empty input.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 1));
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  std::optional<std::vector<std::uint8_t>> result;
  while (true) {
    // Both output values are recomputed each round because the resize below may move the buffer.
    // avail_in and next_in carry over, since the decoder resumes where it stopped reading.
    std::size_t avail_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    auto rc =
        BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = static_cast<std::size_t>(next_out - out.data());
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after the stream are corruption.
      if (avail_in == 0) {
        out.resize(written);
        result = std::move(out);
      }
      // Leaves by break, not return, so that the decoder is destroyed below. With trailing bytes
      // the result is still empty here.
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // The buffer grows by a fixed step: 100 stored bytes give capacities of 100, 4196, 8292 and
      // so on.
      out.resize(out.size() + kGrowStep);
      continue;
    }
    break;  // error, or the input ended before the stream did
  }
  BrotliDecoderDestroyInstance(dec);
  return result;
}

std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  // The library reports a bound of 0 when the real one does not fit in size_t.
  if (size == 0)
    size = data.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            data.data(), &size, out.data()) == BROTLI_FALSE) {
    // Even empty data compresses to at least one byte, so an empty vector can only mean failure.
    return {};
  }
  // The encoder has replaced the capacity in size with the number of bytes written.
  out.resize(size);
  return out;
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedAsset> table,
                               std::vector<std::string> script_hashes,
                               std::map<std::string, std::vector<std::string>> page_hashes)
    : table_(table.begin(), table.end()), script_hashes_(std::move(script_hashes)) {
  // emplace keeps the first row of a repeated key; for_each still visits the later ones, but get
  // never reaches them.
  for (std::size_t i = 0; i < table_.size(); ++i)
    index_.emplace(std::string(table_[i].key), i);
  for (auto& [k, v] : page_hashes)
    page_hashes_.emplace(k, std::move(v));
}

// A missing key and an entry that fails to decompress both give nothing, so serve_app_content
// moves on to its next candidate in either case.
std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end())
    return std::nullopt;
  const EmbeddedAsset& a = table_[it->second];
  return brotli_decompress(std::span<const std::uint8_t>(a.data, a.size));
}

// A page without hashes of its own still gets the shared script list.
std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out;
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end())
    out = it->second;
  out.insert(out.end(), script_hashes_.begin(), script_hashes_.end());
  return out;
}

void EmbeddedAssets::for_each(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn) const {
  for (const auto& a : table_)
    fn(a.key, std::span<const std::uint8_t>(a.data, a.size));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name))
      return v;
  }
  return std::nullopt;
}

std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
      {".pdf", "application/pdf"},
  };
  // The dot is part of each suffix, so "app.js.map" matches only ".map" and "x.mjs" does not match
  // ".js"; the order of rows does not matter.
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(key, ext))
      return std::string(type);
  }
  return "application/octet-stream";
}

std::string percent_decode_path(std::string_view path) {
  return text::lossy_utf8(percent_decode_bytes(path));
}

std::string percent_decode_bytes(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Two characters must follow the "%". "a%20b" becomes "a b", while "%zz" or a "%" at the end
    // is copied unchanged instead of failing.
    if (path[i] == '%' && i + 2 < path.size()) {
      if (auto byte = digest::from_hex(path.substr(i + 1, 2))) {
        raw.push_back(static_cast<char>(byte->front()));
        i += 2;
        continue;
      }
    }
    raw.push_back(path[i]);
  }
  return raw;
}

Response serve_app_content(const AssetProvider& assets, std::string_view path,
                           const SecurityConfig& security) {
  std::string_view p = path;
  // Cutting before decoding keeps an encoded "%3F" or "%23" as part of the name.
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos)
    p = p.substr(0, cut);
  if (p.ends_with('/'))
    p.remove_suffix(1);
  std::string decoded = percent_decode_path(p);
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    name = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }
  // "/projects/42/?tab=1" arrives here as "projects/42" and tries "/projects/42",
  // "/projects/42.html", "/projects/42/index.html", then "/index.html". The last one lets routes
  // known only to the front end load the main page with status 200.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  std::optional<std::vector<std::uint8_t>> body;
  std::string used;
  for (const auto& key : candidates) {
    body = assets.get(key);
    if (body) {
      used = key;
      break;
    }
    log::debug("no application content under {}", key);
  }
  Response r;
  if (!body) {
    log::error("application content not found for {}", p);
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain");
    static constexpr std::string_view kText = "asset not found";
    r.body.assign(kText.begin(), kText.end());
    return r;
  }
  bool html = used.ends_with(".html");
  if (html) {
    std::string page = text::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    body->assign(page.begin(), page.end());
  }
  r.status = 200;
  r.headers.emplace_back("Content-Type", html ? "text/html" : content_type_for(used));
  if (html && security.csp) {
    std::string policy = *security.csp;
    std::string hashes;
    // Hashes are joined as given, each with a leading space, so the provider must supply them in
    // full policy syntax, quotes included.
    for (const auto& h : assets.csp_hashes(used))
      hashes += " " + h;
    if (!hashes.empty()) {
      // Our pages' scripts are allowed by their hashes, added to script-src.
      if (auto pos = policy.find("script-src"); pos != std::string::npos) {
        // The hashes go at the end of the directive: "script-src 'self'; img-src *" becomes
        // "script-src 'self' HASH; img-src *".
        auto end = policy.find(';', pos);
        policy.insert(end == std::string::npos ? policy.size() : end, hashes);
      } else {
        if (!policy.empty() && !policy.ends_with(';'))
          policy += ";";
        // Once script-src exists, browsers no longer apply default-src to scripts, so the new
        // directive has to name 'self' itself.
        policy += " script-src 'self'" + hashes;
      }
    }
    r.headers.emplace_back("Content-Security-Policy", policy);
  }
  r.body = std::move(*body);
  return r;
}

}  // namespace caldermoss::platform
