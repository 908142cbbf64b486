/*
 * Each command decodes its payload into one accepted input, makes a client pinned to the current
 * launch of the agent service, runs one action and shapes the answer for the page. Most go through
 * in_session, which enters the environment's gate, decodes, checks readiness and creates the
 * client in that order; reading skips the gate, and saving spells the steps out because it wipes
 * the payload between them. Answers that carry a view end in project_response, those given the
 * copy service passing with_copies first. Error texts travel through these steps unchanged, while
 * a refusal by the service stays an envelope.
 */
#include "imports/environment/commands/environment_commands.hpp"

#include <nlohmann/json.hpp>

#include "imports/environment/actions/environment_actions.hpp"
#include "imports/environment/actions/environment_picker.hpp"
#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/save/environment_save.hpp"
#include "imports/environment/save/reconcile/environment_reconcile.hpp"
#include "imports/environment/save/resume/environment_resume.hpp"
#include "imports/environment/view/value_viewer/environment_value_viewer.hpp"
#include "imports/input/input.hpp"
#include "imports/source/copy/originals/source_copy_originals.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"

namespace caldermoss::imports::environment_commands {
namespace {

using environment_view::EnvironmentView;

// Counts the command in the service's in-flight operations for as long as it runs.
struct Leave {
  // Adds nothing itself: the counter must come from a successful enter(), which has already
  // counted this command. The destructor takes that one entry off again.
  explicit Leave(admission::InFlightCounter c) : counter(std::move(c)) {}
  admission::InFlightCounter counter;
  // A copy would subtract a second time for one entry. With copying deleted there is no implicit
  // move either, so the guard stays in the scope that made it.
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() { counter->fetch_sub(1, std::memory_order_acq_rel); }
};

// Shares ownership of the application's runtime, or gives null when the application holds none;
// whoever receives the pool has to allow for null.
std::shared_ptr<async_runtime::Runtime> blocking_pool(const platform::App& app) {
  auto pool = app.state<async_runtime::Runtime>();
  return pool ? *pool : nullptr;
}

// Every answer passes here: the view may only promise files the application still holds.
std::expected<json::Value, std::string> project_response(
    environment_native::NativeImportEnvironment& environment,
    std::expected<types::ImportResult<EnvironmentView>, std::string> result) {
  // A text has no envelope to project and goes out as it came. A refusal does have one, so it
  // passes project_view and envelope_value like a success.
  if (!result)
    return std::unexpected(std::move(result.error()));
  auto shaped = environment.project_view(std::move(*result));
  if (!shaped)
    return std::unexpected(std::move(shaped.error()));
  return environment_http::envelope_value(*shaped);
}

// The copy service's part of an answer: whether original files of a copy are still at hand, for
// the generation the request was made under.
std::expected<types::ImportResult<EnvironmentView>, std::string> with_copies(
    const source_copy_manager::NativeCopyImports& copies,
    const environment_http::EnvironmentHttp& http,
    std::expected<types::ImportResult<EnvironmentView>, std::string> result) {
  // Only a success carries a view to complete; a text or a refusal is handed back untouched.
  if (!result || !result->is_success())
    return result;
  // This refers into result, so what is filled in through it leaves with the return below.
  EnvironmentView& view = std::get<0>(result->outcome);
  // The client's native generation was pinned when the command began, so the copies are judged
  // against that one and not against whichever is current by now. An error here replaces the whole
  // answer with a text; the service call that produced the view is not undone.
  if (auto sources = source_copy_originals::project_environment_sources(copies, view,
                                                                        http.native_generation());
      !sources)
    return std::unexpected(std::move(sources.error()));
  return result;
}

// Decodes with Form and then asks the input's own valid(). Both failures give the same text, so
// the page cannot tell a malformed payload from one with unacceptable values.
template <class Form, class Input = typename Form::type>
std::expected<Input, std::string> accepted(const platform::Payload& payload) {
  // The local named input hides the namespace from here on, except before "::", where only
  // namespaces and types are looked up; that is why input::kImportInputNotAccepted still resolves
  // below.
  auto input = input::decode<Form>(payload);
  if (!input || !input->valid())
    return std::unexpected(std::string(input::kImportInputNotAccepted));
  return std::move(*input);
}

// Whether in_session insists on environment.ready(). Request and review require it; inspect,
// suspend, resume, reconcile and showing a value run without that check.
enum class Readiness { any, required };

// The opening every environment command shares: counted among the environment's running commands
// for as long as it runs, one accepted input, and the agent service's client.
template <class Form, class Action>
std::expected<json::Value, std::string> in_session(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment, Readiness readiness, Action action) {
  // Entered before the payload is even decoded, so a command refused at the gate has done no work
  // and sent nothing.
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  // Destroyed after the action has returned, so each early return below, and an exception too,
  // gives the entry back exactly once.
  const Leave leave{std::move(*lease)};
  auto input = accepted<Form>(payload);
  if (!input)
    return std::unexpected(std::move(input.error()));
  // Asked inside the gate and before a client exists, so a command that needs readiness reaches
  // the service only after this has passed.
  if (readiness == Readiness::required && !environment.ready())
    return std::unexpected(std::string(environment_sources::kUnconfirmed));
  // One client serves the whole action. If the agent service is relaunched midway, later requests
  // of this command fail instead of reaching the new launch.
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  // Runs to its end on this thread. That is what lets the commands below capture their parameters
  // by reference; input and http die on return, so an action must not let a reference to them
  // outlive the call.
  return action(*input, *http);
}

}  // namespace

// Inspects the environment files for an import: gathers the chooser, the path policy, the pool and
// the copy lookup into one set of services, lets environment_actions::inspect do the work, then
// completes and projects its view.
std::expected<json::Value, std::string> inspect_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets,
    const source_copy_manager::NativeCopyImports& copies, std::stop_token stop) {
  return in_session<environment_input::InspectInputForm>(
      payload, supervisor, selections, environment, Readiness::any,
      [&](const environment_input::InspectInput& input,
          const environment_http::EnvironmentHttp& http) {
        // The application may hold no dialogs. The chooser then stays empty, and inspect receives
        // it in that state.
        auto dialogs = app.state<platform::Dialogs>();
        environment_actions::Chooser choose;
        if (dialogs) {
          // pick blocks until a task on the main thread has answered, so this must be called from
          // another thread. The application, the dialogs and the stop token are captured by value
          // because the chooser is moved away into the services.
          choose = [app, dialogs = *dialogs, stop] {
            return environment_picker::pick(app, dialogs, stop);
          };
        }
        const environment_actions::InspectServices services{
            http,
            environment,
            secrets,
            std::move(choose),
            [app] { return source_selection_policy::native_policy(app); },
            blocking_pool(app),
            [&copies](const environment_private::EnvironmentAuthority& authority) {
              // Captures copies by reference, so this lookup is good only while the command runs.
              return source_copy_originals::environment_sources(copies, authority);
            }};
        // The order matters: the copy service completes the view first, and project_response then
        // has the last word on which files the page is told about.
        return project_response(
            environment, with_copies(copies, http, environment_actions::inspect(input, services)));
      });
}

// The page's reading, request and review of an import's environment: one call of the agent
// service each, whose view must be the import's, completed with what the application holds.
namespace {

using environment_sources::kUnconfirmed;

// Writes the request from the decoded input through the form that read it, so the service gets the
// accepted fields and not the page's raw payload.
template <class Form>
json::Value body_of(const typename Form::type& input) {
  json::Value body = json::Value::object();
  Form::write(input, body);
  return body;
}

// Posts and checks that the view answered is the asked import's.
std::expected<types::ImportResult<EnvironmentView>, std::string> exchange(
    const environment_http::EnvironmentHttp& http, std::string_view action, const json::Value& body,
    std::string_view import_ref) {
  // A transport text or a refusal passes through unchanged; a success for another import becomes
  // an error text. Callers therefore still have to ask is_success().
  return environment_http::checked_view(http.post_view(action, body), import_ref);
}

// A review that deferred everything needs no files any more: the selection it was made from is
// let go while it is still the one the view shows.
std::expected<void, std::string> finish_deferred_review(
    environment_native::NativeImportEnvironment& environment, const EnvironmentView& view,
    std::uint64_t proposal_revision, bool defer_all) {
  // An explicit defer_all settles the question without looking at the states. Otherwise they
  // decide: with two requirements, one deferred and one not, the loop returns at the second and
  // the selection is kept.
  if (!defer_all) {
    // An empty list has to be ruled out here, since the loop below would run zero times and count
    // it as everything deferred.
    if (!view.configuration || view.configuration->requirements.empty())
      return {};
    for (const auto& requirement : view.configuration->requirements) {
      if (requirement.state != environment_types::RequirementState::deferred)
        return {};
    }
  }
  // Nothing is dropped unless the view's inspection belongs to this import, is no newer than the
  // view and holds a proposal no newer than the reviewed one. With proposal_revision 3, a proposal
  // at 3 or 2 may go, while one at 4 came after the review and keeps its files.
  if (!view.inspection || view.inspection->import_ref != view.import_ref ||
      view.inspection->revision > view.revision ||
      view.inspection->proposal.revision > proposal_revision)
    return {};
  // Names the import and the exact selection the view shows, so the request is for that selection
  // and not for whatever the import holds now.
  if (auto dropped = environment.drop_inspection(view.import_ref, view.inspection->selection_ref);
      !dropped)
    return std::unexpected(std::string(kUnconfirmed));
  return {};
}

}  // namespace

// Reads the view without entering the gate or asking for readiness, so it still answers when
// enter() would refuse. It still needs a native generation, without which create() fails.
std::expected<json::Value, std::string> get_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies) {
  auto input = accepted<input::ImportRefForm>(payload);
  if (!input)
    return std::unexpected(std::move(input.error()));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  json::Value body = json::Value::object();
  body["importRef"] = input->import_ref;
  // The same import_ref goes into the body and into the check of the reply, so a view of another
  // import cannot reach the page.
  return project_response(
      environment,
      with_copies(copies, *http, exchange(*http, "environment", body, input->import_ref)));
}

// Forwards the page's request for values and answers with the resulting view. It keeps nothing of
// its own between calls; the state lives in the service and in environment.
std::expected<json::Value, std::string> request_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies) {
  return in_session<environment_input::RequestInputForm>(
      payload, supervisor, selections, environment, Readiness::required,
      [&](const environment_input::RequestInput& input,
          const environment_http::EnvironmentHttp& http) {
        return project_response(
            environment, with_copies(copies, http,
                                     exchange(http, "environment-request",
                                              body_of<environment_input::RequestInputForm>(input),
                                              input.import_ref)));
      });
}

// Posts the review first and lets go of files only after the service has accepted it, so a refused
// review leaves the selection in place for another try.
std::expected<json::Value, std::string> save_project_import_environment_review(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies) {
  return in_session<environment_input::ReviewInputForm>(
      payload, supervisor, selections, environment, Readiness::required,
      [&](const environment_input::ReviewInput& input,
          const environment_http::EnvironmentHttp& http)
          -> std::expected<json::Value, std::string> {
        auto reply = exchange(http, "environment-review",
                              body_of<environment_input::ReviewInputForm>(input), input.import_ref);
        // The outer test is for a transport text, the inner one for a refusal; only past both does
        // result() point at a view.
        if (reply && reply->is_success()) {
          // Must come before the reply is moved into with_copies below, because it reads the view
          // inside it. An absent defer_all counts as false, which leaves the decision to the
          // requirement states.
          if (auto finished =
                  finish_deferred_review(environment, *reply->result(), input.proposal_revision,
                                         input.defer_all.value_or(false));
              !finished)
            return std::unexpected(std::move(finished.error()));
        }
        // Reached for refusals and texts as well, which with_copies returns as they are.
        return project_response(environment, with_copies(copies, http, std::move(reply)));
      });
}

// Needs no readiness, so a request can be suspended while the environment service is not yet
// ready. The agent service goes first and the staged values second: a refusal leaves them
// untouched.
std::expected<json::Value, std::string> suspend_project_import_environment_request(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    const source_copy_manager::NativeCopyImports& copies) {
  return in_session<environment_input::SuspendInputForm>(
      payload, supervisor, selections, environment, Readiness::any,
      [&](const environment_input::SuspendInput& input,
          const environment_http::EnvironmentHttp& http)
          -> std::expected<json::Value, std::string> {
        auto reply =
            exchange(http, "environment-suspend",
                     body_of<environment_input::SuspendInputForm>(input), input.import_ref);
        // The service stopped the request; what the application staged for it goes too, and the
        // import stays marked until the vault has confirmed that.
        if (reply && reply->is_success()) {
          // If the revocation cannot be confirmed, the page gets a text in place of the suspended
          // view, even though the service has already suspended the request.
          if (auto revoked = environment.suspend_import(input.import_ref); !revoked)
            return std::unexpected(std::string(kUnconfirmed));
        }
        return project_response(environment, with_copies(copies, http, std::move(reply)));
      });
}

// Runs without the readiness check and hands the work to environment_resume. The copy service is
// not a parameter here, so the view goes straight to project_response.
std::expected<json::Value, std::string> resume_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  return in_session<environment_input::ResumeInputForm>(
      payload, supervisor, selections, environment, Readiness::any,
      [&](const environment_input::ResumeInput& input,
          const environment_http::EnvironmentHttp& http) {
        return project_response(environment,
                                environment_resume::resume(input, {http, environment, secrets}));
      });
}

// Like resuming, this skips the readiness check and with_copies; environment_reconcile decides
// what to tell the service, and its view is projected before it goes out.
std::expected<json::Value, std::string> reconcile_project_import_environment(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  return in_session<environment_input::ReconcileInputForm>(
      payload, supervisor, selections, environment, Readiness::any,
      [&](const environment_input::ReconcileInput& input,
          const environment_http::EnvironmentHttp& http) {
        return project_response(
            environment, environment_reconcile::reconcile(input, {http, environment, secrets}));
      });
}

// Shows one value in a native window rather than sending it to the page.
std::expected<json::Value, std::string> show_project_import_environment_value(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets,
    const platform::SecretWindowPresenter& window, std::stop_token stop) {
  return in_session<environment_value_viewer::ViewInputForm>(
      payload, supervisor, selections, environment, Readiness::any,
      [&](const environment_value_viewer::ViewInput& input,
          const environment_http::EnvironmentHttp& http) {
        // The stop token can be moved out of the enclosing parameter because in_session calls this
        // action once at most.
        const environment_value_viewer::ViewServices services{
            http,
            environment,
            secrets,
            window,
            [app] { return source_selection_policy::native_policy(app); },
            blocking_pool(app),
            std::move(stop)};
        // Returned as it is: the answer is no view, so there is nothing for project_response to
        // project.
        return environment_value_viewer::show(input, services);
      });
}

// Repeats the opening of in_session by hand because the payload carries typed values and has to be
// wiped between decoding and the first return that depends on the outcome.
std::expected<json::Value, std::string> save_project_import_environment(
    const platform::Payload& payload, platform::App app,
    const sidecar::SidecarSupervisor& supervisor, source_registry::SourceSelections& selections,
    environment_native::NativeImportEnvironment& environment,
    project_secrets::service::ProjectSecretService& secrets) {
  auto lease = environment.enter();
  if (!lease)
    return std::unexpected(std::move(lease.error()));
  const Leave leave{std::move(*lease)};

  // Its result is examined only after the wipe, so a payload that failed to decode is wiped too.
  auto save = environment_input::decode_save(payload);
  // The values now live in the decoded save's zeroed buffers only.
  payload.wipe();
  if (!save)
    return std::unexpected(std::move(save.error()));
  auto http = environment_http::EnvironmentHttp::create(supervisor, selections);
  if (!http)
    return std::unexpected(std::move(http.error()));
  // Passed on below as a plain pointer that owns nothing, and null where the application holds no
  // runtime.
  auto runtime = app.state<async_runtime::Runtime>();
  const environment_save::SaveServices services{
      *http, environment, secrets, [app] { return source_selection_policy::native_policy(app); },
      runtime ? runtime->get() : nullptr};
  // The save is moved in, not copied, so no second set of the values is made here.
  return project_response(environment, environment_save::save(std::move(*save), services));
}

}  // namespace caldermoss::imports::environment_commands
