#pragma once

// Writes runtime bundles for tests: a tar stream (hostile entries allowed) compressed with zstd
// or gzip, and a manifest that lists what the caller says.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/contracts/manifest.hpp"

namespace caldermoss::runtime::test_bundle {

struct TarEntry {
  enum class Type { file, directory, symlink, hardlink, fifo };
  Type type = Type::file;
  std::string path;
  std::string data;  // file contents
  std::string link;  // symlink target or hard-link name
  unsigned mode = 0644;
};

TarEntry file(std::string path, std::string data, unsigned mode = 0644);
TarEntry directory(std::string path);
TarEntry symlink(std::string path, std::string target);
TarEntry hardlink(std::string path, std::string names);

enum class Compression { zstd, gzip };

std::string tar_bytes(const std::vector<TarEntry>& entries, Compression compression);
// The same tar, zstd-compressed with a window of 2^window_log declared in the frame.
std::string zstd_with_window(const std::vector<TarEntry>& entries, int window_log);

contracts::RuntimeFile regular_record(const std::string& path, const std::string& data,
                                      bool executable = false);
contracts::RuntimeFile symlink_record(const std::string& path, const std::string& target);

// A manifest with one component rooted at "rt" listing `files`, and archive facts of `bytes`.
contracts::RuntimeBundleManifest manifest_for(std::vector<contracts::RuntimeFile> files,
                                              const std::string& bytes,
                                              const std::string& file_name = "bundle.tar.zst");
// The records of every file, symlink and hard link among `entries`.
std::vector<contracts::RuntimeFile> records_of(const std::vector<TarEntry>& entries);

void write_bytes(const std::filesystem::path& path, const std::string& bytes);
std::string sha256_hex(const std::string& bytes);

}  // namespace caldermoss::runtime::test_bundle
