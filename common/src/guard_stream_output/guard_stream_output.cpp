/*
 * Carries events from their producers to one output and reads input lines back. A producer hands
 * each event to queue_event, and write_events takes them off the channel in turn and sends each as
 * a JSON line through write_event and write_line. The descriptor must already be non-blocking,
 * since the time limits are tested only between write attempts. A failed line requests the cancel
 * and closes the channel, which makes later queue_event calls fail too.
 */
#include "guard_stream_output/guard_stream_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "async_runtime/clock.hpp"
#include "process/process.hpp"
#include "result/try.hpp"

namespace caldermoss::guard_stream_output {
namespace {

using Kind = SourceFault::Kind;
using std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(5);

std::unexpected<SourceFault> incomplete() {
  return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
}

}  // namespace

std::expected<void, SourceFault> queue_event(EventChannel& channel, StreamEvent event,
                                             const StopCheck& stop) {
  for (;;) {
    // Asked before the first attempt as well, so nothing is queued once `stop` reports a fault. An
    // empty function counts as no stop.
    if (auto f = stop ? stop() : std::nullopt)
      return std::unexpected(*f);
    auto sent = channel.try_send(std::move(event));
    if (sent)
      return {};
    if (sent.error().kind == async_runtime::ChannelError::closed)
      return incomplete();
    // A refused send gives the event back inside the error. Without this move the next attempt
    // would send a moved-from event.
    event = std::move(sent.error().value);
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<void, SourceFault> write_line(
    int fd, std::string_view json, const std::stop_token& abort, const std::stop_token& finished,
    std::optional<steady_clock::time_point>& drain_deadline) {
  // The limit leaves out the newline, as in read_line, so a text of exactly kMaxLineBytes passes.
  if (json.size() > guard_stream_types::kMaxLineBytes)
    return std::unexpected(SourceFault(Kind::LimitExceeded));
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  std::string_view rest = line;
  const auto start = steady_clock::now();
  while (!rest.empty()) {
    const auto now = steady_clock::now();
    // Holds the moment `finished` was first seen, not the end time. The caller owns it, so later
    // lines share one allowance: if it was set at 10 s, a line begun at 11.5 s has until 12 s.
    if (finished.stop_requested() && !drain_deadline)
      drain_deadline = now;
    if (abort.stop_requested() || now - start >= kLineTime ||
        (drain_deadline && now - *drain_deadline >= kLineTime))
      return incomplete();
    auto n = process::write_without_sigpipe(fd, rest);
    if (n) {
      if (*n == 0)
        return incomplete();
      rest.remove_prefix(*n);
    } else if (n.error() == std::errc::resource_unavailable_try_again) {
      // The parent is not reading yet; an abort ends the pause at once.
      (void)async_runtime::sleep_for(async_runtime::steady_clock(), kPoll, abort);
    } else {
      // Part of the line may already be out, so write_events stops here rather than put another
      // line behind the fragment.
      return incomplete();
    }
  }
  return {};
}

std::expected<void, SourceFault> write_event(
    int fd, const StreamEvent& event, const std::stop_token& abort, const std::stop_token& finished,
    std::optional<steady_clock::time_point>& drain_deadline) {
  auto json = event.write();
  if (!json)
    return incomplete();
  return write_line(fd, *json, abort, finished, drain_deadline);
}

std::expected<void, SourceFault> nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return incomplete();
  return {};
}

std::expected<void, SourceFault> write_events(EventChannel& channel, int fd,
                                              const std::stop_token& input_closed,
                                              const std::stop_token& finished,
                                              std::stop_source cancel) {
  std::optional<steady_clock::time_point> drain;
  for (;;) {
    // An empty token can't be stopped, so this wait ends only with an event or the end of the
    // channel. Whoever shuts down must close the channel.
    auto event = channel.receive(std::stop_token{});
    if (!event)
      return {};
    auto written = write_event(fd, *event, input_closed, finished, drain);
    if (!written) {
      cancel.request_stop();
      channel.close();
      return written;
    }
  }
}

std::expected<std::optional<secret::SecretString>, SourceFault> read_line(
    int fd, const guard_stream_wake::ReadWake* wake) {
  secret::SecretBuffer buffer;
  for (;;) {
    // The wait comes before each byte, so a wake-up also ends a half-read line, whose bytes are
    // dropped.
    if (wake != nullptr && !wake->wait_readable(fd))
      return std::unexpected(SourceFault(Kind::Cancelled));
    char byte = 0;
    const auto n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    // Input that ends inside a line is a fault, and the unfinished line is not returned.
    if (n == 0) {
      if (buffer.empty())
        return std::nullopt;
      return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
    }
    // Tested before the size, so a full-length line still ends properly. A bare newline gives an
    // empty string, not an absent one.
    if (byte == '\n')
      return secret::SecretString(std::move(buffer));
    if (buffer.size() >= guard_stream_types::kMaxLineBytes)
      return std::unexpected(SourceFault(Kind::LimitExceeded));
    buffer.append(std::string_view(&byte, 1));
  }
}

}  // namespace caldermoss::guard_stream_output
