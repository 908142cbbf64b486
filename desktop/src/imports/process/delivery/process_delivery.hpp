#pragma once

// The events of one imported command, carried to the agent service one at a time and in order.
// Each is numbered: one more than the last acknowledged, so a record that is resent keeps its
// number. The final exit is written to disk before it is sent, so it outlives a failed delivery
// and can be sent again at shutdown.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "imports/process/exchange/process_exchange.hpp"
#include "imports/process/types/process_types.hpp"
#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::process_delivery {

using process_exchange::Connection;
using process_types::ExecutionAcknowledged;
using process_types::ProcessEvent;
using source_fault::SourceFault;

inline constexpr std::string_view kAppendPath = "/project-imports/process/native/append";
inline constexpr std::string_view kTerminalFile = "process-terminal.json";

struct ProcessDeliveryRecord {
  std::string jobRef;
  std::string nativeGeneration;
  std::uint64_t sequence = 0;
  ProcessEvent event;

  bool operator==(const ProcessDeliveryRecord&) const = default;
  json::Value to_json() const;
  // Compact, members in order: the append's body and the terminal file's content.
  std::expected<std::string, json::WriteError> write() const;
  // The object form or the array of the four values; nothing but whitespace after it.
  static std::expected<ProcessDeliveryRecord, json::ReadError> read(std::string_view text);
};

class ProcessDelivery {
 public:
  // `directory` is the process's owner-only directory, where the terminal record is kept.
  ProcessDelivery(std::filesystem::path directory, std::string job_ref,
                  std::string native_generation, Connection connection);

  // Makes the event the pending record; an exit is first written as the terminal record.
  std::expected<void, SourceFault> stage(ProcessEvent event);
  // Posts the pending record and applies the answer.
  std::expected<void, SourceFault> deliver();
  std::expected<void, SourceFault> send(ProcessEvent event);
  // Resends the pending record once, when its last send got no readable answer.
  std::expected<void, SourceFault> recover_pending();
  std::expected<void, SourceFault> accept_reply(
      const process_exchange::Outcome<ExecutionAcknowledged>& outcome);

  const std::filesystem::path& directory() const { return directory_; }
  const std::optional<ProcessDeliveryRecord>& pending() const { return pending_; }
  std::uint64_t acknowledged_sequence() const { return acknowledged_; }
  bool resend_needed() const { return resend_needed_; }
  bool closed() const { return closed_; }
  const Connection& connection() const { return connection_; }

 private:
  std::filesystem::path directory_;
  std::string job_ref_;
  std::string native_generation_;
  Connection connection_;
  std::optional<ProcessDeliveryRecord> pending_;
  std::uint64_t acknowledged_ = 0;
  bool resend_needed_ = false;
  bool closed_ = false;
};

}  // namespace caldermoss::imports::process_delivery
