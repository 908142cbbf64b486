#include "framework/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace caldermoss::platform {
namespace {

constexpr std::size_t kGrowStep = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80)
    return 1;
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0)
      lo = 0xA0;
    if (c == 0xED)
      hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0)
      lo = 0x90;
    if (c == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  if (b(i + 1) < lo || b(i + 1) > hi)
    return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF)
      return 0;
  }
  return n;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size())
    return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr)
    return std::nullopt;
  std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 1));
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::size_t written = 0;
  std::optional<std::vector<std::uint8_t>> result;
  while (true) {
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
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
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
  if (size == 0)
    size = data.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            data.data(), &size, out.data()) == BROTLI_FALSE) {
    return {};
  }
  out.resize(size);
  return out;
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedAsset> table,
                               std::vector<std::string> script_hashes,
                               std::map<std::string, std::vector<std::string>> page_hashes)
    : table_(table.begin(), table.end()), script_hashes_(std::move(script_hashes)) {
  for (std::size_t i = 0; i < table_.size(); ++i)
    index_.emplace(std::string(table_[i].key), i);
  for (auto& [k, v] : page_hashes)
    page_hashes_.emplace(k, std::move(v));
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end())
    return std::nullopt;
  const EmbeddedAsset& a = table_[it->second];
  return brotli_decompress(std::span<const std::uint8_t>(a.data, a.size));
}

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
    if (k.size() == name.size() && ends_with_ci(k, name))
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
  for (const auto& [ext, type] : kTypes) {
    if (ends_with_ci(key, ext))
      return std::string(type);
  }
  return "application/octet-stream";
}

std::string percent_decode_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(path[i]);
  }
  return utf8_lossy(raw);
}

Response serve_app_content(const AssetProvider& assets, std::string_view path,
                           const SecurityConfig& security) {
  std::string_view p = path;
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
  }
  Response r;
  if (!body) {
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain");
    static constexpr std::string_view kText = "asset not found";
    r.body.assign(kText.begin(), kText.end());
    return r;
  }
  bool html = used.ends_with(".html");
  if (html) {
    std::string text =
        utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    body->assign(text.begin(), text.end());
  }
  r.status = 200;
  r.headers.emplace_back("Content-Type", html ? "text/html" : content_type_for(used));
  if (html && security.csp) {
    std::string policy = *security.csp;
    std::string hashes;
    for (const auto& h : assets.csp_hashes(used))
      hashes += " " + h;
    if (!hashes.empty()) {
      // Our pages' scripts are allowed by their hashes, added to script-src.
      if (auto pos = policy.find("script-src"); pos != std::string::npos) {
        auto end = policy.find(';', pos);
        policy.insert(end == std::string::npos ? policy.size() : end, hashes);
      } else {
        if (!policy.empty() && !policy.ends_with(';'))
          policy += ";";
        policy += " script-src 'self'" + hashes;
      }
    }
    r.headers.emplace_back("Content-Security-Policy", policy);
  }
  r.body = std::move(*body);
  return r;
}

}  // namespace caldermoss::platform
