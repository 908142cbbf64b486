#pragma once

// The guard child's report lines: one thread alone writes them to a non-blocking output, and
// every line gets a bounded time, so a parent that stops reading cannot hold the child.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "async_runtime/channel.hpp"
#include "project_imports/guard_stream_types/guard_stream_types.hpp"

namespace caldermoss::project_imports::guard_stream_output {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamEvent;

using Flag = std::shared_ptr<std::atomic<bool>>;
using EventChannel = async_runtime::Channel<StreamEvent>;
using StopCheck = std::function<std::optional<SourceFault>()>;

inline constexpr std::size_t kEventCapacity = 16;
inline constexpr auto kLineTime = std::chrono::seconds(2);

// Hands `event` to the writer, retrying every 5 ms while the channel is full and `stop` is quiet.
std::expected<void, SourceFault> queue_event(EventChannel& channel, StreamEvent event,
                                             const StopCheck& stop);

// Writes one line to `fd` (non-blocking). Gives up after 2 s for the line, and 2 s after the
// first attempt that saw `finished` for everything from then on.
std::expected<void, SourceFault> write_line(
    int fd, std::string_view json, const Flag& abort, const Flag& finished,
    std::optional<std::chrono::steady_clock::time_point>& drain_deadline);
std::expected<void, SourceFault> write_event(
    int fd, const StreamEvent& event, const Flag& abort, const Flag& finished,
    std::optional<std::chrono::steady_clock::time_point>& drain_deadline);

// Adds O_NONBLOCK to `fd`.
std::expected<void, SourceFault> nonblocking(int fd);

// The writer thread's body: until the channel is closed and drained. On a failed line it sets
// `cancel` and closes the channel.
std::expected<void, SourceFault> write_events(EventChannel& channel, int fd,
                                              const Flag& input_closed, const Flag& finished,
                                              const Flag& cancel);

}  // namespace caldermoss::project_imports::guard_stream_output
