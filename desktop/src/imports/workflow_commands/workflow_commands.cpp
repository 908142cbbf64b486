/*
 * Answers the two workflow commands of the desktop app: reading an import's workflow and acting on
 * it. An action is decoded, admitted under a lease, preceded by the settling of an interrupted
 * source check where needed, and then goes to the source choice, a native source step or the agent
 * service. Replies shown to the user pass through project_view, which adjusts what the agent
 * service reported to what this process knows of selections, running checks and stops. Errors take
 * two routes throughout: a plain text fails the command, while a SafeError travels inside the
 * envelope with ok set to false.
 */
#include "imports/workflow_commands/workflow_commands.hpp"

#include <nlohmann/json.hpp>

#include "imports/input/input.hpp"
#include "imports/types/operation.hpp"
#include "imports/workflow_commands/copy_verification/copy_verification.hpp"
#include "imports/workflow_commands/new_folder/new_folder.hpp"

namespace caldermoss::imports::workflow_commands {
namespace {

using action::WorkflowAction;
using contract::WorkflowReply;
using contract::WorkflowView;
using review_view::ReviewOptions;
using Envelope = types::ImportResult<WorkflowView>;

// The route for a failed command: the text ends up in the unexpected side of the command's result,
// not in an envelope.
ViewStep command_error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The route for a refusal the user can act on: the command itself succeeds and its envelope
// carries the error.
ViewStep failure(types::SafeError error) {
  return Envelope::failure(std::move(error));
}

bool kind_in(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (k == kind)
      return true;
  }
  return false;
}

// A text means the exchange gave no usable reply; a refusal by the agent service is a SafeError
// inside the ImportResult. Callers test the two layers in that order.
std::expected<types::ImportResult<WorkflowReply>, std::string> read_workflow(
    std::string_view import_ref, const exchange::Snapshot& snapshot) {
  return exchange::post<contract::WorkflowReplyForm>(
      snapshot, exchange::kGetPath, json::Value{{"importRef", std::string(import_ref)}});
}

// Sends the action. For the three kinds whose effect a fresh read can show, a lost or unreadable
// answer is replaced by that read while the agent service is still the one the command began
// with.
std::expected<types::ImportResult<WorkflowReply>, std::string> send_action(
    const WorkflowAction& action, const exchange::Snapshot& snapshot) {
  auto sent = exchange::post<contract::WorkflowReplyForm>(snapshot, exchange::kActionPath,
                                                          action::write_action(action),
                                                          exchange::action_timeout(action.action));
  // A refusal also counts as an answer here, since the outer value is present, so it is returned
  // as it came and no second read is made.
  if (sent || !kind_in(action.action, {"finish", "review_suggestions", "stop_exploration"}))
    return sent;
  auto fresh = read_workflow(action.import_ref, snapshot);
  // The generation is compared after the read, so a restart during the read is noticed too. If any
  // condition fails, the caller gets the error of the first send, not that of the read.
  if (fresh && fresh->is_success() && fresh->result()->observes_action(action.observed()) &&
      snapshot.supervisor->generation() == snapshot.generation)
    return fresh;
  return sent;
}

// Sends an action that has passed the earlier checks and brings the native side in line with the
// reply. Finish and the kinds not named here show the reply itself; retry, cancel, reconcile and
// start_copy end with a new read.
ViewStep forward(const WorkflowAction& action, const exchange::Snapshot& snapshot,
                 SourceSelections& selections, NativeImports& native) {
  auto sent = send_action(action, snapshot);
  if (!sent)
    return std::unexpected(std::move(sent.error()));
  if (const types::SafeError* refused = sent->error())
    return failure(*refused);
  WorkflowReply reply = *sent->result();
  // The reply must be about the same import and must not be older than the action: with an
  // expected revision of 7, a reply at 6 is unconfirmed, while 7 or 8 is accepted.
  if (reply.source.import_ref != action.import_ref ||
      reply.source.revision < action.expected_revision)
    return command_error(exchange::kUnconfirmed);

  // after_activation needs the reply whole, so it runs before project_view takes the reply over by
  // move.
  if (action.action == "finish") {
    native.after_activation(action, reply);
    return project_view(std::move(reply), selections, native);
  }
  if (kind_in(action.action, {"retry", "cancel", "reconcile", "start_copy"})) {
    selections.reconcile_terminal(reply.view.status);
    // An import that became activated is past cancelling, so its native work is left alone.
    if (action.action == "cancel" && reply.view.status.status != types::Status::activated) {
      // The stop comes first, then the suspension, and a source operation still recorded in the
      // reply is settled last. An error in the later steps returns at once, when the agent service
      // has already accepted the cancel.
      native.stop(action.import_ref);
      if (auto suspended = native.suspend_import(action.import_ref); !suspended)
        return std::unexpected(std::move(suspended.error()));
      if (reply.source_operation) {
        ReconcileOutcome settled = native.reconcile_source(action.import_ref, snapshot);
        if (auto* text = std::get_if<std::string>(&settled))
          return std::unexpected(std::move(*text));
        if (auto* refused = std::get_if<types::SafeError>(&settled))
          return failure(std::move(*refused));
      }
    }
    // Settling may have moved the import on since the reply was made, so the view comes from a new
    // read.
    return get(action.import_ref, snapshot, selections, native);
  }
  return project_view(std::move(reply), selections, native);
}

// Verified: the caller forwards the action. Otherwise the answer to give.
struct Verified {};
using CheckOutcome = std::variant<Verified, ViewStep>;

// Run before finish and authorize_publication are forwarded: it reads the import anew and has the
// native side verify the copy on disk. Verified lets the action go on; any other result is already
// the final answer.
CheckOutcome check_copy(const WorkflowAction& action, const exchange::Snapshot& snapshot,
                        SourceSelections& selections, NativeImports& native) {
  const bool publication = action.action == "authorize_publication";
  auto read = read_workflow(action.import_ref, snapshot);
  // A refusal from the agent service is passed on unchanged; a lost reply, or one about another
  // import, becomes the general unreadable failure below.
  if (read && read->error())
    return failure(*read->error());
  if (!read || read->result()->source.import_ref != action.import_ref)
    return failure(copy_verification::unreadable());
  const WorkflowReply& reply = *read->result();
  const bool activated = reply.view.status.status == types::Status::activated;
  // A repeated finish on an activated import is answered with its view, without verifying or
  // sending again. This stands before the revision test because activation may have raised the
  // revision past the one the repeated action names.
  if (action.action == "finish" && activated)
    return project_view(reply, selections, native);
  if (publication && !activated)
    return failure(types::native_errors::open_verified_copy_first());
  // Stricter than the test in forward: the revision must be equal, so that the copy verified is
  // the one the user was looking at.
  if (reply.source.revision != action.expected_revision)
    return failure(types::native_errors::import_changed());
  if (!reply.copy)
    return failure(types::native_errors::verified_copy_unavailable());
  auto verified = native.verify_copy(action, *reply.copy);
  if (verified)
    return Verified{};
  if (std::holds_alternative<NativeImports::Busy>(verified.error()))
    return failure(types::native_errors::import_settling());
  // Busy was handled above, so the variant holds the SourceFault and std::get cannot throw.
  return failure(copy_verification::verification_failure(
      std::get<source_fault::SourceFault>(verified.error()), publication));
}

// The registry's admission takes four plain fields; the action's further parameters are not passed
// to it.
source_registry::WorkflowAction admission_of(const WorkflowAction& action) {
  return source_registry::WorkflowAction{action.import_ref, action.operation_id,
                                         action.expected_revision, action.action};
}

// Serves both github and choose_local. Only github carries a locator; for a local choice the
// member stays empty. Once the choice is made, the view is read anew.
ViewStep choose_source(const WorkflowAction& action, const exchange::Snapshot& snapshot,
                       SourceSelections& selections, NativeImports& native,
                       const source_flow::FolderPicker& pick) {
  source_types::SelectionRequest request{
      {action.import_ref, action.operation_id, action.expected_revision},
      action.action == "github" ? action.text_parameter("githubLocator") : std::nullopt};
  exchange::Broker broker(snapshot);
  source_flow::ChooseOutcome chosen = source_flow::choose(broker, selections, request, pick);
  if (auto* refused = std::get_if<types::SafeError>(&chosen))
    return failure(std::move(*refused));
  if (auto* text = std::get_if<std::string>(&chosen))
    return std::unexpected(std::move(*text));
  return get(action.import_ref, snapshot, selections, native);
}

ViewStep run_source(const WorkflowAction& action, const exchange::Snapshot& snapshot,
                    SourceSelections& selections, NativeImports& native) {
  SourceRunOutcome ran = native.run_source(action, snapshot);
  if (auto* text = std::get_if<std::string>(&ran))
    return std::unexpected(std::move(*text));
  if (auto* refused = std::get_if<types::SafeError>(&ran))
    return failure(std::move(*refused));
  SourceRun& run = std::get<SourceRun>(ran);
  // A reply that needs no new read is shown directly. An approval goes on regardless, because a
  // copy may have to be started after it.
  if (!run.reread && action.action != "approve_source")
    return project_view(std::move(run.reply), selections, native);
  auto follow_on = action.approved_copy(run.reply);
  // Asked after the source step has run, so a stop requested meanwhile keeps the approved copy
  // from starting.
  if (follow_on && native.source_stop_requested(action.import_ref))
    follow_on.reset();
  if (follow_on) {
    // The reply's content is not used beyond its refusal, since the read below shows the state
    // after the copy was requested.
    auto sent = exchange::post<contract::WorkflowReplyForm>(
        snapshot, exchange::kActionPath, action::write_action(*follow_on),
        exchange::action_timeout(follow_on->action));
    if (!sent)
      return std::unexpected(std::move(sent.error()));
    if (const types::SafeError* refused = sent->error())
      return failure(*refused);
  }
  return get(action.import_ref, snapshot, selections, native);
}

}  // namespace

// The reply is taken by value and edited in place. Flags of the source options are only ever
// cleared here, so what the agent service did not allow stays disallowed.
ViewStep project_view(WorkflowReply reply, SourceSelections& selections, NativeImports& native) {
  // Both sides learn of a terminal status first, before the questions below are put to them.
  selections.reconcile_terminal(reply.view.status);
  native.reconcile_terminal(reply, reply.copy.has_value());

  WorkflowView& view = reply.view;
  const std::string import_ref = view.import_ref();
  ReviewOptions& options = view.source_options;
  // The received value is dropped; true is set only for a reserved destination with no copy yet,
  // no stop requested and a check running on the native side.
  view.copy_check_active.reset();
  if (options.flag(ReviewOptions::kDestinationReserved) && !view.copied &&
      !view.status.stop_requested.value_or(false) && native.is_checking(import_ref))
    view.copy_check_active = true;

  if (view.environment) {
    auto generation = selections.current_generation();
    std::optional<std::string> current;
    if (generation)
      current = *generation;
    // The sources are written into the environment in place, and project_environment then works on
    // that result, so the two calls cannot change places. Without a current generation, nullopt is
    // passed on.
    if (auto sources = native.project_environment_sources(*view.environment, current); !sources)
      return std::unexpected(std::move(sources.error()));
    EnvironmentOutcome projected = native.project_environment(*view.environment);
    if (auto* text = std::get_if<std::string>(&projected))
      return std::unexpected(std::move(*text));
    if (auto* refused = std::get_if<types::SafeError>(&projected))
      return failure(std::move(*refused));
    view.environment = std::move(std::get<json::Value>(projected));
  }

  // The agent service still records a source operation, but no check is active on the native side,
  // so nothing here will finish it. The status is shown as interrupted, and update_saved_workflow
  // asks source_reconciliation_needed before its later source steps.
  if (reply.source_operation && !native.source_check_active(import_ref)) {
    native.note_source_reconciliation(import_ref);
    types::mark_source_interrupted(view.status);
  }

  // Approval refers to an inspection the native side must still hold. If it does not, the user is
  // sent to refresh the source, unless a blocker is present, whose own summary and next action are
  // kept.
  if (options.flag(ReviewOptions::kCanApprove) && options.inspection() != nullptr &&
      !native.inspection_available(import_ref, *options.inspection())) {
    options.clear_flag(ReviewOptions::kCanApprove);
    if (!view.status.blocker) {
      view.status.next_action = types::NextAction::refresh_source;
      view.status.summary = std::string(kRecheckVersion);
    }
  }

  // Copying needs a current review and no requested stop, the same two conditions
  // update_saved_workflow tests for start_copy.
  if (options.flag(ReviewOptions::kCanAcquire)) {
    if (native.source_stop_requested(import_ref)) {
      options.clear_flag(ReviewOptions::kCanAcquire);
    } else {
      auto current = native.has_current_review(import_ref);
      if (!current)
        return std::unexpected(std::move(current.error()));
      if (!*current)
        options.clear_flag(ReviewOptions::kCanAcquire);
    }
  }

  // Applies while nothing is copied: if the chosen source is no longer available here, it must be
  // selected again, and inspecting, approving and copying are all withdrawn until then.
  if (!view.copied && reply.source.selection) {
    auto available = selections.available(reply.source);
    if (!available)
      return std::unexpected(std::move(available.error()));
    if (!*available) {
      view.source.availability = source_types::Availability::reselect_required;
      options.clear_flag(ReviewOptions::kCanInspect);
      options.clear_flag(ReviewOptions::kCanApprove);
      options.clear_flag(ReviewOptions::kCanAcquire);
    }
  }
  return Envelope::success(std::move(view));
}

// Reads the workflow and projects it. It takes no lease, so commands that already hold one can end
// with it.
ViewStep get(std::string_view import_ref, const exchange::Snapshot& snapshot,
             SourceSelections& selections, NativeImports& native) {
  auto read = read_workflow(import_ref, snapshot);
  if (!read)
    return std::unexpected(std::move(read.error()));
  if (const types::SafeError* refused = read->error())
    return failure(*refused);
  return project_view(*read->result(), selections, native);
}

// The order matters: validity, the lease, settling, then the step itself. Settling can change the
// revision or end the command, so it has to come before anything that uses expected_revision.
ViewStep update_saved_workflow(WorkflowAction action, const exchange::Snapshot& snapshot,
                               SourceSelections& selections, NativeImports& native,
                               const source_flow::FolderPicker& pick) {
  if (!action.valid())
    return command_error(types::kImportInputNotAccepted);
  // A reference into action, which therefore must not be moved from while the kind is still tested
  // below.
  const std::string& kind = action.action;

  // The lease, when one is taken, is held until the command returns.
  auto admitted = selections.begin_native_action(admission_of(action));
  // For the two kinds that depend on a verified copy, a refused lease is shown as an envelope
  // failure; for the others its text fails the command.
  if (!admitted) {
    if (kind == "authorize_publication" || kind == "finish")
      return failure(copy_verification::unavailable());
    return std::unexpected(std::move(admitted.error()));
  }
  const source_registry::NativeAction lease = std::move(*admitted);

  // A reconcile settles unconditionally, the listed kinds only when the native side reports a
  // need. Cancel is not listed because forward settles after the cancel has been accepted.
  const bool settle_first =
      kind == "reconcile" ||
      (kind_in(kind, {"retry", "github", "inspect", "start_copy", "choose_local", "approve_source",
                      "confirm_boundary"}) &&
       native.source_reconciliation_needed(action.import_ref));
  if (settle_first) {
    ReconcileOutcome settled = native.reconcile_source(action.import_ref, snapshot);
    if (auto* text = std::get_if<std::string>(&settled))
      return std::unexpected(std::move(*text));
    if (auto* refused = std::get_if<types::SafeError>(&settled))
      return failure(std::move(*refused));
    // With neither an error nor a reply there was nothing to carry over, and the action goes on
    // with its own revision.
    if (auto* reply = std::get_if<WorkflowReply>(&settled)) {
      // The user sees the settled state and acts again; a reconcile goes on from it.
      if (kind != "reconcile")
        return get(action.import_ref, snapshot, selections, native);
      // If the action named revision 4 and settling brought the import to 5, the reconcile is sent
      // with 5; sending 4 would name a state that has passed.
      action.expected_revision = reply->source.revision;
    }
  }

  if (kind == "github" || kind == "choose_local")
    return choose_source(action, snapshot, selections, native, pick);
  if (kind_in(kind, {"inspect", "approve_source", "confirm_boundary"}))
    return run_source(action, snapshot, selections, native);
  // Tested again here although project_view clears the flag, because the view the user acted on
  // may be older than a stop or a changed review.
  if (kind == "start_copy") {
    if (native.source_stop_requested(action.import_ref))
      return command_error(kChooseSourceFirst);
    auto current = native.has_current_review(action.import_ref);
    if (!current)
      return std::unexpected(std::move(current.error()));
    if (!*current)
      return command_error(kChooseSourceFirst);
  }
  if (kind == "finish" || kind == "authorize_publication") {
    CheckOutcome checked = check_copy(action, snapshot, selections, native);
    if (auto* answer = std::get_if<ViewStep>(&checked))
      return std::move(*answer);
  }
  return forward(action, snapshot, selections, native);
}

// Exactly one of the two members is written beside "ok": "result" for a success, "error" for a
// failure.
json::Value envelope_json(const Envelope& envelope) {
  json::Value out = json::Value::object();
  out["ok"] = envelope.is_success();
  if (const WorkflowView* view = envelope.result())
    out["result"] = contract::write_view(*view);
  else
    types::SafeErrorForm::write(*envelope.error(), out["error"]);
  return out;
}

namespace {
// Keeps the two error routes apart: a command error stays unexpected, while an envelope failure
// becomes an ordinary JSON answer.
std::expected<json::Value, std::string> reply_of(ViewStep step) {
  if (!step)
    return std::unexpected(std::move(step.error()));
  return envelope_json(*step);
}
}  // namespace

std::expected<json::Value, std::string> get_project_import_workflow(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    SourceSelections& selections, NativeImports& native) {
  auto ref = input::decode<input::ImportRefForm>(payload);
  if (!ref || !ref->valid())
    return std::unexpected(std::string(types::kImportInputNotAccepted));
  // Taken after the input is accepted and used for the whole command, so its exchanges refer to
  // one state of the supervisor.
  const auto snapshot = exchange::Snapshot::take(supervisor);
  return reply_of(get(ref->import_ref, snapshot, selections, native));
}

std::expected<json::Value, std::string> update_project_import_workflow(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    SourceSelections& selections, NativeImports& native, platform::App app) {
  // The action must come as a JSON value; the pointer is tested before it is dereferenced below.
  if (payload.is_raw() || payload.value() == nullptr)
    return std::unexpected(std::string(types::kImportInputNotAccepted));
  const json::Value& argument = *payload.value();
  // A fresh-folder choice first; an object with any further member is an action.
  auto fresh = new_folder::read_fresh_folder(argument);
  // The placeholder error only fills the unused side: with a fresh-folder request the action is
  // never read, and the branch below returns before it would be dereferenced.
  auto action =
      fresh ? std::expected<WorkflowAction, json::ReadError>(std::unexpected(json::ReadError{}))
            : action::read_action(argument);
  if (!fresh && !action)
    return std::unexpected(std::string(types::kImportInputNotAccepted));

  const auto snapshot = exchange::Snapshot::take(supervisor);
  // Holds app by reference, which is sound because app is this function's own parameter and the
  // picker is used before the command returns.
  const source_flow::FolderPicker pick = [&app] { return new_folder::pick_authorized(app); };
  if (fresh) {
    new_folder::ChooseOutcome chosen = new_folder::choose_new(*fresh, snapshot, selections, pick);
    // A dismissed dialog is no error: the answer is ok with a null result, and no import was
    // requested.
    if (std::holds_alternative<new_folder::NoChoice>(chosen))
      return json::Value{{"ok", true}, {"result", nullptr}};
    if (auto* text = std::get_if<std::string>(&chosen))
      return std::unexpected(std::move(*text));
    if (auto* refused = std::get_if<types::SafeError>(&chosen))
      return envelope_json(Envelope::failure(std::move(*refused)));
    return reply_of(
        get(std::get<new_folder::Chosen>(chosen).import_ref, snapshot, selections, native));
  }
  return reply_of(update_saved_workflow(std::move(*action), snapshot, selections, native, pick));
}

}  // namespace caldermoss::imports::workflow_commands
