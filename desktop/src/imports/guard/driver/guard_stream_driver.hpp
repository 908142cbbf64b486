#pragma once

// The parent's handle on one guard child: it numbers and writes the input lines, collects the
// child's event lines on a thread of its own (which ends with the driver), and at the end reaps
// the child and reads how its guard directory was settled.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async_runtime/channel.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "guard_stream_wake/guard_stream_wake.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "process/process.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::guard_stream_driver {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamEvent;
using guard_stream_types::StreamInput;

// An event, or the one fault that ends the child's output.
using EventItem = std::expected<StreamEvent, SourceFault>;
using EventChannel = async_runtime::Channel<EventItem>;

inline constexpr std::size_t kMaxInputData = 1048576;

class StreamDriver {
 public:
  // Takes a started guard child with piped stdin and stdout.
  static StreamDriver spawn(process::Child child, source_guard::GuardDirectory guard);
  static StreamDriver unstarted(source_guard::GuardDirectory guard, SourceFault fault);

  StreamDriver(StreamDriver&&) noexcept = default;
  StreamDriver& operator=(StreamDriver&&) noexcept = default;
  // Stops the event reader and joins it, also while the child is still running.
  ~StreamDriver();

  // Writes the child's first line; from here on a child without settlement did not settle.
  std::expected<void, SourceFault> launch(std::string_view first_line);

  // Writes `record` as it stands; the caller numbers it.
  std::expected<void, SourceFault> send(const StreamInput& record);
  // Numbers and writes an input line. A line refused for its size keeps its number free.
  std::expected<void, SourceFault> input(std::string data);
  void cancel();
  // Numbers and writes the end of the command's input.
  std::expected<void, SourceFault> end(bool provider_shutdown);
  // Closes the child's standard input, so a child still waiting for a line ends.
  void close_input() { stdin_.reset(); }
  // Records a failure found before the first line was written; it replaces an earlier one.
  void fail(SourceFault reason) { start_fault_ = std::move(reason); }
  const std::optional<SourceFault>& pending_fault() const { return start_fault_; }
  // Waits up to `deadline` for the child to end, then checks its guard's settlement. A child that
  // ended without settling has that recorded in its guard, for a later run to settle. One killed
  // (or crashed) has its guard settled as stopped here, which ends what it left running within
  // what is left of `deadline`; each later call tries again until that is confirmed. One that
  // ended by itself stays unconfirmed.
  std::expected<source_guard::GuardSettlement, SourceFault> finish(
      std::chrono::milliseconds deadline);
  // For a child that has ended (see finish) without settling, by itself too, before its own
  // ending: settles its guard as stopped, which ends what its program left, waiting at most
  // `grace` for that. Unconfirmed while the child runs, when it reached its ending and gave up on
  // what was left, or while anything of its job is left.
  std::expected<source_guard::GuardSettlement, SourceFault> settle_stopped(
      std::chrono::milliseconds grace);

  EventChannel& events() { return *events_; }
  std::uint64_t last_sequence() const { return last_sequence_; }

 private:
  explicit StreamDriver(source_guard::GuardDirectory guard);

  std::shared_ptr<EventChannel> events_;
  source_guard::GuardDirectory guard_;
  std::optional<SourceFault> start_fault_;
  std::optional<process::Child> child_;
  std::uint64_t last_sequence_ = 0;
  unique_fd::UniqueFd stdin_;
  bool launched_ = false;
  bool stopped_ = false;  // the child ended without reaching its own end
  bool gave_up_ = false;  // the child recorded its own stop, past its own ending
  std::unique_ptr<guard_stream_wake::WakeableReader> reader_;
};

}  // namespace caldermoss::imports::guard_stream_driver
