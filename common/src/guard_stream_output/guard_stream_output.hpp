#pragma once

// The guard child's lines. One thread alone writes its reports to a non-blocking output, and
// every line gets a bounded time, so a parent that stops reading cannot hold the child. Its
// input is read a line at a time, leaving what follows a line in the pipe.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "async_runtime/channel.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "guard_stream_wake/guard_stream_wake.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::guard_stream_output {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamEvent;

using EventChannel = async_runtime::Channel<StreamEvent>;
using StopCheck = std::function<std::optional<SourceFault>()>;

inline constexpr std::size_t kEventCapacity = 16;
inline constexpr auto kLineTime = std::chrono::seconds(2);

// Hands `event` to the writer, retrying every 5 ms while the channel is full and `stop` is quiet.
std::expected<void, SourceFault> queue_event(EventChannel& channel, StreamEvent event,
                                             const StopCheck& stop);

// Writes one line to `fd` (non-blocking). Gives up at once on `abort`, after 2 s for the line,
// and 2 s after the first attempt that saw `finished` for everything from then on.
std::expected<void, SourceFault> write_line(
    int fd, std::string_view json, const std::stop_token& abort, const std::stop_token& finished,
    std::optional<std::chrono::steady_clock::time_point>& drain_deadline);
std::expected<void, SourceFault> write_event(
    int fd, const StreamEvent& event, const std::stop_token& abort, const std::stop_token& finished,
    std::optional<std::chrono::steady_clock::time_point>& drain_deadline);

// One line from `fd`, read a byte at a time so nothing after it is consumed. Absent at the end of
// input before any byte. With `wake`, a signalled wake-up ends the wait as Cancelled.
std::expected<std::optional<secret::SecretString>, SourceFault> read_line(
    int fd, const guard_stream_wake::ReadWake* wake = nullptr);

// Adds O_NONBLOCK to `fd`.
std::expected<void, SourceFault> nonblocking(int fd);

// The writer thread's body: until the channel is closed and drained. On a failed line it
// requests `cancel` and closes the channel.
std::expected<void, SourceFault> write_events(EventChannel& channel, int fd,
                                              const std::stop_token& input_closed,
                                              const std::stop_token& finished,
                                              std::stop_source cancel);

}  // namespace caldermoss::guard_stream_output
