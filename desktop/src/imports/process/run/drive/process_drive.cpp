#include "imports/process/run/drive/process_drive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace caldermoss::imports::process_drive {

ProcessDriveContext::ProcessDriveContext(Connection connection, std::string job_ref,
                                         std::string native_generation,
                                         std::shared_ptr<ProcessDelivery> delivery,
                                         std::shared_ptr<std::atomic<std::uint64_t>> appended)
    : connection_(std::move(connection)),
      job_ref_(std::move(job_ref)),
      native_generation_(std::move(native_generation)),
      delivery_(std::move(delivery)),
      appended_(std::move(appended)) {}

std::size_t piece_end(std::string_view text, std::size_t start) {
  std::size_t end = std::min(text.size(), start + kMaxPieceBytes);
  while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  // A run of continuation bytes longer than a piece is not UTF-8; cut it rather than loop.
  return end == start ? std::min(text.size(), start + kMaxPieceBytes) : end;
}

std::expected<void, SourceFault> ProcessDriveContext::text(std::string_view output,
                                                           bool error_stream) {
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = piece_end(output, start);
    std::string piece(output.substr(start, end - start));
    auto sent = append(error_stream ? ProcessEvent::stderr_data(std::move(piece))
                                    : ProcessEvent::stdout_data(std::move(piece)));
    if (!sent)
      return sent;
    start = end;
  }
  return {};
}

std::expected<void, SourceFault> ProcessDriveContext::append(ProcessEvent event) {
  auto count = appended_->load();
  do {
    if (count == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(SourceFault(SourceFault::Kind::LimitExceeded));
  } while (!appended_->compare_exchange_weak(count, count + 1));
  return delivery_->send(std::move(event));
}

std::expected<ProcessInputBatch, std::string> ProcessDriveContext::inputs(
    std::uint64_t after_sequence, std::stop_token stop) const {
  json::Value body = json::Value::object();
  body["afterSequence"] = after_sequence;
  body["jobRef"] = job_ref_;
  body["nativeGeneration"] = native_generation_;
  auto batch = process_exchange::exchange<process_types::ProcessInputBatchForm>(
      connection_, kPollPath, body,
      [](const ProcessInputBatch& b) {
        return b.inputs.size() <= kMaxPolledInputs &&
               std::ranges::none_of(b.inputs,
                                    [](const auto& input) { return input.sequence == 0; });
      },
      std::move(stop));
  if (!batch) {
    if (batch.error().refused())
      return std::unexpected(std::string(kInputUnavailable));
    return std::unexpected(std::move(batch.error().text));
  }
  return std::move(*batch);
}

std::string signal_name(int signal) {
  switch (signal) {
    case 2:
      return "SIGINT";
    case 9:
      return "SIGKILL";
    case 15:
      return "SIGTERM";
    default:
      return fmt::format("signal_{}", signal);
  }
}

}  // namespace caldermoss::imports::process_drive
