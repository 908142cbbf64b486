#pragma once

// Import paths that are safe on every platform a project may later be placed on, the key under
// which two spellings name one file, the digests that pin an approved file list, and Git's blob
// identity of streamed content. Nothing here touches the file system.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_manifest {

using source_fault::SourceFault;

inline constexpr std::size_t kPathMaxBytes = 4096;

// The text unchanged when it is a portable relative import path; UnsafePath otherwise.
std::expected<std::string, SourceFault> portable_path(std::string_view text);

// NFC, full lower case, NFC again: README.md and readme.MD, or "é" in either normal form, share a
// key. Never shown to anyone.
std::string collision_key(std::string_view text);

// Paths of one tree, added one by one: each must be portable, and no two may name the same file
// once case and normalisation are folded, nor a file be another's directory.
class UniquePaths {
 public:
  std::expected<void, SourceFault> add(std::string_view path);

 private:
  struct Seen {
    std::string written;
    bool directory = false;
  };
  std::map<std::string, Seen> keys_;
};

std::expected<void, SourceFault> assert_unique_paths(std::span<const std::string> paths);
std::expected<void, SourceFault> assert_unique_paths(std::span<const std::string_view> paths);

// Every reference an identifier, none twice; EvidenceIncomplete otherwise.
std::expected<void, SourceFault> unique_entry_refs(std::span<const std::string> refs);

// One approved file as the manifest digest sees it.
struct ManifestFile {
  std::uint64_t bytes = 0;
  bool executable = false;
  std::string blob_id;
};

// SHA-256 hex of the compact JSON list [[path,bytes,executable,blobId],...] in ascending byte
// order of the path; EvidenceIncomplete when a text is not UTF-8.
std::expected<std::string, SourceFault> metadata_digest(
    const std::map<std::string, ManifestFile>& manifest);

// JSON string writing with the minimal escaping the digests use; false for text that is not UTF-8.
bool append_digest_string(std::string& out, std::string_view text);

// Git's object id of a blob whose size is known before its content is streamed through.
class BlobHash {
 public:
  // SHA-256 for a repository of that object format, SHA-1 otherwise; the header is hashed here.
  BlobHash(bool sha256, std::uint64_t size);
  ~BlobHash();
  BlobHash(BlobHash&&) noexcept;
  BlobHash& operator=(BlobHash&&) noexcept;
  BlobHash(const BlobHash&) = delete;
  BlobHash& operator=(const BlobHash&) = delete;

  void update(std::string_view bytes);
  // 40 or 64 lower-case hex digits. DependencyUnavailable only when the crypto library fails.
  std::expected<std::string, SourceFault> finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace caldermoss::imports::source_manifest
