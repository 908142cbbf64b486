#pragma once

// A private scratch file for bytes on their way to a provider: created exclusively under a
// random name in the system's temporary directory, readable and writable by the owner only, and
// removed when the value goes. It is reached only through the directory's handle, never by a
// path that a link could redirect, and every open is non-blocking, so a FIFO swapped in under the
// name can neither block a worker nor be read as the file.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::artifact_analysis::temporary_file {

class TemporaryFile {
 public:
  // errno of the failing call.
  static std::expected<TemporaryFile, int> create();

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int directory() const { return dir_.get(); }
  const std::string& name() const { return name_; }

  // Appends every byte; errno on failure.
  std::expected<void, int> write(std::string_view bytes);
  // Flushes what was written to the file system.
  std::expected<void, int> flush();

 private:
  TemporaryFile(unique_fd::UniqueFd dir, unique_fd::UniqueFd fd, std::string name)
      : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)) {}
  void remove() noexcept;

  unique_fd::UniqueFd dir_;
  unique_fd::UniqueFd fd_;
  std::string name_;
};

// Opens `name` below `dirfd` for reading: no link followed, non-blocking, and only a regular
// file. errno of the failing call (EINVAL for anything but a regular file).
std::expected<unique_fd::UniqueFd, int> open_regular(int dirfd, std::string_view name);

}  // namespace caldermoss::artifact_analysis::temporary_file
