#pragma once

// The attempt's staging directory, shared with the agent service: the lease that binds it to
// this run of the application, the confinement and checking of its inputs, and the writer of its
// one output. Every open goes through a directory handle, refuses links and does not block on a
// special file, so a path swapped under us is refused rather than followed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "digest/digest.hpp"
#include "media/generation/contracts/contracts.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::media_generation::staging {

using contracts::MediaFailure;
using contracts::MediaInput;
using contracts::MediaNativeClaim;
using contracts::OutputFormat;
using contracts::StagedOutput;

inline constexpr std::string_view kStagingDirName = "media-generation-staging";
inline constexpr std::string_view kLeaseName = "native.lease";
inline constexpr std::string_view kSettledName = "native.settled";
inline constexpr std::string_view kInputsDirName = "inputs";
inline constexpr std::size_t kHeadBytes = 4096;

class AttemptStaging {
 public:
  // <root>/media-generation-staging/<attempt>, each a real directory.
  static std::expected<std::filesystem::path, MediaFailure> resolve(
      const std::filesystem::path& root, std::string_view attempt);
  // Writes the lease marker; a second lease of one directory fails.
  static std::expected<AttemptStaging, MediaFailure> lease(const std::filesystem::path& root,
                                                           std::string_view attempt,
                                                           std::string_view nonce);

  const std::filesystem::path& directory() const { return directory_; }
  // The open attempt directory; markers and the output are made relative to it.
  int directory_fd() const { return dir_.get(); }

  // The staged output path, which the claim's outputPath must name.
  std::expected<std::filesystem::path, MediaFailure> output_path(
      const MediaNativeClaim& claim) const;
  // The input's path when it names one plain file directly under inputs/.
  std::expected<std::filesystem::path, MediaFailure> input_path(const MediaInput& input) const;

  // Opens inputs/<name> through the inputs directory handle, no links followed.
  std::expected<unique_fd::UniqueFd, MediaFailure> open_input(const MediaInput& input) const;

 private:
  AttemptStaging(std::filesystem::path directory, unique_fd::UniqueFd dir)
      : directory_(std::move(directory)), dir_(std::move(dir)) {}
  std::filesystem::path directory_;
  unique_fd::UniqueFd dir_;
};

// A new owner-only file, synced; never replaces one.
std::expected<void, MediaFailure> create_marker(int dirfd, std::string_view name,
                                                std::string_view bytes);

// Opens `name` below `dirfd` read-only, checked to be a regular file of `size` before and after
// the open, the same file both times.
std::expected<unique_fd::UniqueFd, MediaFailure> open_verified(int dirfd, std::string_view name,
                                                               std::uint64_t size);
// The input's bytes, checked against its declared size and digest.
std::expected<std::string, MediaFailure> read_verified_input(const AttemptStaging& staging,
                                                             const MediaInput& input);
// The same check, streamed, keeping nothing.
std::expected<void, MediaFailure> verify_input_file(const AttemptStaging& staging,
                                                    const MediaInput& input);
std::expected<void, MediaFailure> verify_digest(std::string_view bytes, const MediaInput& input);

// The one output of an attempt: size-capped, digested as written, checked by its first bytes at
// the end. Dropped unfinished, it removes its file.
class StagedWriter {
 public:
  static std::expected<StagedWriter, MediaFailure> create(const AttemptStaging& staging,
                                                          std::uint64_t limit, OutputFormat format);
  StagedWriter(StagedWriter&& other) noexcept;
  StagedWriter& operator=(StagedWriter&&) = delete;
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;
  ~StagedWriter();

  std::expected<void, MediaFailure> write(std::string_view bytes);
  // Leaves the file in place; any failure removes it.
  std::expected<StagedOutput, MediaFailure> finish();

  std::uint64_t written() const { return written_; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t room() const { return limit_ - written_; }
  bool finished() const { return finished_; }
  OutputFormat format() const { return format_; }

 private:
  StagedWriter(unique_fd::UniqueFd dir, std::string name, unique_fd::UniqueFd file,
               std::uint64_t limit, OutputFormat format);
  std::expected<StagedOutput, MediaFailure> seal();
  void discard() noexcept;

  unique_fd::UniqueFd dir_;
  std::string name_;  // emptied once finished, so the file stays
  unique_fd::UniqueFd file_;
  std::string head_;
  digest::Sha256 hasher_;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = 0;
  OutputFormat format_;
  bool finished_ = false;
};

}  // namespace caldermoss::media_generation::staging
