#pragma once

// The guard child's report lines: one thread alone writes them to a non-blocking output, and
// every line gets a bounded time, so a parent that stops reading cannot hold the child.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "async_runtime/channel.hpp"
#include "project_imports/guard_stream_types/guard_stream_types.hpp"

namespace caldermoss::project_imports::guard_stream_output {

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

// Adds O_NONBLOCK to `fd`.
std::expected<void, SourceFault> nonblocking(int fd);

// The writer thread's body: until the channel is closed and drained. On a failed line it
// requests `cancel` and closes the channel.
std::expected<void, SourceFault> write_events(EventChannel& channel, int fd,
                                              const std::stop_token& input_closed,
                                              const std::stop_token& finished,
                                              std::stop_source cancel);

}  // namespace caldermoss::project_imports::guard_stream_output
