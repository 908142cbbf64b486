/*
 * Runs the steps of a restart preparation that follow its commands, and the shorter settlement of
 * an app exit. inspect fences the native owners, checks the update again and moves checking to
 * prepared_for_shutdown; confirm settles the owners and moves preparing to prepared; expire ends a
 * ticket whose time ran out. They share the UpdatePreparation held in the app's state and hand it
 * the ticket's token with each change, so a step that finishes late meets a preparation that has
 * moved on. settle_for_app_exit reserves its own ticket, then closes the gates and settles in one
 * pass.
 */
#include "updates/restart/preparation_workflow/preparation_workflow.hpp"

#include <nlohmann/json.hpp>

#include "async_runtime/runtime.hpp"
#include "json/record.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "updater/updater.hpp"
#include "updates/installation/disk/update_disk.hpp"
#include "updates/manager/update_manager.hpp"
#include "updates/native_owners/native_owners.hpp"

namespace caldermoss::updates::preparation_workflow {

namespace {

using restart_preparation::PreparationStatus;

// Copies the shared pointer out of the app's state, so the service stays alive while the caller
// holds it. Null means it is not there, and callers test for that before use.
template <class T>
std::shared_ptr<T> find(const platform::App& app) {
  auto found = app.state<T>();
  return found ? *found : nullptr;
}

// Where a preparation ends without a reason of its own: its time ran out, or an owner failed it.
Blocker deadline_blocker(const UpdatePreparation& preparation, const Ticket& ticket) {
  return restart_preparation::blocker(
      preparation.clock().now() >= ticket.deadline ? "preparation_expired" : "owner_unavailable");
}

void emit_result(const platform::App& app, const UpdatePreparation::Snapshot& snapshot) {
  if (snapshot)
    emit(app, *snapshot);
}

Blocker unavailable_service() {
  return restart_preparation::blocker("workspace_service_unavailable");
}

// The agent service's quiescence answer for one ticket.
struct CheckResponse {
  std::uint8_t schema_version = 0;
  std::string nonce;
  std::uint64_t generation = 0;
  std::uint64_t attempt = 0;
  std::string status;
  std::optional<Blocker> blocker;
};

namespace record = json::record;

// The blocker is there, null or not: a reply that leaves it out is not this reply.
constexpr auto kCheckResponse = record::fields<CheckResponse>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Int<std::uint8_t>>("schemaVersion", &CheckResponse::schema_version),
    record::required<record::Text>("nonce", &CheckResponse::nonce),
    record::required<record::U64>("generation", &CheckResponse::generation),
    record::required<record::U64>("attempt", &CheckResponse::attempt),
    record::required<record::Text>("status", &CheckResponse::status),
    record::nullable<record::Calls<restart_preparation::read_blocker>>("blocker",
                                                                       &CheckResponse::blocker));

std::expected<CheckResponse, json::ReadError> read_check_response(const json::Value& value) {
  auto out = record::read(kCheckResponse, value);
  // The record reader takes any text here. With the two words enforced, request_quiescence can
  // treat whatever is not "blocked" as quiescent.
  if (out && out->status != "quiescent" && out->status != "blocked")
    return std::unexpected(json::ReadError::invalid("status", "unknown status"));
  return out;
}

using Posted = std::expected<json::Value, sidecar::supervisor_http::Limited<std::string>>;

// A time-out is "preparation_expired", every other failure "workspace_service_unavailable".
std::optional<Blocker> request_failure(const Posted& posted) {
  if (posted)
    return std::nullopt;
  if (std::holds_alternative<sidecar::supervisor_http::Elapsed>(posted.error()))
    return restart_preparation::blocker("preparation_expired");
  return unavailable_service();
}

}  // namespace

// Copies the ticket as it stands at the call: a later change of `fenced` does not reach
// native_fenced, which is why settle_for_app_exit sets the flag before it converts.
sidecar::RestartTicket restart_ticket(const Ticket& ticket) {
  sidecar::RestartTicket out;
  out.nonce = ticket.token;
  out.deadline = ticket.deadline;
  out.generation = ticket.generation;
  out.attempt = ticket.attempt;
  out.install_deadline_ms = ticket.deadline_ms;
  out.maintenance = ticket.maintenance;
  out.native_fenced = ticket.fenced;
  return out;
}

void emit(const platform::App& app, const PreparationSnapshot& snapshot) {
  // A page that cannot take the event learns the state from its next request.
  (void)app.emit_to(kMainWindow, kPreparationChangedEvent, to_json(snapshot));
}

void release(const platform::App& app, std::string_view token, std::optional<Blocker> blocker) {
  auto preparation = find<UpdatePreparation>(app);
  if (!preparation)
    return;
  emit_result(app, preparation->release(token, std::move(blocker),
                                        [&app] { native_owners::resume_deferred_repair(app); }));
}

void inspect(const platform::App& app, const Ticket& ticket) {
  auto preparation = find<UpdatePreparation>(app);
  if (!preparation)
    return;
  // Ends the inspection with the given blocker, or with the one deadline_blocker picks at that
  // moment. Because release goes by token, giving up after expire has ended the ticket changes
  // nothing.
  const auto give_up = [&](std::optional<Blocker> blocker = std::nullopt) {
    release(app, ticket.token,
            blocker ? std::move(*blocker) : deadline_blocker(*preparation, ticket));
  };
  if (!ticket.binding)
    return give_up();
  auto gates = native_owners::gates(app, true);
  if (!gates)
    return give_up();
  // The fence has to stand before restart_status runs: under_preparation lets a package be retired
  // only through while_fenced.
  if (!preparation->fence_native(ticket.token, *gates))
    return give_up();
  auto manager = find<update_manager::AppUpdateManager>(app);
  auto data = app.path().app_data_dir();
  if (!manager || !data)
    return give_up();
  const auto space = [] {
    return update_disk::available_install_space(
        update_disk::Installation{platform::updater::installation_root()});
  };
  // The ready package is retired only while this ticket still fences the owners.
  const auto under_preparation =
      [&](const auto& retire) -> std::expected<void, error::UpdateError> {
    // Starts as success and takes the result of retire. A lost fence gives preparation_invalid
    // instead; when restart_status passes that on, the switch below reaches its default and the
    // clock decides between "preparation_expired" and "owner_unavailable".
    std::expected<void, error::UpdateError> retired;
    if (!preparation->while_fenced(ticket.token, *ticket.binding, [&] { retired = retire(); }))
      return std::unexpected(error::UpdateError::preparation_invalid);
    return retired;
  };
  auto status = manager->restart_status(*ticket.binding, *data, space, under_preparation);
  if (status) {
    // Naming the old status makes this a compare-and-set: if the preparation left checking while
    // the update was examined, nothing moves and the inspection gives up.
    auto moved = preparation->transition(ticket.token, PreparationStatus::checking,
                                         PreparationStatus::prepared_for_shutdown);
    if (moved)
      return emit(app, *moved);
    return give_up();
  }
  switch (status.error()) {
    case error::UpdateError::expired:
      return give_up(restart_preparation::blocker("update_expired"));
    case error::UpdateError::requirement_mismatch:
      return give_up(restart_preparation::blocker("update_changed"));
    case error::UpdateError::disk_insufficient:
      return give_up(restart_preparation::blocker("update_disk_insufficient"));
    default:
      return give_up();
  }
}

void expire(const platform::App& app, const Ticket& ticket, std::stop_token stop) {
  auto preparation = find<UpdatePreparation>(app);
  if (!preparation)
    return;
  if (!async_runtime::sleep_until(
          async_runtime::Deadline::at(preparation->clock(), ticket.deadline), stop))
    return;
  release(app, ticket.token, restart_preparation::blocker("preparation_expired"));
}

void confirm(const platform::App& app, const Ticket& ticket) {
  auto preparation = find<UpdatePreparation>(app);
  auto supervisor = find<sidecar::SidecarSupervisor>(app);
  if (!preparation)
    return;
  const sidecar::RestartTicket restart = restart_ticket(ticket);
  // The supervisor can be null here, since a missing one is itself reported as
  // "settlement_failed". The resume is asked for before the page hears of the failure.
  const auto failed = [&](std::string_view code) {
    // Nothing will install: the agent service belongs to the application again.
    if (supervisor)
      (void)supervisor->resume_after_update_shutdown(restart);
    emit_result(app, preparation->fail(ticket.token, code));
  };
  // Starts as an error, so a missing runtime or supervisor skips the task and comes out as
  // "settlement_failed" without a branch of its own.
  std::expected<void, std::string> settled = std::unexpected(std::string());
  bool expired = false;
  if (auto runtime = find<async_runtime::Runtime>(app); runtime && supervisor) {
    // The task owns copies of app and restart, because a join that times out lets confirm return
    // while the task is still winding down.
    auto task = runtime->spawn(
        [app, restart](std::stop_token stop) { return native_owners::settle(app, restart, stop); });
    auto joined = task.join(async_runtime::Deadline::at(preparation->clock(), ticket.deadline));
    if (joined) {
      settled = std::move(*joined);
    } else {
      // Only a timed-out join counts as expiry; any other join failure leaves `settled` an error.
      // The stop is requested but not waited for.
      expired = joined.error().kind == async_runtime::JoinErrorKind::timed_out;
      task.request_stop();
    }
  }
  // A settlement that gave up at the deadline ran out of time, whichever side noticed first.
  if (expired || preparation->clock().now() >= ticket.deadline)
    return failed("preparation_expired");
  // `settled` holds a value only when the supervisor was found, so the order of the tests keeps a
  // null pointer from being used.
  if (!settled || !supervisor->update_shutdown_generation(restart).first)
    return failed("settlement_failed");
  emit_result(app, preparation->transition(ticket.token, PreparationStatus::preparing,
                                           PreparationStatus::prepared));
}

std::optional<Blocker> pause_task_queue(const sidecar::SidecarSupervisor& supervisor,
                                        const Ticket& ticket,
                                        const async_runtime::Deadline& deadline) {
  auto posted = sidecar::supervisor_http::post_sidecar_json_for_generation_until(
      supervisor, ticket.generation, kPauseQueuePath,
      restart_preparation::preparation_request(ticket), deadline);
  if (auto failure = request_failure(posted))
    return failure;
  const auto& reply = *posted;
  // Only the JSON boolean true counts: {"paused": 1}, {"paused": "true"} and an empty object are
  // refused. The type is tested before get, which would throw on a wrong one.
  const bool paused = reply.is_object() && reply.contains("paused") &&
                      reply["paused"].is_boolean() && reply["paused"].get<bool>();
  // The service may have been replaced during the request; an answer from an older generation says
  // nothing about the one running now.
  if (!paused || !supervisor.connection_is_current(ticket.generation))
    return unavailable_service();
  return std::nullopt;
}

std::optional<Blocker> request_quiescence(const sidecar::SidecarSupervisor& supervisor,
                                          const Ticket& ticket,
                                          const async_runtime::Deadline& deadline) {
  auto posted = sidecar::supervisor_http::post_sidecar_json_for_generation_until(
      supervisor, ticket.generation, kQuiescencePath,
      restart_preparation::preparation_request(ticket), deadline);
  if (auto failure = request_failure(posted))
    return failure;
  auto reply = read_check_response(*posted);
  // The reply has to echo the ticket, so an answer to an earlier attempt or another token cannot
  // pass for this one.
  if (!reply || reply->schema_version != 1 || reply->nonce != ticket.token ||
      reply->generation != ticket.generation || reply->attempt != ticket.attempt ||
      !supervisor.connection_is_current(ticket.generation))
    return unavailable_service();
  // A "blocked" reply with a null or invalid blocker still blocks, as
  // "workspace_service_unavailable". A "quiescent" one that carries a blocker contradicts itself
  // and is refused below.
  if (reply->status == "blocked")
    return reply->blocker && reply->blocker->valid() ? *reply->blocker : unavailable_service();
  if (reply->blocker)
    return unavailable_service();
  return std::nullopt;
}

bool settle_for_app_exit(const platform::App& app, const async_runtime::Deadline& exit_deadline,
                         std::uint64_t generation, bool maintenance) {
  auto supervisor = find<sidecar::SidecarSupervisor>(app);
  auto preparation = find<UpdatePreparation>(app);
  auto runtime = find<async_runtime::Runtime>(app);
  if (!supervisor || !preparation || !runtime)
    return false;
  // An ordinary exit first asks whether it may settle at all; maintenance skips these questions
  // and both agent-service requests further down.
  if (!maintenance &&
      (!supervisor->can_probe_exit_settlement(generation) || native_owners::exit_blocker(app)))
    return false;
  auto gates = native_owners::gates(app, maintenance);
  if (!gates)
    return false;
  const auto& clock = preparation->clock();
  // The exit counts on its own clock; the ticket gets what is left of it on the preparation's.
  const auto left = exit_deadline.remaining();
  if (left <= async_runtime::Duration::zero())
    return false;
  auto ticket = preparation->reserve_exit_probe(generation, left, maintenance);
  if (!ticket)
    return false;
  if (!maintenance) {
    // Started once for both requests: when the pause takes 1.5 of the 2 seconds, the quiescence
    // request has 0.5 left.
    const auto window = async_runtime::Deadline::after(clock, kAgentServiceWindow);
    if (pause_task_queue(*supervisor, *ticket, window))
      return false;
    auto origins = native_owners::origin_gates(app);
    if (!origins)
      return false;
    // The origin gates close between the two requests: the queue is already paused, and quiescence
    // is asked about only once they are shut.
    for (const auto& gate : *origins)
      if (!gate->close())
        return false;
    if (request_quiescence(*supervisor, *ticket, window))
      return false;
  }
  for (const auto& gate : *gates)
    if (!gate->close())
      return false;
  // Every gate of this exit is closed: the ticket is fenced, so the agent service may be shut
  // down for it.
  ticket->fenced = true;
  const sidecar::RestartTicket restart = restart_ticket(*ticket);
  auto task = runtime->spawn(
      [app, restart](std::stop_token stop) { return native_owners::settle(app, restart, stop); });
  auto joined = task.join(async_runtime::Deadline::at(clock, ticket->deadline));
  if (!joined) {
    task.request_stop();
    return false;
  }
  // There are two layers of result: the join worked, but the settlement inside it may still have
  // failed, so *joined is tested too.
  return *joined && supervisor->update_shutdown_generation(restart).first;
}

}  // namespace caldermoss::updates::preparation_workflow
