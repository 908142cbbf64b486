#pragma once

// A directory held by an open handle. Its children are reached only relative to that handle, one
// checked name at a time, and links are never followed. What is read is the very object that was
// examined: identities are compared before opening, after opening and after the last byte.
//
// Each held directory knows how it is recognised again, and hands that on to the directories
// reached through it: a source in full, since any change of it must be seen; a place that others
// write in (a destination, a workspace, a shared root) by `same_directory`, since its size and
// times change with every entry anyone makes there. Files are always compared in full.
//
// A path in the data folder this process holds is opened through the folder held and recognised
// by its entry there, not by what is at the path now (held_entry.hpp); any other path by the path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/faults.hpp"
#include "file_access/identity.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::file_access {

using unique_fd::UniqueFd;

struct ReadResult {
  std::string bytes;
  FileIdentity identity;
};

struct DigestResult {
  FileIdentity identity;
  std::string digest;  // SHA-256, 64 lower-case hexadecimal characters
};

using IdentityPredicate = bool (*)(const FileIdentity& handle, const FileIdentity& path);

// Full equality: a source's directories, whose every change must be seen.
bool identities_equal(const FileIdentity& handle, const FileIdentity& path);

class SourceDirectory {
 public:
  SourceDirectory(SourceDirectory&&) noexcept = default;
  SourceDirectory& operator=(SourceDirectory&&) noexcept = default;
  SourceDirectory(const SourceDirectory&) = delete;
  SourceDirectory& operator=(const SourceDirectory&) = delete;

  // Opens the canonical form of `path` as a source; `matches` compares the handle's identity with
  // the path's at the opening only.
  static std::expected<SourceDirectory, Fault> open_matching(const std::filesystem::path& path,
                                                             IdentityPredicate matches);
  // Opens the canonical form of `path` as a place, recognised by `same_directory` now and later.
  static std::expected<SourceDirectory, Fault> open_place(const std::filesystem::path& path);
  // Takes over `handle`, which must be a directory, recognised from now on by `recognised_by`
  // (pass a held directory's own to make a duplicate of it).
  static std::expected<SourceDirectory, Fault> from_handle(
      UniqueFd handle, std::filesystem::path path,
      IdentityPredicate recognised_by = identities_equal);

  const std::filesystem::path& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  int fd() const { return handle_.get(); }
  IdentityPredicate recognises() const { return recognises_; }

  // The path still names this very directory, as it is recognised.
  std::expected<void, Fault> revalidate() const;
  // The path is still canonical.
  std::expected<void, Fault> check_canonical_path() const;
  std::expected<SourceDirectory, Fault> current_picked() const;
  // Walks "/"-separated segments (empty segments skipped) one `directory` at a time.
  std::expected<SourceDirectory, Fault> relative_directory(std::string_view relative) const;
  std::expected<SourceDirectory, Fault> directory(std::string_view name) const;
  // The child's identity as examined (a link as the link), or absent when it does not exist.
  std::expected<std::optional<FileIdentity>, Fault> metadata(std::string_view name) const;
  std::expected<UniqueFd, Fault> open_leaf(std::string_view name, bool as_directory) const;
  std::expected<std::string, Fault> read_link(std::string_view name) const;
  std::expected<UniqueFd, Fault> handle() const;
  // Sorted by bytes; "." and ".." are never listed.
  std::expected<std::vector<std::string>, Fault> names(std::uint64_t max_names,
                                                       const WalkControl& control) const;
  std::expected<ReadResult, Fault> read(std::string_view name, std::uint64_t max_bytes,
                                        const WalkControl& control) const;
  // Streams the file through SHA-256, writing each chunk to `output` when it is not -1.
  std::expected<DigestResult, Fault> stream(std::string_view name, std::uint64_t max_bytes,
                                            const WalkControl& control, int output = -1) const;
  std::expected<void, Fault> verify_digest(std::string_view name, std::uint64_t max_bytes,
                                           const WalkControl& control,
                                           std::string_view expected) const;
  // Copies the entry "index" to a new owner-only file at `destination` and flushes it.
  std::expected<DigestResult, Fault> snapshot(const std::filesystem::path& destination,
                                              const WalkControl& control) const;

  static constexpr std::uint64_t kSnapshotLimit = 536870912;
  static constexpr std::size_t kLinkTargetMax = 4096;

 private:
  SourceDirectory(std::filesystem::path path, FileIdentity identity, UniqueFd handle,
                  IdentityPredicate recognised_by)
      : path_(std::move(path)),
        identity_(identity),
        handle_(std::move(handle)),
        recognises_(recognised_by) {}
  static std::expected<SourceDirectory, Fault> open_as(const std::filesystem::path& path,
                                                       IdentityPredicate matches,
                                                       IdentityPredicate recognised_by);

  std::filesystem::path path_;
  FileIdentity identity_;
  UniqueFd handle_;
  IdentityPredicate recognises_;
};

}  // namespace caldermoss::file_access
