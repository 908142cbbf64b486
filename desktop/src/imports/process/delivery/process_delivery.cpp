/*
 * Sends a job's process events one at a time, each under the next sequence number, and holds an
 * event until a reply settles it. Staging fills the single pending slot, delivery posts it, and
 * the reply either empties the slot and advances the acknowledged number or leaves the record
 * waiting. A record left without a readable answer can be resent once through recover_pending.
 * After a final event is acknowledged the delivery is closed and stages nothing more.
 */
#include "imports/process/delivery/process_delivery.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "file_access/private_records.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::process_delivery {
namespace {

using Kind = SourceFault::Kind;
using json::ReadError;
using json::ReadErrorKind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

}  // namespace

json::Value ProcessDeliveryRecord::to_json() const {
  json::Value out = json::Value::object();
  out["jobRef"] = jobRef;
  out["nativeGeneration"] = nativeGeneration;
  out["sequence"] = sequence;
  out["event"] = event.to_json();
  return out;
}

std::expected<std::string, json::WriteError> ProcessDeliveryRecord::write() const {
  return json::write(to_json());
}

// Takes an object with exactly the four members or an array of four values. A member present as
// JSON null still has a pointer, so it passes the missing check and is left to the conversion of
// its type.
std::expected<ProcessDeliveryRecord, ReadError> ProcessDeliveryRecord::read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  // These point into value, which has to stay alive and unchanged until the conversions below are
  // done.
  const json::Value* members[4] = {};
  constexpr std::string_view kNames[] = {"jobRef", "nativeGeneration", "sequence", "event"};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t i = 0;
      while (i < 4 && kNames[i] != it.key())
        ++i;
      if (i == 4)
        return std::unexpected(
            ReadError{ReadErrorKind::unknown_member, "unknown member", it.key()});
      members[i] = &it.value();
    }
  } else if (value.is_array() && value.size() == 4) {
    // Array positions follow kNames, so reordering that list would change the meaning of the array
    // form.
    for (std::size_t i = 0; i < 4; ++i)
      members[i] = &value[i];
  } else {
    return std::unexpected(ReadError{ReadErrorKind::wrong_type, "expected a delivery record", {}});
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (members[i] == nullptr)
      return std::unexpected(
          ReadError{ReadErrorKind::missing_member, "missing member", std::string(kNames[i])});
  }
  ProcessDeliveryRecord out;
  CALDERMOSS_TRY_ASSIGN(out.jobRef, json::as_string(*members[0], "jobRef"));
  CALDERMOSS_TRY_ASSIGN(out.nativeGeneration, json::as_string(*members[1], "nativeGeneration"));
  CALDERMOSS_TRY_ASSIGN(out.sequence, json::as_u64(*members[2], "sequence"));
  CALDERMOSS_TRY_ASSIGN(out.event, ProcessEvent::from_json(*members[3], "event"));
  return out;
}

ProcessDelivery::ProcessDelivery(std::filesystem::path directory, std::string job_ref,
                                 std::string native_generation, Connection connection)
    : directory_(std::move(directory)),
      job_ref_(std::move(job_ref)),
      native_generation_(std::move(native_generation)),
      connection_(std::move(connection)) {}

std::expected<void, SourceFault> ProcessDelivery::stage(ProcessEvent event) {
  if (pending_ || closed_)
    return fault(Kind::EvidenceIncomplete);
  // At the maximum the next number would wrap to 0 and the sequence would start over.
  if (acknowledged_ == std::numeric_limits<std::uint64_t>::max())
    return fault(Kind::LimitExceeded);
  // With 6 acknowledged the record gets 7, and acknowledged_ stays 6 until a reply settles it.
  ProcessDeliveryRecord record{job_ref_, native_generation_, acknowledged_ + 1, std::move(event)};
  // The exit is on disk before anyone can have heard of it, and is never replaced.
  if (record.event.kind() == process_types::EventKind::exit) {
    // A failed write returns before pending_ is set, so an exit that was not stored is not sent
    // either.
    CALDERMOSS_CHECK(
        file_access::private_records::write_record_new(directory_, kTerminalFile, record));
  }
  pending_ = std::move(record);
  return {};
}

std::expected<void, SourceFault> ProcessDelivery::deliver() {
  if (!pending_)
    return fault(Kind::EvidenceIncomplete);
  auto outcome = process_exchange::exchange<process_types::ExecutionAcknowledgedForm>(
      connection_, kAppendPath, pending_->to_json(),
      [](const ExecutionAcknowledged& ack) { return ack.accepted; });
  return accept_reply(outcome);
}

// When delivery fails the event stays pending, and sending it again here is refused by stage;
// recover_pending is the way to retry.
std::expected<void, SourceFault> ProcessDelivery::send(ProcessEvent event) {
  CALDERMOSS_CHECK(stage(std::move(event)));
  return deliver();
}

std::expected<void, SourceFault> ProcessDelivery::recover_pending() {
  if (!pending_)
    return {};
  if (!resend_needed_)
    return fault(Kind::EvidenceIncomplete);
  resend_needed_ = false;
  auto delivered = deliver();
  // One resend only: a second unanswered one waits for the shutdown.
  resend_needed_ = false;
  return delivered;
}

std::expected<void, SourceFault> ProcessDelivery::accept_reply(
    const process_exchange::Outcome<ExecutionAcknowledged>& outcome) {
  if (!pending_)
    return fault(Kind::EvidenceIncomplete);
  // The record stays pending on either failure, which keeps its sequence number for a resend and
  // blocks the staging of another event.
  if (!outcome) {
    // Without a readable answer the record may or may not have arrived: it can be resent.
    // A refusal was heard, so sending it again would only be refused again.
    resend_needed_ = !outcome.error().refused();
    return fault(Kind::EvidenceIncomplete);
  }
  const ProcessEvent& event = pending_->event;
  // Accepted but no longer current: only an exit or a fault with its shutdown confirmed may settle
  // this way. Another event stays pending with no resend allowed, so the delivery cannot move past
  // it.
  if (!outcome->current) {
    const bool exit = event.kind() == process_types::EventKind::exit;
    const auto* failed = std::get_if<process_types::FaultEvent>(&event.value);
    const bool final_fault = failed != nullptr && failed->shutdownConfirmed;
    if (!exit && !final_fault) {
      resend_needed_ = false;
      return fault(Kind::EvidenceIncomplete);
    }
    closed_ = true;
  } else {
    // Nothing follows a fault either: one acknowledged as current ends the delivery like an exit,
    // so its job can be released.
    closed_ = event.terminal();
  }
  // The sequence is read before the reset, which destroys the record that event refers to.
  acknowledged_ = pending_->sequence;
  pending_.reset();
  resend_needed_ = false;
  return {};
}

}  // namespace caldermoss::imports::process_delivery
