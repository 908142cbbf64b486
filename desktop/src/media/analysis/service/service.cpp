/*
 * Runs automatic analyses from request to stored outcome, cleans up leftover provider files and
 * answers readiness requests. Each run or clean-up first takes an entry in a mutex-guarded table
 * keyed by run id and gives it up when it leaves, so a cancel can find it and a second start under
 * the same id is refused. A run checks its record, takes the stored key, downloads the source,
 * uploads it, waits for activation and generates, reporting its progress to the agent service by
 * PATCH. From the upload on, the result is held back until the provider copy has been dealt with,
 * and only then is the final state written.
 */
#include "media/analysis/service/service.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "log/log.hpp"
#include "media/analysis/native_events/native_events.hpp"
#include "media/analysis/native_timings/native_timings.hpp"
#include "media/analysis/source/source.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::service {
namespace {

using contracts::ArtifactAnalysisStatus;
using contracts::UpdateRequest;
using gemini_client::GeminiAnalysisOutput;
using gemini_client::UploadedGeminiFile;
using gemini_transport::Canceled;
using gemini_transport::GeminiArtifactError;
using gemini_transport::GeminiFailure;

constexpr std::string_view kKeyUnavailableAction =
    "Validate a Gemini API key for the configured analysis model.";
constexpr std::string_view kStateUpdateAction = "Reopen Caldermoss and start a new analysis.";
constexpr std::string_view kTruncatedAction =
    "Google reached the model\u2019s output limit. Ask for a focused follow-up for the remaining "
    "evidence.";

// The id goes into the path without escaping. That works because event parsing admits only ASCII
// letters, digits, "-" and "_".
std::string record_path(std::string_view run_id) {
  return "/artifact-analysis/" + std::string(run_id);
}

std::expected<ArtifactAnalysisRecord, json::ReadError> read_record(const json::Value& value) {
  return contracts::read_record(value);
}

// Reduces a limited request's failure to one user text: its own if it has one, otherwise the
// reconnecting text.
std::expected<ArtifactAnalysisRecord, std::string> limited(
    std::expected<ArtifactAnalysisRecord, sidecar::supervisor_http::Limited<std::string>> r) {
  if (r)
    return std::move(*r);
  if (auto* text = std::get_if<std::string>(&r.error()))
    return std::unexpected(std::move(*text));
  return std::unexpected(std::string(sidecar::loopback_client::kReconnectingText));
}

void note(std::string_view what, std::string_view run_id, std::string_view why) {
  log::warn("Automatic analysis {} {} ended: {}", what, run_id, why);
}

// The model step's result.
using ModelResult = std::variant<GeminiAnalysisOutput, GeminiFailure, Canceled>;

// Anything that is not a GeminiFailure counts as a cancellation.
ModelResult from_error(GeminiArtifactError error) {
  if (auto* failure = std::get_if<GeminiFailure>(&error))
    return std::move(*failure);
  return Canceled{};
}

}  // namespace

struct ArtifactAnalysisCoordinator::Entry {
  std::shared_ptr<AnalysisCancellation> cancellation;
  // A stop_callback can be neither copied nor moved, so it is built in place inside the shared
  // entry. Destroying the entry detaches it from the key's token.
  std::optional<std::stop_callback<std::function<void()>>> on_key_deletion;
};

// NUL bytes go first and the surrounding blanks second, so a blank that sat next to a NUL is
// trimmed too. A purpose made of nothing else is refused as missing.
std::expected<std::string, std::string> normalize_purpose(std::string_view purpose) {
  std::string kept;
  kept.reserve(purpose.size());
  for (char c : purpose) {
    if (c != '\0')
      kept.push_back(c);
  }
  const std::string_view trimmed = text::trim(kept);
  if (trimmed.empty())
    return std::unexpected(std::string(kPurposeRequiredText));
  return std::string(trimmed);
}

ArtifactAnalysisCoordinator::ArtifactAnalysisCoordinator(GeminiArtifactClient client,
                                                         AnalysisTimings timings)
    : client_(std::move(client)), timings_(timings) {}

// Only the timings an analysis uses are taken over; settings not assigned here, such as the state
// update limit, keep their own defaults.
std::shared_ptr<ArtifactAnalysisCoordinator> ArtifactAnalysisCoordinator::create_default() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  const auto native = native_timings::from_environment();
  gemini_transport::Transport transport;
  transport.http = endpoints.http;
  transport.request_limit = native.provider_request;
  gemini_client::ClientTimings client_timings;
  client_timings.poll_interval = native.poll;
  client_timings.generate_limit = native.generate;
  AnalysisTimings timings;
  timings.activation_limit = native.analysis_activation;
  return std::make_shared<ArtifactAnalysisCoordinator>(
      GeminiArtifactClient(endpoints.gemini, std::move(transport), client_timings), timings);
}

// ---- the active-run table ----

std::expected<std::shared_ptr<AnalysisCancellation>, std::string>
ArtifactAnalysisCoordinator::register_run(std::string_view run_id, std::stop_token also) {
  // The gate first, the table second: a close waits for a registration in progress.
  auto admitted = gate_->enter();
  if (!admitted)
    return std::unexpected(std::move(admitted.error()));
  auto entry = std::make_shared<Entry>();
  entry->cancellation = AnalysisCancellation::create();
  {
    std::lock_guard lock(mutex_);
    // Lookup and insertion share one lock, so two starts with the same id cannot both pass.
    // Clean-ups use the same table, so a run and a clean-up for one id exclude each other.
    if (active_.contains(run_id))
      return std::unexpected(std::string(kAlreadyActiveText));
    active_.emplace(std::string(run_id), entry);
  }
  // If the stop was already requested, building the callback cancels the run at once on this
  // thread, and the run then finds itself cancelled at its first check. The callback holds its own
  // reference to the cancellation.
  if (also.stop_possible()) {
    entry->on_key_deletion.emplace(std::move(also), [c = entry->cancellation] { c->cancel(); });
  }
  return entry->cancellation;
}

void ArtifactAnalysisCoordinator::unregister(std::string_view run_id) {
  // Declared outside the locked block so that the entry is destroyed after the mutex is released.
  // Destroying a stop_callback can wait for a callback running on another thread, and the table
  // should not be locked meanwhile.
  std::shared_ptr<Entry> gone;
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(run_id); it != active_.end()) {
      gone = std::move(it->second);
      active_.erase(it);
    }
  }
}

// The entry is copied under the lock and cancelled outside it; the copy keeps it alive if the run
// unregisters in between. False means nothing is active under this id.
bool ArtifactAnalysisCoordinator::cancel(std::string_view run_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(run_id); it != active_.end())
      entry = it->second;
  }
  if (!entry)
    return false;
  entry->cancellation->cancel();
  return true;
}

// Entries are cancelled but not removed. Each task unregisters itself when it ends, so
// update_idle() turns true only after that.
void ArtifactAnalysisCoordinator::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : active_)
    entry->cancellation->cancel();
}

// Clean-ups count as activity just like runs; readiness requests do not, since they never
// register.
std::expected<bool, std::string> ArtifactAnalysisCoordinator::update_idle() const {
  std::lock_guard lock(mutex_);
  return active_.empty();
}

// ---- the tasks ----

void ArtifactAnalysisCoordinator::run_requested(std::string_view run_id,
                                                const SidecarSupervisor& supervisor,
                                                GeminiKeyService& keys,
                                                std::stop_token key_deletion) {
  // Stricter than the event parser: "run_1" arrives as an event but is refused here, and the log
  // names no id for it.
  if (!native_events::valid_run_request_id(run_id))
    return note("run", "(invalid id)", kInvalidRunIdText);
  // Registered before the record is fetched, so a cancel that arrives during the fetch already
  // finds the run.
  auto registered = register_run(run_id, std::move(key_deletion));
  if (!registered)
    return note("run", run_id, registered.error());
  // Unregisters on every way out. It is created only after a successful registration; otherwise a
  // refused duplicate would remove the entry of the run that is still active. `id` is a view, so
  // the caller's string must last until the end.
  struct Leave {
    ArtifactAnalysisCoordinator& self;
    std::string_view id;
    ~Leave() { self.unregister(id); }
  } leave{*this, run_id};

  auto record = sidecar::supervisor_http::get_sidecar_json<ArtifactAnalysisRecord>(
      supervisor, record_path(run_id), read_record);
  if (!record)
    return note("run", run_id, record.error());
  // Requiring the requested state means a repeated line does not start the analysis again once the
  // first run has moved the record on. These refusals are only logged; the record is left as it
  // is.
  if (record->status != ArtifactAnalysisStatus::requested ||
      record->authorization_source != "automatic_stored_key" || record->parent_count() != 1)
    return note("run", run_id, kScopeInvalidText);
  auto purpose = normalize_purpose(record->disclosure.purpose);
  if (!purpose)
    return note("run", run_id, purpose.error());
  // A failed or cancelled analysis whose state was stored is not an error here. An error means
  // that a state update did not get through.
  auto outcome = run_authorized(*record, *purpose, supervisor, keys, **registered);
  if (!outcome)
    note("run", run_id, outcome.error());
}

void ArtifactAnalysisCoordinator::cleanup_requested(std::string_view run_id,
                                                    const SidecarSupervisor& supervisor,
                                                    const GeminiKeyService& keys) {
  // No stop token is passed, so deleting the key does not cancel a clean-up.
  auto registered = register_run(run_id);
  if (!registered)
    return note("clean-up", run_id, registered.error());
  struct Leave {
    ArtifactAnalysisCoordinator& self;
    std::string_view id;
    ~Leave() { self.unregister(id); }
  } leave{*this, run_id};

  auto record = sidecar::supervisor_http::get_sidecar_json<ArtifactAnalysisRecord>(
      supervisor, record_path(run_id), read_record);
  if (!record)
    return note("clean-up", run_id, record.error());
  const auto status = record->status;
  // In the first four states a run may still need its file. Otherwise there is nothing to do if
  // the clean-up has already succeeded or no provider file is recorded.
  if (status == ArtifactAnalysisStatus::requested || status == ArtifactAnalysisStatus::consented ||
      status == ArtifactAnalysisStatus::uploading || status == ArtifactAnalysisStatus::processing ||
      record->cleanup_status == "succeeded" || !record->provider_file_name)
    return;
  // Stays false if the credential cannot be read, so the clean-up is then recorded as failed.
  bool gone = false;
  if (auto key = keys.read_revisioned_generation_credential()) {
    // A file Google no longer knows counts as gone only under the key the user consented with.
    const bool same_key = record->disclosure.credential_revision &&
                          *record->disclosure.credential_revision == key->revision;
    gone = client_.delete_with_scope(key->secret, *record->provider_file_name, same_key);
  }
  UpdateRequest update;
  // The status is sent back as it was read; only the clean-up result changes.
  update.status = status;
  update.cleanup_status = gone ? "succeeded" : "failed";
  (void)patch(supervisor, run_id, update);
}

void ArtifactAnalysisCoordinator::readiness_requested(const SidecarSupervisor& supervisor,
                                                      const GeminiKeyService& keys) {
  // Without capabilities there is no model to check the key against, so an unavailable readiness
  // carrying the error text is sent instead.
  auto capabilities = native_events::read_capabilities(supervisor);
  if (!capabilities) {
    native_events::put_readiness(supervisor,
                                 native_events::unavailable_readiness(capabilities.error()));
    return;
  }
  native_events::publish_readiness(supervisor, keys.status(capabilities->model_id),
                                   capabilities->model_id);
}

// ---- the run ----

std::expected<ArtifactAnalysisRecord, std::string> ArtifactAnalysisCoordinator::patch(
    const SidecarSupervisor& supervisor, std::string_view run_id,
    const UpdateRequest& update) const {
  const json::Value body = contracts::to_json(update);
  sidecar::supervisor_http::Limit limit;
  // The deadline uses the client's clock, the same one that bounds the wait for activation, and is
  // set anew for each update.
  limit.deadline =
      async_runtime::Deadline::after(*client_.transport().clock, timings_.state_update_limit);
  return limited(sidecar::supervisor_http::request_json<ArtifactAnalysisRecord>(
      supervisor, sidecar::supervisor_http::Method::patch, record_path(run_id), &body, read_record,
      limit));
}

// For runs that end before an upload, so the update carries neither a provider file nor a clean-up
// status. persist_canceled() is its counterpart for a cancellation.
std::expected<ArtifactAnalysisRecord, std::string> ArtifactAnalysisCoordinator::persist_failure(
    const SidecarSupervisor& supervisor, std::string_view run_id, std::string_view code,
    std::string_view message, std::string_view action) const {
  UpdateRequest update;
  update.status = ArtifactAnalysisStatus::failed;
  update.failure_code = std::string(code);
  update.failure_message = std::string(message);
  update.repair_action = std::string(action);
  return patch(supervisor, run_id, update);
}

std::expected<ArtifactAnalysisRecord, std::string> ArtifactAnalysisCoordinator::persist_canceled(
    const SidecarSupervisor& supervisor, std::string_view run_id) const {
  UpdateRequest update;
  update.status = ArtifactAnalysisStatus::canceled;
  update.failure_code = "analysis_canceled";
  update.failure_message = "Automatic file analysis was canceled.";
  return patch(supervisor, run_id, update);
}

// Before the upload, each failure is stored and returned on the spot. From the upload on, outcomes
// are collected in `result` instead, so that one path deletes the provider file and then writes
// the final state. Returning early in that part would leave the file at Google. The returned error
// is that of a state update, not of the analysis.
std::expected<ArtifactAnalysisRecord, std::string> ArtifactAnalysisCoordinator::run_authorized(
    const ArtifactAnalysisRecord& record, std::string_view purpose,
    const SidecarSupervisor& supervisor, GeminiKeyService& keys,
    const AnalysisCancellation& cancellation) const {
  const std::string& run_id = record.run_id;
  if (cancellation.cancelled())
    return persist_canceled(supervisor, run_id);

  // The key, unless this run already saw its revision refused for this model.
  auto stored = keys.read();
  std::optional<std::string> unusable;
  // The order matters: the metadata may be read only once the first two branches have ruled out a
  // vault error and an absent key.
  if (!stored) {
    unusable = provider_keys::vault_text(stored.error());
  } else if (!*stored) {
    unusable = "Add a Gemini API key before automatic " + record.model + " processing.";
  } else if (auto blocked = keys.blocked(provider_keys::wide_revision((*stored)->metadata.revision),
                                         record.model)) {
    unusable = blocked->repair_action;
  }
  if (unusable)
    return persist_failure(supervisor, run_id, "gemini_key_unavailable", *unusable,
                           kKeyUnavailableAction);
  const secret::SecretString key = (*stored)->value.clone();
  const std::int64_t revision = (*stored)->metadata.revision;
  // The run keeps just its own clone during the long waits that follow. The revision has to be
  // read before this reset.
  stored->reset();

  auto fetched = source::download_approved_source(supervisor, record, cancellation);
  if (std::holds_alternative<source::SourceCanceled>(fetched))
    return persist_canceled(supervisor, run_id);
  if (auto* failure = std::get_if<source::SourceFailure>(&fetched))
    return persist_failure(supervisor, run_id, failure->code, failure->message, failure->action);
  const source::ApprovedAnalysisSource approved =
      std::move(std::get<source::ApprovedAnalysisSource>(fetched));

  UpdateRequest start;
  start.status = ArtifactAnalysisStatus::uploading;
  // Stored with the run because a later clean-up compares it with the current key's revision
  // before it takes an unknown file for a deleted one.
  start.credential_revision = revision;
  // If this update fails the run stops here, before the file is sent to Google.
  if (auto started = patch(supervisor, run_id, start); !started)
    return started;

  const std::stop_token stop = cancellation.token();
  std::optional<std::string> provider_file;
  // Only a starting value; each branch below replaces it.
  ModelResult result = Canceled{};
  auto uploaded =
      client_.upload(key, record.disclosure.file_name, approved.provider_media_type,
                     {approved.file.directory(), approved.file.name()}, approved.length, stop);
  if (!uploaded) {
    result = from_error(std::move(uploaded.error()));
  } else {
    // Noted at once: from here on a copy exists at Google, and the code below must delete it
    // whatever happens next.
    provider_file = uploaded->name;
    UpdateRequest done;
    done.status = ArtifactAnalysisStatus::processing;
    done.provider_file_name = uploaded->name;
    // The update also hands over the file's name, which a later clean-up reads from the record. If
    // it fails, the run ends as a failure without generating.
    if (auto processing = patch(supervisor, run_id, done); !processing) {
      result = GeminiFailure{processing.error(), std::nullopt, "analysis_state_update_failed",
                             kStateUpdateAction, std::nullopt};
    } else {
      // The activation limit starts here, after the upload, so a slow upload does not use it up.
      auto active = client_.wait_until_active(
          key, uploaded->name, approved.provider_media_type, stop,
          async_runtime::Deadline::after(*client_.transport().clock, timings_.activation_limit));
      if (!active) {
        result = from_error(std::move(active.error()));
      } else {
        auto generated = client_.generate(key, record.model, *active, purpose, stop);
        result = generated ? ModelResult(std::move(*generated))
                           : from_error(std::move(generated.error()));
      }
    }
  }

  // The provider copy goes whatever happened, a cancellation included.
  std::optional<std::string> to_delete = provider_file;
  // An upload that failed may still have left a file behind, in which case the failure names it.
  if (!to_delete) {
    if (auto* failure = std::get_if<GeminiFailure>(&result))
      to_delete = failure->leftover_file;
  }
  // With nothing to delete the clean-up counts as succeeded. The call gets no stop token, so a
  // cancelled run sends the delete too.
  const bool cleaned = to_delete ? client_.delete_file(key, *to_delete) : true;
  const std::string cleanup = cleaned ? "succeeded" : "failed";

  if (auto* output = std::get_if<GeminiAnalysisOutput>(&result)) {
    UpdateRequest success;
    success.status = ArtifactAnalysisStatus::succeeded;
    success.result_text = output->text;
    success.usage = contracts::UsageCounts(output->usage.begin(), output->usage.end());
    success.cleanup_status = cleanup;
    // Truncated output is still a success: the text is kept, and the code and action only tell the
    // user that the model stopped at its limit.
    if (output->truncated) {
      success.failure_code = "gemini_output_truncated";
      success.repair_action = std::string(kTruncatedAction);
    }
    return patch(supervisor, run_id, success);
  }
  if (std::holds_alternative<Canceled>(result)) {
    UpdateRequest canceled;
    canceled.status = ArtifactAnalysisStatus::canceled;
    canceled.failure_code = "analysis_canceled";
    canceled.failure_message = "Analysis was canceled.";
    canceled.cleanup_status = cleanup;
    return patch(supervisor, run_id, canceled);
  }
  // The other two alternatives have returned above, so this get cannot throw.
  GeminiFailure failure = std::move(std::get<GeminiFailure>(result));
  // The name is reported even if the file was deleted; `cleanup_status` tells the two cases apart.
  if (!failure.leftover_file)
    failure.leftover_file = provider_file;
  // Filed under the same revision and model that the blocked() check at the start of a run asks
  // about.
  keys.record_provider_failure(provider_keys::wide_revision(revision), record.model, failure.code,
                               failure.message, failure.action);
  // These two codes concern the key or its access to the model, not this one file, so a new
  // readiness is sent at once without waiting for a request. `configured` is true because a stored
  // key was just used.
  if (failure.code == "gemini_key_rejected" || failure.code == "gemini_model_unavailable") {
    native_events::GeminiReadiness rejected;
    rejected.status =
        failure.code == "gemini_key_rejected"
            ? resources::contracts::ArtifactAnalysisReadinessStatus::invalid
            : resources::contracts::ArtifactAnalysisReadinessStatus::model_unavailable;
    rejected.configured = true;
    rejected.model_id = std::string(native_events::kFallbackModel);
    rejected.last_error = failure.message;
    rejected.repair_action = std::string(failure.action);
    native_events::put_readiness(supervisor, rejected);
  }
  UpdateRequest failed;
  failed.status = ArtifactAnalysisStatus::failed;
  failed.failure_code = std::string(failure.code);
  failed.failure_message = failure.message;
  failed.repair_action = std::string(failure.action);
  failed.provider_file_name = failure.leftover_file;
  // A failure can come after tokens were spent, so any counts it carries are recorded as they are
  // for a success.
  if (failure.usage)
    failed.usage = contracts::UsageCounts(failure.usage->begin(), failure.usage->end());
  failed.cleanup_status = cleanup;
  return patch(supervisor, run_id, failed);
}

}  // namespace caldermoss::artifact_analysis::service
