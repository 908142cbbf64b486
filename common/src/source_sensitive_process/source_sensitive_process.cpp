/*
 * Runs one command in a supervised process holder, optionally feeds its stdin, and collects stdout
 * and stderr in secret buffers under byte and time limits. run_sensitive_inner polls non-blocking
 * pipes: each pass writes at most one piece of input, calls drain on both outputs and asks whether
 * the leader has ended. It then stops what is left of the group and drains once more, and the
 * result counts only if both pipes have reached their end. Failures while the loop runs stop the
 * group before they are reported.
 */
#include "source_sensitive_process/source_sensitive_process.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "async_runtime/clock.hpp"
#include "result/try.hpp"

namespace caldermoss::source_sensitive_process {
namespace {

using Kind = SourceFault::Kind;
using source_fault::SourceLimit;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kWriteChunk = 65536;
constexpr auto kIdlePass = std::chrono::milliseconds(10);

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// A stack buffer for pipe reads that never keeps what it held.
struct WipedChunk {
  // A plain memset on a dying object may be optimised away; explicit_bzero is not, and as a
  // destructor it covers every return path.
  std::array<char, kReadChunk> bytes{};
  ~WipedChunk() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

// Reads until the pipe ends (true) or is empty for now (false). The descriptor must be
// non-blocking, or an idle writer would hold the caller in read. The cap applies to the whole
// buffer, including bytes from earlier calls.
std::expected<bool, SourceFault> drain(int fd, secret::SecretBuffer& buffer, std::uint64_t cap,
                                       const InspectionControl& control) {
  WipedChunk chunk;
  for (;;) {
    // Checked before every chunk, so a child that never stops writing cannot keep the loop from
    // noticing a cancel or deadline.
    CALDERMOSS_CHECK(control.check());
    ssize_t n;
    do {
      n = ::read(fd, chunk.bytes.data(), chunk.bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? std::expected<bool, SourceFault>(false)
                                                     : fault(Kind::EvidenceIncomplete);
    if (n == 0)
      return true;
    const auto got = static_cast<std::uint64_t>(n);
    // Saturates instead of wrapping, so an overflowing sum cannot pass as a small length.
    const std::uint64_t length = buffer.size() > std::numeric_limits<std::uint64_t>::max() - got
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : buffer.size() + got;
    // Tested before appending: a total equal to the cap is accepted, and one byte more fails
    // without being stored.
    if (length > cap)
      return std::unexpected(SourceFault::bound_exceeded(SourceLimit::OutputBytes, cap, length));
    // With capacity 8192, length 9000 and cap 10000, doubling gives 16384 and the cap trims it to
    // 10000. The result is never below length, which has already passed the cap test.
    if (length > buffer.capacity()) {
      // Doubling, but never past the cap: the buffer holds at most what it may return.
      const std::uint64_t doubled = std::max<std::uint64_t>(length, buffer.capacity() * 2);
      buffer.reserve(static_cast<std::size_t>(std::min(doubled, cap)));
    }
    buffer.append(std::string_view(chunk.bytes.data(), static_cast<std::size_t>(n)));
    ::explicit_bzero(chunk.bytes.data(), static_cast<std::size_t>(n));
    if (control.cancel_token().stop_requested())
      return fault(Kind::Cancelled);
  }
}

std::expected<SensitiveOutput, SourceFault> run_sensitive_inner(
    GitProcess& slot, Command command, const SensitiveLimits& limits,
    const InspectionControl& control, std::optional<std::string_view> input) {
  CALDERMOSS_CHECK(control.check());
  // A holder that is still occupied means an earlier group has not been seen to end, so nothing
  // new is started in it.
  if (!slot.empty())
    return fault(Kind::ShutdownUnconfirmed);
  if (limits.stdout_cap > kStdoutCeiling || limits.stderr_cap > kStderrCeiling ||
      limits.time_limit > control.limits().deadline) {
    return fault(Kind::LimitExceeded);
  }
  // Without input the child reads from the null device and sees end of file at once.
  auto options = std::move(command).launch(input ? process::Stdio::pipe() : process::Stdio::null(),
                                           process::Stdio::pipe(), process::Stdio::pipe());
  CALDERMOSS_CHECK(slot.spawn(std::move(options)));

  const auto grace = control.limits().stop_grace;
  // Every failure with the child still held stops its group first; a failed stop is the answer.
  const auto stopped = [&](SourceFault reason) -> std::unexpected<SourceFault> {
    if (auto s = slot.stop(grace); !s)
      return std::unexpected(s.error());
    return std::unexpected(std::move(reason));
  };

  auto* child = slot.child();
  unique_fd::UniqueFd in = input ? child->take_stdin() : unique_fd::UniqueFd();
  unique_fd::UniqueFd out = child->take_stdout();
  unique_fd::UniqueFd err = child->take_stderr();
  // The streams are checked only after the start, so the child is already running and must be
  // stopped.
  if ((input && !in) || !out || !err)
    return stopped(Kind::EvidenceIncomplete);
  for (const auto* fd : {&in, &out, &err}) {
    if (*fd) {
      if (auto nb = source_git_process::nonblocking(fd->get()); !nb)
        return stopped(nb.error());
    }
  }

  SensitiveOutput result;
  std::size_t written = 0;
  const auto started = control.now();
  for (;;) {
    if (auto checked = control.check(); !checked)
      return stopped(checked.error());
    if (control.now() - started >= limits.time_limit)
      return stopped(Kind::GithubTimeout);
    if (in) {
      // One piece per pass keeps the outputs moving. Writing all input first could deadlock, with
      // the child blocked on a full output pipe and no longer reading.
      if (written < input->size()) {
        const auto piece = input->substr(written, kWriteChunk);
        auto n = process::write_without_sigpipe(in.get(), piece);
        if (!n) {
          // A full pipe is no failure; the same piece is tried again on the next pass.
          if (n.error() != std::errc::resource_unavailable_try_again)
            return stopped(Kind::EvidenceIncomplete);
        } else if (*n == 0) {
          return stopped(Kind::EvidenceIncomplete);
        } else {
          written += *n;
        }
      }
      // Closing the pipe is what tells the child its input is complete. Empty input closes it on
      // the first pass.
      if (written == input->size())
        in.reset();
    }
    // Compared after both drains: the loop pauses only when a pass brought no output.
    const std::size_t before = result.stdout_bytes.size() + result.stderr_bytes.size();
    if (auto d = drain(out.get(), result.stdout_bytes, limits.stdout_cap, control); !d)
      return stopped(d.error());
    if (auto d = drain(err.get(), result.stderr_bytes, limits.stderr_cap, control); !d)
      return stopped(d.error());
    auto exited = slot.leader_exited();
    if (!exited)
      return stopped(exited.error());
    if (*exited)
      break;
    // A cancel ends the idle pause at once; the next pass reports it.
    if (result.stdout_bytes.size() + result.stderr_bytes.size() == before)
      (void)async_runtime::sleep_for(async_runtime::steady_clock(), kIdlePass,
                                     control.cancel_token());
  }

  // The leader has ended, but members of its group may still run and hold the pipes; they must be
  // gone before the last drain can expect the end of both.
  CALDERMOSS_CHECK(slot.stop(grace));
  if (!slot.exit_status())
    return fault(Kind::EvidenceIncomplete);
  // With the group gone, only a process that left it can still hold a pipe open.
  CALDERMOSS_TRY(out_done, drain(out.get(), result.stdout_bytes, limits.stdout_cap, control));
  CALDERMOSS_TRY(err_done, drain(err.get(), result.stderr_bytes, limits.stderr_cap, control));
  if (!out_done || !err_done)
    return fault(Kind::ShutdownUnconfirmed);
  // A command that fails still yields a result, not a fault: the raw wait status is passed on for
  // the caller to judge.
  result.status = *slot.exit_status();
  return result;
}

}  // namespace caldermoss::source_sensitive_process
