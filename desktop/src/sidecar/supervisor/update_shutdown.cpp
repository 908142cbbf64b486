/*
 * Writes the shutdown request for the agent service, reads its answer, and judges whether the
 * shutdown was confirmed. A record begun from a ticket collects the verdict through accept, while
 * its exit fields are filled in from outside these functions. outcome then weighs both against the
 * ticket it is asked about, so neither an acknowledgement nor an exit is enough alone.
 */
#include "sidecar/supervisor/update_shutdown.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::sidecar {

namespace {

constexpr std::string_view kFrameType = "app.update.shutdown";
constexpr std::string_view kAcknowledgementType = "app.update.shutdown.ack";
// The quotes are part of the search text, so a longer type name that merely contains this one does
// not match.
constexpr std::string_view kQuotedAcknowledgementType = "\"app.update.shutdown.ack\"";

bool valid_nonce(std::string_view nonce) {
  return nonce.size() == 64 && digest::is_lower_hex(nonce);
}

namespace record = json::record;

// The acknowledgement as the line spells it: exactly these six members.
struct AcknowledgementLine {
  std::string type;
  std::uint8_t schema_version = 0;
  std::string nonce;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  bool settled = false;
};
using A = AcknowledgementLine;
constexpr auto kAcknowledgement = record::fields<A>(
    record::Options{.array_form = false}, record::required<record::Text>("type", &A::type),
    record::required<record::Int<std::uint8_t>>("schemaVersion", &A::schema_version),
    record::required<record::Text>("nonce", &A::nonce),
    record::required<record::U64>("generation", &A::generation),
    record::required<record::U64>("attempt", &A::attempt),
    record::required<record::Bool>("settled", &A::settled));

}  // namespace

// The generation is passed in rather than taken from the ticket, because a hand-off ticket is not
// bound to the service it was issued for.
std::string shutdown_frame(const RestartTicket& ticket, std::uint64_t generation) {
  json::Value frame = json::Value::object();
  frame["type"] = kFrameType;
  frame["schemaVersion"] = 1;
  frame["nonce"] = ticket.nonce;
  frame["generation"] = generation;
  frame["attempt"] = ticket.attempt;
  if (ticket.handoff_mode())
    frame["installDeadlineMs"] = ticket.install_deadline_ms;
  std::string line;
  line.reserve(128);
  // dump() without an indent gives one line and escapes line breaks inside strings, so the line
  // feed added below is the frame's only one.
  line = frame.dump();
  line.push_back('\n');
  return line;
}

// Wider than read_acknowledgement: a malformed acknowledgement is still recognised as one here,
// though it yields no value there.
bool mentions_acknowledgement(std::string_view line) {
  return line.find(kQuotedAcknowledgementType) != std::string_view::npos;
}

std::optional<Acknowledgement> read_acknowledgement(std::string_view line) {
  if (line.size() > kAcknowledgementMaxBytes)
    return std::nullopt;
  json::ReadOptions options;
  options.max_bytes = kAcknowledgementMaxBytes;
  options.numbers = json::Numbers::integers_only;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto ack = record::read(kAcknowledgement, *value);
  if (!ack || ack->type != kAcknowledgementType || ack->schema_version != 1 ||
      !valid_nonce(ack->nonce))
    return std::nullopt;
  return Acknowledgement{std::move(ack->nonce), ack->generation, ack->attempt, ack->settled};
}

// The exit and verdict fields keep their defaults, so outcome answers pending for this ticket
// until an exit is recorded.
UpdateShutdownState UpdateShutdownState::begin(const RestartTicket& ticket,
                                               std::uint64_t generation) {
  UpdateShutdownState state;
  state.nonce = ticket.nonce;
  state.handoff = ticket.handoff;
  state.generation = generation;
  state.attempt = ticket.attempt;
  state.maintenance = ticket.maintenance;
  return state;
}

bool UpdateShutdownState::matches(const RestartTicket& ticket) const {
  if (nonce != ticket.nonce || handoff != ticket.handoff || maintenance != ticket.maintenance ||
      attempt != ticket.attempt)
    return false;
  // With the record at generation 5 and the ticket at 4, a hand-off ticket still matches and an
  // ordinary one does not.
  return ticket.handoff_mode() || generation == ticket.generation;
}

void UpdateShutdownState::accept(std::string_view line, std::uint64_t reader_generation) {
  auto ack = read_acknowledgement(line);
  // The reader's generation is checked as well as the line's own, so output read from another
  // child cannot settle this shutdown, whatever number it states.
  if (!ack || ack->nonce != nonce || ack->generation != reader_generation ||
      ack->generation != generation || ack->attempt != attempt)
    return;
  const UpdateVerdict said = ack->settled ? UpdateVerdict::settled : UpdateVerdict::not_settled;
  // An agent service that said both has settled nothing we can rely on.
  verdict = (verdict == UpdateVerdict::none || verdict == said) ? said : UpdateVerdict::not_settled;
}

UpdateShutdownOutcome UpdateShutdownState::outcome(const RestartTicket& ticket) const {
  if (!matches(ticket))
    return UpdateShutdownOutcome::failed;
  switch (exit_kind) {
    case UpdateExitKind::not_exited:
      return UpdateShutdownOutcome::pending;
    case UpdateExitKind::without_code:
      return UpdateShutdownOutcome::failed;
    case UpdateExitKind::with_code:
      break;
  }
  // Needs all three: a settled verdict with exit code 1 fails, and so does exit code 0 without an
  // acknowledgement.
  return exit_code == 0 && terminated && verdict == UpdateVerdict::settled
             ? UpdateShutdownOutcome::confirmed
             : UpdateShutdownOutcome::failed;
}

}  // namespace caldermoss::sidecar
