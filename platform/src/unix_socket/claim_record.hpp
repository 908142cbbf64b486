#pragma once

// What a copy writes into the claim of its data folder, and what a later start or the utility
// makes of it: where the copy runs (this machine and boot, or another), which process it is, and
// where it listens. A host name may change under a running copy, two machines may share one, and
// a process id is handed out again: each is told by what stays the same while it lives (the
// machine's id and the boot's; the process's start time and pid namespace beside its id).
//
//   const auto holder = detail::holder_of(claim_fd);   // after a take that failed
//   if (holder.kind == detail::HolderKind::not_a_copy) ... detail::not_a_copy_text(file, pid)

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace caldermoss::platform::detail {

// The machine and boot this process runs on, its process, and once it listens, where. Earlier
// versions wrote the host and the socket alone, then the ids and the process id without its
// start.
struct ClaimRecord {
  std::string host;
  std::string machine;
  std::string boot;
  std::uint32_t pid = 0;
  std::uint64_t started = 0;        // the process's start, in ticks since the machine's boot
  std::uint64_t pid_namespace = 0;  // the inode of the pid namespace `pid` is counted in
  std::string socket;
};
inline constexpr std::size_t kMaxClaimRecord = 8192;

// How long a holder may keep a claim with no record of its own before it is taken for a program
// that is no copy: a copy writes its record the moment it holds the claim.
inline constexpr std::chrono::milliseconds kUnwrittenClaimGrace = std::chrono::seconds(3);

// This process's record, naming `socket` (empty until it listens), as one line.
std::string claim_text(const std::string& socket);

// What the holder wrote in the claim `fd`; nothing when it wrote nothing or not a record.
std::optional<ClaimRecord> read_claim_record(int fd);

// Where a record was written.
enum class RecordPlace {
  this_boot,     // this machine in this boot
  earlier_boot,  // this machine (its id) in another boot: nothing of it runs now
  elsewhere,     // another machine, or another boot where no machine id tells the two apart
};
RecordPlace place_of(const ClaimRecord& record);
inline bool of_this_boot(const ClaimRecord& record) {
  return place_of(record) == RecordPlace::this_boot;
}

// Who holds the claim `fd` while another open file holds it.
enum class HolderKind {
  copy,        // its record is of a copy of this boot that runs (or one that cannot be checked)
  elsewhere,   // its record is of a copy on another machine
  unwritten,   // no record of the holder: none yet, or one left by a copy that has ended
  not_a_copy,  // a lock of a process, which no copy takes (a copy locks its open file)
};
struct Holder {
  HolderKind kind = HolderKind::unwritten;
  std::optional<ClaimRecord> record;
  std::optional<pid_t> pid;  // the process of a lock that names one
};
Holder holder_of(int fd);

// The one line for a claim whose copy cannot be reached from here (another machine's, or without
// machine ids another boot's), for a start and the utility alike.
inline constexpr std::string_view kNotAnsweringText =
    "A copy of Caldermoss already runs on this data folder and does not answer.";

// The part of a listener's socket name that stands for the data folder `real` (its real path), so
// that copies on two folders can share a runtime folder; empty where it cannot be made.
std::string folder_tag(const std::filesystem::path& real);

// Whether `socket` is named for the folder `real`. A record copied with the folder (a copy of the
// home, a backup restored beside it) names the original's listener, which serves another folder.
bool listens_for(const std::string& socket, const std::filesystem::path& real);

// Whether the claim `fd` of `real`, held by nothing, names a copy that runs for this path and is
// about to take it again: its claim file replaced, or its folder (or one on the way) moved, an
// instant ago. Its record is of this boot, its process runs, and that very process listens at
// the socket named for this folder.
bool copy_takes_it_again(int fd, const std::filesystem::path& real);

// The one line for a claim held by a program that is no copy, naming the file and, where the
// kernel tells it, the holder's process.
std::string not_a_copy_text(const std::filesystem::path& file, std::optional<pid_t> holder);

// Whether a copy holds the claim of `data_dir`, or takes it again in a moment (see
// copy_takes_it_again): false when nothing holds it (or there is none);
// an error with unusable_claim_text for a file that cannot be used, and with not_a_copy_text for
// a holder that is no copy, told as a start tells it (a holder without a record of its own is
// given `grace` to write one).
std::expected<bool, Error> copy_holds_claim(const std::filesystem::path& data_dir,
                                            std::chrono::milliseconds grace = kUnwrittenClaimGrace);

}  // namespace caldermoss::platform::detail
