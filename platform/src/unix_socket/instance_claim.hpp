#pragma once

// One copy of the application per data folder. The copy that runs on a folder holds a write lock
// on the first byte of `.instance` inside it for as long as it lives; the kernel lets it go when
// the process ends, however that end comes. The lock belongs to the open file, not to the process
// (an open-file-description lock), so asking whether it is held from another descriptor of the
// same process sees it, and asking never takes it: a copy that starts meanwhile is not refused.
// The same file names, for a later start, where its holder listens (see single_instance).
//
// `.instance`, in the data folder:
//   made by       a start, only in a folder of this user; an existing file is opened, never made
//   read by       later starts (where the holder listens), the utility ("a copy runs")
//   removed by    the uninstall, with the folder (no copy holds it then); a running copy makes it
//                 again if anything else removes it
//   root start    (another user with the user's HOME) makes, opens and changes nothing there
//   restore, sync a file of another owner or mode, or a link, is said and left to the user
//   no modes      a folder whose file system shows its own modes whatever is asked (exFAT, NTFS):
//                 the file just made is removed again and the folder said to be no place for it
//   under a copy  removed, renamed or copied over, emptied, linked from a snapshot, given another
//                 owner or mode, mounted over, or its folder or one on the way to it moved aside
//                 (and back, or another put in its place) or mounted over: the copy takes the
//                 claim again on what is at the name; where another copy took it first, both
//                 copies say so, and the first claims it again once that copy has ended; a
//                 program that is no copy is named as a start names it
//   copy of home  the record names another machine or boot: a later start ends at once, saying so
//   other program a lock that names a process, or a file that names no copy that runs (an ended
//                 copy's record, this machine's earlier boot): a later start and the utility name
//                 the file and the holder (see claim_record)

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::platform::detail {

using unique_fd::UniqueFd;

inline constexpr std::string_view kInstanceClaimName = ".instance";

// The one line for a claim's file that is there but cannot be used (another owner, a mode others
// may read, a link, not a regular file): it names the file and what to do.
std::string unusable_claim_text(const std::filesystem::path& file);

// The one line for a data folder whose file system does not keep the mode a private file is made
// with (it keeps no Unix permissions): it says where the data folder can go instead.
std::string private_files_not_kept_text(const std::filesystem::path& data_dir);

// The one line for a data folder whose file system refuses locks.
std::string locks_refused_text(const std::filesystem::path& data_dir);

// Why the claim's file could not be opened.
enum class ClaimFault {
  not_ours,     // the folder is missing, not a folder, or not this user's: nothing was made
  cannot_make,  // a folder of ours where the file cannot be made (read-only, full)
  unusable,     // the file is there but is not a private regular file of this user
  failed,       // anything else
};
struct ClaimError {
  ClaimFault fault = ClaimFault::failed;
  std::string message;
};

// The claim's file in `data_dir`, opened for reading and writing without following a link. An
// existing file is opened as it is; an absent one is made (0600) only when the folder is this
// user's.
std::expected<UniqueFd, ClaimError> open_instance_claim(const std::filesystem::path& data_dir);

// Whether `fd` is still the claim of `data_dir`: the very file at the claim's name (same device
// and inode), its one link, a regular file of this user with mode 0600. A lock on anything else
// keeps no later start out.
bool claim_at_its_name(int fd, const std::filesystem::path& data_dir);

// Takes the claim on `fd` without waiting: false while another open file holds it. Otherwise the
// errno of a file system that refuses (ENOLCK, EINVAL).
std::expected<bool, int> take_instance_claim(int fd);

// The process that holds a POSIX lock in the claim's way, where the kernel says so (a lock of an
// open file names no process).
std::optional<pid_t> claim_holder(int fd);

// Whether a copy holds the claim of `data_dir` (this process's own claim counts). A folder or a
// file that is not there holds none; a file that cannot be used is an error carrying
// unusable_claim_text.
std::expected<bool, Error> instance_claim_held(const std::filesystem::path& data_dir);

// What the holder wrote in the file, at most `limit` bytes; empty while it has written nothing.
std::expected<std::string, Error> read_instance_claim(int fd, std::size_t limit);
// Replaces the file's text, on the holder's own descriptor: the lock stays where it is.
std::expected<void, Error> write_instance_claim(int fd, std::string_view text);

}  // namespace caldermoss::platform::detail
