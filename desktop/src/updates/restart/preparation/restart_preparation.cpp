/*
 * Keeps a restart preparation's state behind one mutex: the ticket, the snapshot shown to the
 * page, and the flags for commitment and a reserved exit. The usual path is begin, fence_native,
 * transition to "prepared_for_shutdown", confirm, then transition to "prepared"; release or fail
 * can leave it earlier. Public methods take the lock and then use new_ticket, checked_ticket and
 * bump, which expect it to be held. Commitment is one-way: before it release can reopen the gates
 * and return to "idle", after it the only way on is a restart. Each announced change raises the
 * state revision.
 */
#include "updates/restart/preparation/restart_preparation.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "random/random.hpp"

namespace caldermoss::updates::restart_preparation {

namespace {

// The size must match the list: a larger one would leave empty entries, and known_code would then
// accept an empty code.
constexpr std::array<std::string_view, 24> kAgentServiceCodes = {
    "task_running",
    "voice_active",
    "import_running",
    "upload_running",
    "github_sign_in",
    "update_running",
    "preview_running",
    "pm_chat_running",
    "file_processing",
    "cleanup_running",
    "terminal_running",
    "artifact_analysis",
    "owner_unavailable",
    "runtime_not_ready",
    "settlement_failed",
    "generation_running",
    "connection_running",
    "publication_running",
    "preparation_expired",
    "invalid_preparation",
    "preparation_conflict",
    "provider_update_running",
    "workspace_request_pending",
    "workspace_service_unavailable",
};

bool known_code(std::string_view code) {
  return std::find(kAgentServiceCodes.begin(), kAgentServiceCodes.end(), code) !=
         kAgentServiceCodes.end();
}

// Tokens and bindings share this form; 32 random bytes written in hexadecimal give the 64 digits.
bool valid_id(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Refusals share this one text, so a caller cannot tell from it which condition failed.
std::unexpected<std::string> not_current() {
  return std::unexpected(std::string(kNotCurrentText));
}

bool draw(std::span<std::byte> out) {
  return random::fill(out).has_value();
}

}  // namespace

bool Blocker::valid() const {
  return known_code(code) && (!activity || known_code(*activity));
}

Blocker blocker(std::string_view code) {
  return Blocker{std::string(code), std::nullopt};
}

namespace {

namespace record = json::record;

// One table serves both reading and writing, so the two forms cannot drift apart.
constexpr auto kBlocker =
    record::fields<Blocker>(record::Options{.array_form = false, .located = true},
                            record::required<record::Text>("code", &Blocker::code),
                            record::optional<record::Text>("activity", &Blocker::activity));

}  // namespace

json::Value to_json(const Blocker& blocker) {
  return record::write(kBlocker, blocker);
}

std::expected<Blocker, json::ReadError> read_blocker(const json::Value& value,
                                                     std::string_view path) {
  return record::Of<kBlocker>::read(value, path);
}

json::Value to_json(const PreparationSnapshot& snapshot) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["stateRevision"] = snapshot.state_revision;
  out["status"] = named_enum::to_string(snapshot.status);
  // fail leaves the token set, so the page can still name the preparation when it cancels.
  out["token"] = snapshot.token ? json::Value(*snapshot.token) : json::Value(nullptr);
  out["blocker"] = snapshot.blocker ? to_json(*snapshot.blocker) : json::Value(nullptr);
  return out;
}

json::Value preparation_request(const Ticket& ticket) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = 1;
  out["nonce"] = ticket.token;
  out["generation"] = ticket.generation;
  out["attempt"] = ticket.attempt;
  // The wall-clock deadline is sent because a steady-clock time means nothing to another process.
  out["deadlineMs"] = ticket.deadline_ms;
  return out;
}

UpdatePreparation::UpdatePreparation(PreparationOptions options) : options_(std::move(options)) {
  if (!options_.random)
    options_.random = draw;
}

// The caller holds the mutex. Numbers stay within 2^53 - 1, up to which a reader that keeps JSON
// numbers as doubles is exact.
std::expected<Ticket, std::string> UpdatePreparation::new_ticket(std::uint64_t generation,
                                                                 async_runtime::Duration lifetime) {
  if (generation > kMaxSafeInteger || issued_ >= kMaxSafeInteger || lifetime.count() < 0)
    return not_current();
  std::array<std::byte, 32> bytes{};
  if (!options_.random(bytes))
    return not_current();
  const auto wall = options_.wall_now();
  if (wall.count() < 0)
    return not_current();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto wall_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(wall).count());
  const auto life_ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(lifetime).count());
  // Subtracting instead of adding avoids overflow: with wall_ms 5 below the limit, a life_ms of 10
  // is refused because 10 > 5.
  if (wall_ms > kMaxSafeInteger || life_ms > kMaxSafeInteger - wall_ms)
    return not_current();
  Ticket ticket;
  // Counted only after the checks and the random draw, so a refused ticket uses up no attempt
  // number.
  ticket.attempt = ++issued_;
  ticket.token = digest::hex(bytes);
  ticket.generation = generation;
  // Expiry is judged here by options_.clock, so with the default steady clock a change of system
  // time does not move it. deadline_ms is the same moment for others: wall 1,000 ms plus 180 s
  // gives 181,000.
  ticket.deadline = options_.clock->now() + lifetime;
  ticket.deadline_ms = wall_ms + life_ms;
  return ticket;
}

// The caller holds the mutex and may use the pointer only until it unlocks or resets ticket_. A
// ticket is expired from the exact moment of its deadline, but it is not removed here; that is
// left to release.
std::expected<Ticket*, std::string> UpdatePreparation::checked_ticket(std::string_view token) {
  if (!valid_id(token) || !ticket_ || ticket_->token != token ||
      options_.clock->now() >= ticket_->deadline)
    return not_current();
  return &*ticket_;
}

UpdatePreparation::Snapshot UpdatePreparation::bump() {
  if (snapshot_.state_revision > kMaxSafeInteger - 1)
    return not_current();
  ++snapshot_.state_revision;
  return snapshot_;
}

UpdatePreparation::Snapshot UpdatePreparation::begin(std::string_view binding,
                                                     std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A preparation stopped by fail still has its ticket and must be released before another can
  // begin. The revision limit is tested before anything changes, so the final bump cannot fail.
  if (!valid_id(binding) || ticket_ || committed_ || exit_probe_reserved_ ||
      snapshot_.state_revision > kMaxSafeInteger - 1)
    return not_current();
  auto ticket = new_ticket(generation, options_.lifetime);
  if (!ticket)
    return std::unexpected(ticket.error());
  ticket->binding = std::string(binding);
  snapshot_.token = ticket->token;
  snapshot_.blocker.reset();
  snapshot_.status = PreparationStatus::checking;
  ticket_ = std::move(*ticket);
  return bump();
}

std::expected<Ticket, std::string> UpdatePreparation::ticket(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current)
    return std::unexpected(current.error());
  // This is a copy: gates closed later do not appear in it.
  return **current;
}

std::expected<void, std::string> UpdatePreparation::fence_native(
    std::string_view token, const std::vector<GateHandle>& gates) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current)
    return std::unexpected(current.error());
  if (snapshot_.status != PreparationStatus::checking)
    return not_current();
  Ticket& ticket = **current;
  for (const auto& gate : gates) {
    // Null handles and gates already recorded are skipped, so calling again does not close a gate
    // twice.
    if (!gate || std::find(ticket.owners.begin(), ticket.owners.end(), gate) != ticket.owners.end())
      continue;
    if (auto closed = gate->close(); !closed)
      return std::unexpected(closed.error());
    // Recorded right after closing: if the third of three gates refuses, release still finds the
    // first two to reopen. With no gate closed, fenced stays false and the preparation cannot
    // advance.
    ticket.owners.push_back(gate);
    ticket.fenced = true;
  }
  return {};
}

bool UpdatePreparation::while_fenced(std::string_view token, std::string_view binding,
                                     const std::function<void()>& action) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current || snapshot_.status != PreparationStatus::checking || !(*current)->fenced ||
      (*current)->binding != binding)
    return false;
  // The mutex is not recursive, so the action must not call back into this object.
  action();
  return true;
}

UpdatePreparation::Snapshot UpdatePreparation::transition(std::string_view token,
                                                          PreparationStatus from,
                                                          PreparationStatus to) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current)
    return std::unexpected(current.error());
  if (snapshot_.token != token || snapshot_.status != from)
    return not_current();
  using enum PreparationStatus;
  // The step between these two moves, "prepared_for_shutdown" to "preparing", belongs to confirm
  // alone, since it also commits.
  const bool allowed =
      (from == checking && to == prepared_for_shutdown && (*current)->fenced && !committed_) ||
      (from == preparing && to == prepared && committed_);
  if (!allowed)
    return not_current();
  snapshot_.status = to;
  snapshot_.blocker.reset();
  return bump();
}

std::expected<Ticket, std::string> UpdatePreparation::confirm(std::string_view token) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current)
    return std::unexpected(current.error());
  if (!(*current)->fenced || snapshot_.status != PreparationStatus::prepared_for_shutdown ||
      snapshot_.token != token)
    return not_current();
  // Kept so that a refused bump can be undone; committed_ is set last, after nothing more can
  // fail.
  const PreparationSnapshot before = snapshot_;
  snapshot_.status = PreparationStatus::preparing;
  if (!bump()) {
    snapshot_ = before;
    return not_current();
  }
  committed_ = true;
  return **current;
}

// The deadline is not checked, so an expired ticket can still be failed. Ticket and gates stay as
// they are until release.
UpdatePreparation::Snapshot UpdatePreparation::fail(std::string_view token, std::string_view code) {
  std::lock_guard lock(mutex_);
  if (!snapshot_.token || snapshot_.token != token ||
      snapshot_.state_revision > kMaxSafeInteger - 1)
    return not_current();
  snapshot_.status = committed_ ? PreparationStatus::restart_required : PreparationStatus::blocked;
  snapshot_.blocker = blocker(code);
  return bump();
}

UpdatePreparation::Snapshot UpdatePreparation::release(std::string_view token,
                                                       std::optional<Blocker> given,
                                                       const std::function<void()>& resume) {
  std::lock_guard lock(mutex_);
  // An expired ticket is accepted, since otherwise its gates could never reopen.
  if (!ticket_ || ticket_->token != token || snapshot_.state_revision > kMaxSafeInteger - 1)
    return not_current();
  if (committed_) {
    snapshot_.status = PreparationStatus::restart_required;
    snapshot_.blocker = given ? std::move(*given) : blocker("settlement_failed");
    return bump();
  }
  bool broken = false;
  // reopen stands before the "||" so that every gate is tried even after one has failed.
  for (const auto& gate : ticket_->owners)
    broken = !gate->reopen() || broken;
  // The ticket and token are kept, so release can be tried again; resume has not run yet.
  if (broken) {
    snapshot_.status = PreparationStatus::blocked;
    snapshot_.blocker = blocker("owner_unavailable");
    return bump();
  }
  // Runs with the gates open but the mutex held, so it must not call back into this object, and no
  // new preparation can begin until it returns.
  if (resume)
    resume();
  std::optional<Blocker> chosen = std::move(given);
  // Expiry replaces the given blocker: a plain cancel ends "idle" before the deadline, but
  // "blocked" with preparation_expired from the deadline on.
  if (options_.clock->now() >= ticket_->deadline)
    chosen = blocker("preparation_expired");
  ticket_.reset();
  snapshot_.token.reset();
  snapshot_.status = chosen ? PreparationStatus::blocked : PreparationStatus::idle;
  snapshot_.blocker = std::move(chosen);
  return bump();
}

UpdatePreparation::Snapshot UpdatePreparation::restart_guard(std::string_view token) {
  std::lock_guard lock(mutex_);
  using enum PreparationStatus;
  // "restart_required" is accepted too, so a restart can be asked for again; the ticket's deadline
  // plays no part.
  if (!committed_ || !valid_id(token) || snapshot_.token != token ||
      (snapshot_.status != prepared && snapshot_.status != restart_required))
    return not_current();
  snapshot_.status = restart_required;
  return bump();
}

std::expected<Ticket, std::string> UpdatePreparation::validate(std::string_view token,
                                                               std::string_view binding) {
  std::lock_guard lock(mutex_);
  auto current = checked_ticket(token);
  if (!current)
    return std::unexpected(current.error());
  // Stricter than restart_guard: the ticket must be unexpired, the status exactly "prepared" and
  // the binding the same.
  if (snapshot_.status != PreparationStatus::prepared || snapshot_.token != token ||
      (*current)->binding != binding)
    return not_current();
  return **current;
}

UpdatePreparation::Snapshot UpdatePreparation::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

std::expected<Ticket, std::string> UpdatePreparation::reserve_exit_probe(
    std::uint64_t generation, async_runtime::Duration lifetime, bool maintenance) {
  std::lock_guard lock(mutex_);
  // Generation 0 is accepted only for maintenance.
  if ((generation == 0 && !maintenance) || ticket_ || committed_ || exit_probe_reserved_)
    return not_current();
  auto ticket = new_ticket(generation, lifetime);
  if (!ticket)
    return std::unexpected(ticket.error());
  ticket->maintenance = maintenance;
  // Set only once a ticket exists, so a failed draw can be retried. The ticket is not stored, so
  // checked_ticket will not accept its token.
  exit_probe_reserved_ = true;
  return ticket;
}

}  // namespace caldermoss::updates::restart_preparation
