#pragma once

// The embedded front end: a provider of decompressed entries by key, and the framework's rule for
// serving a request of application content from it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/config.hpp"

namespace caldermoss::platform {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decompressed bytes of the entry with exactly this key ("/index.html"), or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // The page's own inline hashes followed by the script hash list.
  virtual std::vector<std::string> csp_hashes(std::string_view page_key) const = 0;
  // Every entry, key and stored (compressed) bytes, in table order.
  virtual void for_each(
      const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& fn)
      const = 0;
};

// One row of a generated static table: key and Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Brotli-backed provider over a static table. Safe to call from any thread at once: every get
// decompresses into its own buffer.
class EmbeddedAssets final : public AssetProvider {
 public:
  EmbeddedAssets(std::span<const EmbeddedAsset> table, std::vector<std::string> script_hashes,
                 std::map<std::string, std::vector<std::string>> page_hashes = {});

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view page_key) const override;
  void for_each(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& fn)
      const override;

  std::size_t size() const { return table_.size(); }
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  std::vector<EmbeddedAsset> table_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Brotli helpers (RFC 7932). Decompression fails on corrupt or truncated input.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> data, int quality = 11);

// An HTTP-like response: to a request of application content or of a URI scheme.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  // The first header with this name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// Content type chosen from the entry's name ("text/html", "text/javascript", ...).
std::string content_type_for(std::string_view key);

// Percent-decoding of a URL path; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);
// The same decoding with the bytes kept as they are, for callers that refuse what is not UTF-8.
std::string percent_decode_bytes(std::string_view path);

// Serves one request of application content. `path` is the URL path ("/", "/projects/42"); a
// query or fragment is ignored. The lookup: drop one trailing "/", percent-decode, empty means
// "index.html", then the key, key + ".html", key + "/index.html", then "/index.html". HTML is
// served as UTF-8 text. A Content-Security-Policy header is added only when `security.csp` is set.
Response serve_app_content(const AssetProvider& assets, std::string_view path,
                           const SecurityConfig& security);

}  // namespace caldermoss::platform
