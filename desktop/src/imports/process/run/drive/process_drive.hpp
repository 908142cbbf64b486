#pragma once

// What the drive loop of a granted run calls while its command runs: output sent as numbered
// events in bounded pieces, lifecycle events, the user's input fetched in batches, and the names
// of terminating signals.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "imports/process/delivery/process_delivery.hpp"
#include "imports/process/exchange/process_exchange.hpp"
#include "imports/process/types/process_types.hpp"

namespace caldermoss::imports::process_drive {

using process_delivery::ProcessDelivery;
using process_exchange::Connection;
using process_types::ProcessEvent;
using process_types::ProcessInputBatch;
using source_fault::SourceFault;

inline constexpr std::string_view kPollPath = "/project-imports/process/native/poll";
inline constexpr std::string_view kInputUnavailable = "Imported command input is unavailable.";
inline constexpr std::size_t kMaxPolledInputs = 16;
inline constexpr std::size_t kMaxPieceBytes = 65536;

class ProcessDriveContext {
 public:
  ProcessDriveContext(Connection connection, std::string job_ref, std::string native_generation,
                      std::shared_ptr<ProcessDelivery> delivery,
                      std::shared_ptr<std::atomic<std::uint64_t>> appended =
                          std::make_shared<std::atomic<std::uint64_t>>(0));

  // Output as stdout (or stderr) events of at most 64 KiB, never cut inside a UTF-8 character.
  std::expected<void, SourceFault> text(std::string_view output, bool error_stream);
  // Counts the event, then sends it through the delivery.
  std::expected<void, SourceFault> append(ProcessEvent event);
  // One poll for the inputs after `after_sequence`.
  std::expected<ProcessInputBatch, std::string> inputs(std::uint64_t after_sequence,
                                                       std::stop_token stop = {}) const;

  const std::shared_ptr<ProcessDelivery>& delivery() const { return delivery_; }
  std::uint64_t appended() const { return appended_->load(); }

 private:
  Connection connection_;
  std::string job_ref_;
  std::string native_generation_;
  std::shared_ptr<ProcessDelivery> delivery_;
  std::shared_ptr<std::atomic<std::uint64_t>> appended_;
};

// "SIGINT", "SIGKILL", "SIGTERM", else "signal_<n>".
std::string signal_name(int signal);

// Where `text` is cut into pieces: each end at most kMaxPieceBytes after its start, moved back to
// the start of a UTF-8 character.
std::size_t piece_end(std::string_view text, std::size_t start);

}  // namespace caldermoss::imports::process_drive
