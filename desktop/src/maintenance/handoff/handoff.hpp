#pragma once

// The hand-off between an application that shut down and the maintenance child it started. The
// application writes a receipt naming itself, the child and the action, both as a private file in
// the data directory and down the child's standard input; the child takes the action only when
// both copies agree byte for byte, name it and the parent it was started by, and then waits for
// that parent to be gone before it touches anything.
//
// Nothing here needs the application's framework.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "maintenance/plan/plan.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {

inline constexpr std::string_view kMaintenanceChildFlag = "--caldermoss-maintenance-child";

// How long a process may take to be gone, and how often to look.
struct ExitWait {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds step{100};
};

// Success once no process `pid` exists; the saving text when it is still there at the deadline.
// An id of 0 or below never ends: it waits out the deadline and fails.
std::expected<void, std::string> wait_for_exit(std::int32_t pid, const ExitWait& wait = {});

}  // namespace caldermoss::maintenance

namespace caldermoss::maintenance::handoff {

inline constexpr std::size_t kChallengeSize = 32;
// More than a receipt ever holds; what goes beyond is not read.
inline constexpr std::size_t kInputCap = 512;

struct Receipt {
  std::uint32_t parent = 0;
  std::uint32_t child = 0;
  Action action = Action::reset;
  std::array<std::uint8_t, kChallengeSize> challenge{};

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Compact, members in the order parent, child, action, challenge.
std::string write_receipt(const Receipt& receipt);
// Exactly those four members, each once; the challenge exactly 32 integers 0 to 255.
std::expected<Receipt, std::string> read_receipt(std::string_view bytes);

// `.maintenance-<child>.receipt` in `data_dir`.
std::filesystem::path receipt_path(const std::filesystem::path& data_dir, std::uint32_t child);

// How long the application waits, once the receipt is in the pipe, for the child to take it.
inline constexpr ExitWait kReceiptTaken{std::chrono::milliseconds(10'000),
                                        std::chrono::milliseconds(10)};

// In the application after its shutdown: writes the receipt for `child` as a new private file in
// `data_dir`, then the same bytes down `pipe`, which is closed in every case (once the child has
// taken them, or `taken` has passed). The cleanup text when the file cannot be written; when the
// pipe refuses the bytes, the file is removed again.
std::expected<void, std::string> authorize(const std::filesystem::path& data_dir,
                                           std::int32_t child, Action action,
                                           unique_fd::UniqueFd pipe,
                                           const ExitWait& taken = kReceiptTaken);

// The parent this process was started by, read as soon as the process starts: once that parent
// has gone, the process has been handed to another one.
pid_t parent_at_start();

// In the child: reads the receipt from `input` (its standard input) to its end, checks it
// against the file and against `parent`, removes the file and waits for `parent` to be gone.
// The receipt's action, or the saving text for anything wrong.
std::expected<Action, std::string> wait(const std::filesystem::path& data_dir, pid_t parent,
                                        int input, const ExitWait& exit_wait = {});

}  // namespace caldermoss::maintenance::handoff
