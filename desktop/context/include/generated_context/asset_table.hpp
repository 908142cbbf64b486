#pragma once

// The embedded front end as generated at build time: every file Brotli-compressed under its key.

#include <cstddef>
#include <span>
#include <string_view>

namespace caldermoss::generated_context {

struct AssetEntry {
  std::string_view key;                   // "/index.html": exact, case-sensitive
  std::span<const unsigned char> stored;  // Brotli stream
  std::size_t size;                       // bytes after decompression
};

// Every entry, ascending by key; the release manifest for diagnostics among them.
std::span<const AssetEntry> asset_table();

// "'sha256-<base64>'" of every script entry, sorted; duplicates kept.
std::span<const std::string_view> script_hash_list();

// The text of "/forvale-diagnostics.json".
std::string_view diagnostics_manifest_text();

}  // namespace caldermoss::generated_context
