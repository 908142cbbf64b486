#pragma once

// Owner-only files written once and read back with a size cap, all relative to an open directory
// handle. Nothing here ever replaces an existing entry or follows a link. Every change is flushed
// to stable storage, first the file and then the directory that names it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::owned_files {

enum class FileErrorKind {
  invalid_name,    // not a single path component
  dup_failed,      // the directory handle could not be duplicated
  create_failed,   // the temporary file could not be created
  write_failed,    // writing the bytes failed
  sync_failed,     // flushing a file or directory failed
  publish_failed,  // the final name exists, or the move into place failed
  open_failed,     // the file could not be opened (missing, a link, ...)
  stat_failed,     // the open file could not be examined
  not_owner_only,  // owned by another user, or readable by group or others
  not_regular,     // not a regular file
  too_large,       // larger than the caller's cap
  read_failed,     // reading failed
  size_changed,    // the number of bytes read differs from the size examined
  modes_not_kept,  // made, but its file system shows another mode whatever is asked (exFAT, NTFS)
};

struct FileError {
  FileErrorKind kind;
  int os_error = 0;  // errno of the failing call, 0 when there was none
};

// True for an absolute path without ".." that names, itself and not through a link, a directory of
// the effective user that neither group nor others may write in: a root whose entries no one else
// can rename or replace. At or below the data folder this process holds, the folder held there.
bool unshared_directory(const std::filesystem::path& path);

// True for one path component: not empty, not "." or "..", no NUL, "/" or "\".
bool valid_name(std::string_view name);

// fsync, retried while interrupted. Returns errno on failure.
std::expected<void, int> full_sync(int fd);

// Writes every byte, retrying short writes and interruptions. Returns errno on failure (EIO when
// a write makes no progress).
std::expected<void, int> write_all(int fd, std::span<const std::byte> bytes);
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Flushes a directory through a duplicate of its handle.
std::expected<void, FileError> sync_directory(int dirfd);

// The names in the open directory `directory` ("." and ".." left out), read through a duplicate
// so that `directory` stays usable; none when it cannot be read.
std::vector<std::string> names_in(int directory);

enum class RenameOutcome { moved, exists, cross_device };

// renameat2(RENAME_NOREPLACE). EEXIST and ENOTEMPTY give `exists`, EXDEV gives `cross_device`;
// any other failure is returned as errno. No fallback: works for files and directories alike.
std::expected<RenameOutcome, int> rename_no_replace(int from_dir, std::string_view from_name,
                                                    int to_dir, std::string_view to_name);

// True for a name StagedFile::write gives its temporary file.
bool temporary_name(std::string_view name);

// A directory where writers that ended early may have left temporary files, looked into down to
// `depth` levels of subdirectories, none of them by a name in `skipped` (content that is not ours).
struct TemporaryArea {
  std::filesystem::path root;
  int depth = 0;
  std::vector<std::string> skipped;
};

using TemporaryNameTest = bool (*)(std::string_view name);

// A moment no later than the change time of any file this process makes, unless the clock is set
// back: the coarse clock that file times come from, read as this module is loaded, before the
// program's own code runs.
std::chrono::system_clock::time_point process_start();

struct AbandonedSweep {
  std::size_t removed = 0;
  // Other processes whose open files were listed: none when every candidate was this run's own.
  std::size_t processes_read = 0;
};

// How the sweep learns whether another process holds a candidate: by asking the kernel for the
// file (a write lease, granted only while nobody else has it open), and where the file system
// keeps no leases or its leases are not this kernel's own, from the open files of the processes
// /proc shows; or from /proc alone.
enum class Holders { kernel_first, proc_only };

// Whether the leases of the file system that `fd` is on are this kernel's own (a local disk or
// memory file system, or FUSE), so that a refused lease means a process here has the file open.
// False for a network share, a type not known, or when the type cannot be read.
bool leases_are_local(int fd);

// Removes the temporary files of writers that ended before publishing them. A candidate has a
// name one of `names` accepts and is a regular file of this user with one link and at most mode
// 0600, in a directory of this user that no one else may write in, reached from a root without
// following a link or leaving its file system. A writer holds its temporary file open for as
// long as it may still publish it, so a candidate is kept when it was changed or made at or after
// `started` (a write of this run, possibly in flight), when this process holds it, and otherwise
// when any other process holds it. Other processes' open files are read only for the candidates
// the kernel could not decide, and only when some are; without a readable /proc those are kept.
// `held_off`, when given, is asked at that point too, once: true keeps every one of them.
AbandonedSweep remove_abandoned_temporaries(std::span<const TemporaryArea> areas,
                                            std::span<const TemporaryNameTest> names,
                                            std::chrono::system_clock::time_point started,
                                            bool (*held_off)() = nullptr,
                                            Holders holders = Holders::kernel_first);

// A file written and flushed under a temporary name (".tmp" and six random letters or digits)
// in a directory, waiting to be published under its final name. The temporary file is removed
// when the value is destroyed unpublished, so a failed write leaves nothing behind.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& temporary_name() const { return temporary_; }

  // Moves the file to `name` without replacing anything, then flushes the directory. Where the
  // file system has no exclusive rename, a hard link followed by removal of the temporary name
  // does the same (and the rename is not tried again in this process). An existing name gives
  // `publish_failed` with EEXIST. A failed final directory flush gives `sync_failed`; the file
  // then already exists under its name.
  std::expected<void, FileError> publish(std::string_view name);

  // Creates the temporary file (mode 0600, or `mode`), writes `bytes` and flushes them.
  static std::expected<StagedFile, FileError> write(int dirfd, std::span<const std::byte> bytes,
                                                    mode_t mode = 0600);

 private:
  StagedFile(unique_fd::UniqueFd dirfd, unique_fd::UniqueFd fd, std::string temporary);
  void discard() noexcept;

  unique_fd::UniqueFd dirfd_;  // our own duplicate of the directory handle
  unique_fd::UniqueFd fd_;
  std::string temporary_;
  bool published_ = false;
};

// Writes `bytes` as a new owner-only file `name` in the directory: temporary name, flush,
// publish without replacing, directory flush. On any failure before publishing no file of that
// name is created and the temporary file is removed.
std::expected<void, FileError> write_new_private_file(int dirfd, std::string_view name,
                                                      std::span<const std::byte> bytes);
std::expected<void, FileError> write_new_private_file(int dirfd, std::string_view name,
                                                      std::string_view bytes);

enum class Ownership {
  owner_only,  // owned by the effective user, no group or other permission bits
  any,
};

// Reads a regular file of at most `max` bytes without following a link. The file must keep its
// examined size while it is read.
std::expected<std::string, FileError> read_capped(int dirfd, std::string_view name,
                                                  std::uint64_t max,
                                                  Ownership ownership = Ownership::owner_only);

// Opens `name` in the directory for reading and writing, as it stands: a link is not followed
// and a FIFO does not wait for a writer. It must be a regular file of the effective user with one
// link and mode 0600 (`not_owner_only` or `not_regular` otherwise). Where there is none and
// `make` holds, it is made so (`create_failed` when that fails, `modes_not_kept` when the file
// system does not keep its mode, and then nothing is left), and `made`, when given, says so;
// otherwise `open_failed`.
std::expected<unique_fd::UniqueFd, FileError> open_private_file(int dirfd, std::string_view name,
                                                                bool make, bool* made = nullptr);

// Whether the file this process just made as `fd`, at `name` in the directory, reads as a private
// file of the effective user (a regular file, one link, mode 0600), asked once more where a umask
// took a bit away. A file system that keeps no Unix modes (exFAT, NTFS through FUSE) shows its own
// whatever is asked: the file is then removed again, as nothing could use it later, where it is
// still the one at the name.
bool made_private(int dirfd, std::string_view name, int fd);

// Reads the open `fd` to its end, at most `max` bytes: for a file whose size tells nothing, as
// the kernel's own (/proc, cgroupfs) write theirs as they are read. Room for `expected` bytes is
// taken before the first read.
std::expected<std::string, FileError> read_to_end(int fd, std::uint64_t max,
                                                  std::size_t expected = 0);

}  // namespace caldermoss::owned_files
