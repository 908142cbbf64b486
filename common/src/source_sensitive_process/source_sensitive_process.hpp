#pragma once

// The bounded run of a supervised child: optional bytes on stdin, stdout and stderr read into
// capped buffers that are wiped when released, ended by its time limit, the caller's control or
// the child's exit, and finished only once the child's whole process group is gone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "secret/secret_buffer.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::source_sensitive_process {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_process::Command;
using source_git_process::GitProcess;

inline constexpr std::uint64_t kStdoutCeiling = 67108960;  // 64 MiB and a little
inline constexpr std::uint64_t kStderrCeiling = 65536;

struct SensitiveLimits {
  std::uint64_t stdout_cap = 0;
  std::uint64_t stderr_cap = 0;
  // At most the control's deadline.
  std::chrono::nanoseconds time_limit{0};
};

// What a bounded run captured. The buffers zero themselves when released.
struct SensitiveOutput {
  secret::SecretBuffer stdout_bytes;
  secret::SecretBuffer stderr_bytes;
  std::int32_t status = 0;  // the raw wait status

  std::string_view out() const { return stdout_bytes.reveal(); }
};

// Runs `command` in the empty `slot`. After any fault but ShutdownUnconfirmed the slot is empty
// again; after that one it may still hold the child, and the caller stops or observes it before
// dropping the slot or running again. The run's own time limit ends it as GithubTimeout.
std::expected<SensitiveOutput, SourceFault> run_sensitive_inner(
    GitProcess& slot, Command command, const SensitiveLimits& limits,
    const InspectionControl& control, std::optional<std::string_view> input);

// Reads what is ready on the non-blocking pipe `fd` into `buffer`, which may not grow past `cap`;
// true at end of file.
std::expected<bool, SourceFault> drain(int fd, secret::SecretBuffer& buffer, std::uint64_t cap,
                                       const InspectionControl& control);

}  // namespace caldermoss::source_sensitive_process
