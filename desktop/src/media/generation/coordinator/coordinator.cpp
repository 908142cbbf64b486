/*
 * Runs a media generation attempt from its registration to its posted result. run_hosted fetches
 * and checks the claim, reads the credential, starts a deadline timer and then either deletes
 * provider objects or waits for a working place and calls the runner. User cancels and the
 * deadline both go through one shared cancellation, and a separate flag records which it was. The
 * attempts table and the early cancels share mutex_, while the working places have a mutex of
 * their own. An id stays in the table until its result has been posted or has failed to post.
 */
#include "media/generation/coordinator/coordinator.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "media/generation/sidecar_host/sidecar_host.hpp"
#include "media/generation/staging/staging.hpp"
#include "rfc3339/rfc3339.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::media_generation::coordinator {

using contracts::FailureCode;
using contracts::MediaModel;
using contracts::ProviderCleanup;
using contracts::Submitted;
namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

// Held by shared pointer, so a Slot can still give its place back if it outlives the coordinator.
// in_use is read and changed only under this mutex.
struct MediaGenerationCoordinator::Slots {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t in_use = 0;
  std::size_t limit = 1;
};

// One working place, given back when dropped.
class MediaGenerationCoordinator::Slot {
 public:
  // Does not count the place itself: take_slot has already raised in_use, and this object only
  // owes the decrement.
  explicit Slot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  // A copy would give the same place back twice and drive the count too low.
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    {
      std::lock_guard lock(slots_->mutex);
      --slots_->in_use;
    }
    // Called after the lock is released, so a woken waiter need not block on it at once. Every
    // waiter rechecks the count, and those that find no room wait again.
    slots_->cv.notify_all();
  }

 private:
  std::shared_ptr<Slots> slots_;
};

namespace {

MediaFailure code(FailureCode c) {
  return MediaFailure(c);
}

RunReport failure_report(FailureCode c) {
  RunReport report;
  report.outcome = code(c);
  return report;
}

// Deadline timer: sets the timed-out flag first, then cancels, so settling sees why.
void run_deadline(const async_runtime::Clock& clock, async_runtime::Duration delay,
                  std::stop_token stop, std::atomic<bool>& timed_out,
                  AnalysisCancellation& cancellation) {
  // A stop request ends the sleep early, and then neither the flag nor the cancellation is
  // touched.
  if (!async_runtime::sleep_for(clock, delay, stop))
    return;
  timed_out.store(true, std::memory_order_seq_cst);
  cancellation.cancel();
}

// Puts the secret into key and returns its revision as decimal text, the form in which the claim's
// expected revision is compared. On failure key is left as it was.
std::expected<std::string, FailureCode> read_key(
    const contracts::MediaNativeClaim& claim, const provider_keys::gemini::GeminiKeyService& gemini,
    const provider_keys::ProviderKeyService& keys, secret::SecretString& key) {
  // Only a missing secret is reported as missing; any other vault error means the credential could
  // not be had just now.
  auto failed = [](secret_vault::VaultError error) {
    return error == secret_vault::VaultError::secret_missing ? FailureCode::credential_missing
                                                             : FailureCode::credential_unavailable;
  };
  const auto provider = provider_of(claim.model);
  if (provider == AttemptProvider::google) {
    auto read = gemini.read_revisioned_generation_credential();
    if (!read)
      return std::unexpected(failed(read.error()));
    key = std::move(read->secret);
    return std::to_string(read->revision);
  }
  // Google has returned above, so the last arm can only be Higgsfield. A new provider needs its
  // own arm, or it would be given that key.
  const auto which = provider == AttemptProvider::openai     ? provider_keys::Provider::openai
                     : provider == AttemptProvider::together ? provider_keys::Provider::together
                                                             : provider_keys::Provider::higgsfield;
  auto read = keys.read_revisioned_credential(which);
  if (!read)
    return std::unexpected(failed(read.error()));
  key = std::move(read->secret);
  return std::to_string(read->revision);
}

}  // namespace

// Whatever no test matches counts as Google. A model of another provider must therefore get a
// branch before the last line, or its attempts would read the Gemini key.
AttemptProvider provider_of(MediaModel model) {
  if (provider_types::is_openai_speech_model(model))
    return AttemptProvider::openai;
  if (model == MediaModel::together_seedance)
    return AttemptProvider::together;
  if (provider_types::is_higgsfield_model(model))
    return AttemptProvider::higgsfield;
  return AttemptProvider::google;
}

ProviderDelete gemini_delete(std::string base_url, outside_http::Settings settings,
                             async_runtime::Duration limit) {
  // The lambda owns copies of the address and settings, so it stays usable after this call
  // returns. A target "interactions/abc" becomes the base address followed by
  // /v1beta/interactions/abc.
  return [base_url = std::move(base_url), settings = std::move(settings), limit](
             std::string_view target, std::string_view key, std::stop_token stop) {
    outside_http::Request request;
    request.method = outside_http::Method::delete_;
    request.url = base_url + "/v1beta/" + std::string(target);
    request.credential_header.emplace("x-goog-api-key", secret::SecretString::copy_of(key));
    request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    request.stop = stop;
    auto response = outside_http::send(settings, request);
    if (!response)
      return response.error().stopped ? DeleteOutcome::canceled : DeleteOutcome::failed;
    // Any 2xx counts as deleted. A 404 is kept apart because its meaning depends on whether the
    // same credential is in use, which the caller knows.
    if (response->status >= 200 && response->status <= 299)
      return DeleteOutcome::deleted;
    return response->status == 404 ? DeleteOutcome::not_found : DeleteOutcome::failed;
  };
}

// Pure mapping from what happened to what is reported; it sends and stores nothing.
// credential_revision is unset if the attempt ended before its credential was accepted.
MediaNativeResult settle(const RunReport& report, std::uint8_t marker, bool timed_out,
                         const std::optional<std::string>& credential_revision) {
  const auto& facts = report.facts;
  if (const auto* success = std::get_if<runner::RunSuccess>(&report.outcome)) {
    contracts::CompletedResult done;
    done.output = success->output;
    done.lyrics = success->outcome.lyrics;
    done.interaction_handle = success->outcome.interaction_handle;
    done.provider_video_handle = success->outcome.provider_video_handle;
    // The runner's own usage comes first, and the usage recorded along the way fills in when it
    // has none.
    done.usage = success->outcome.usage ? success->outcome.usage : facts.usage;
    done.provider_cleanup = report.cleanup;
    done.retrieval = facts.retrieval;
    done.credential_revision = credential_revision;
    done.provider_scope = facts.provider_scope;
    done.provider_operation = facts.provider_operation;
    done.cost_usd = facts.cost_usd;
    return done;
  }
  const auto& failure = std::get<MediaFailure>(report.outcome);
  contracts::FailedResult failed;
  // A deadline turns only the cancel it caused into a time-out.
  const bool timeout = timed_out && failure.code == FailureCode::canceled;
  // With the flag set, canceled becomes timeout, but safety_blocked stays safety_blocked even if
  // the deadline passed meanwhile.
  failed.failure_code = timeout ? FailureCode::timeout : failure.code;
  // The marker tells how far the request got: 0 gives no, 1 gives unknown, and 2 gives yes unless
  // the failure itself is outcome_unknown.
  switch (marker) {
    case contracts::kNotSent:
      failed.submitted = Submitted::no;
      break;
    case contracts::kSentUnanswered:
      failed.submitted = Submitted::unknown;
      break;
    default:
      failed.submitted =
          failure.code == FailureCode::outcome_unknown ? Submitted::unknown : Submitted::yes;
      break;
  }
  failed.diagnostic = failure.diagnostic;
  // Keeps the diagnostic in line with the code, so the two do not name different causes.
  if (timeout && failed.diagnostic)
    failed.diagnostic->reason = delivery::DeliveryReason::timeout;
  failed.provider_cleanup = report.cleanup;
  failed.credential_revision = credential_revision;
  failed.usage = facts.usage;
  failed.output_expires_at = facts.output_expires_at;
  failed.retrieval = facts.retrieval;
  failed.provider_scope = facts.provider_scope;
  failed.provider_operation = facts.provider_operation;
  failed.cost_usd = facts.cost_usd;
  return failed;
}

// The result lies between zero and max. With a max of 10 minutes, a deadline 3 minutes ahead gives
// 3, one an hour ahead gives 10, and one already past gives 0, which lets the timer fire at once.
async_runtime::Duration deadline_delay(std::string_view deadline_at,
                                       std::chrono::system_clock::time_point now,
                                       async_runtime::Duration max) {
  auto when = rfc3339::parse(deadline_at);
  if (!when)
    return max;
  const auto delay = std::chrono::duration_cast<async_runtime::Duration>(*when - now);
  if (delay < async_runtime::Duration::zero())
    return async_runtime::Duration::zero();
  return std::min(delay, max);
}

MediaGenerationCoordinator::MediaGenerationCoordinator(std::shared_ptr<const MediaRunner> runner,
                                                       CoordinatorSettings settings)
    : runner_(std::move(runner)),
      settings_(std::move(settings)),
      slots_(std::make_shared<Slots>()) {
  // At least one place, because with a limit of 0 take_slot would wait until the attempt was
  // canceled.
  slots_->limit = std::max<std::size_t>(1, settings_.max_working);
}

std::expected<std::shared_ptr<AnalysisCancellation>, std::string>
MediaGenerationCoordinator::register_attempt(std::string_view attempt_id) {
  // The gate first, the table second: a close and a registration never interleave.
  auto admitted = gate_->enter();
  if (!admitted)
    return std::unexpected(std::move(admitted.error()));
  std::lock_guard lock(mutex_);
  // Tested before the early cancels, so a duplicate registration does not use up a cancel.
  if (attempts_.contains(attempt_id))
    return std::unexpected(std::string(kAlreadyActiveText));
  auto cancellation = AnalysisCancellation::create();
  if (auto early = early_cancels_.find(attempt_id); early != early_cancels_.end()) {
    // A cancel that came before the attempt registered still applies to it.
    early_cancels_.erase(early);
    // The set and the order list must hold the same ids. A leftover here could later push out a
    // newer cancel of the same id.
    std::erase(early_order_, std::string(attempt_id));
    cancellation->cancel();
  }
  // The provider is unknown until the claim has been read, so it starts unset and cancel_provider
  // passes over the entry.
  attempts_.emplace(std::string(attempt_id), Entry{cancellation, std::nullopt});
  return cancellation;
}

// True only if a registered attempt was canceled. For an id not yet registered, a well-formed one
// is remembered for register_attempt and the answer is still false.
bool MediaGenerationCoordinator::cancel(std::string_view attempt_id) {
  std::shared_ptr<AnalysisCancellation> cancellation;
  {
    std::lock_guard lock(mutex_);
    if (auto it = attempts_.find(attempt_id); it != attempts_.end()) {
      cancellation = it->second.cancellation;
    } else if (capability::valid_attempt_id(attempt_id) &&
               early_cancels_.emplace(attempt_id).second) {
      early_order_.emplace_back(attempt_id);
      // Bounds the memory that unknown ids can take by dropping the oldest. With a limit of 2,
      // cancels for a, b and c leave b and c. A repeated id is not appended again and keeps its
      // place.
      if (early_order_.size() > settings_.max_early_cancels) {
        early_cancels_.erase(early_order_.front());
        early_order_.pop_front();
      }
    }
  }
  if (!cancellation)
    return false;
  // Done after the lock is released; the shared pointer keeps the cancellation alive even if the
  // attempt is removed in between.
  cancellation->cancel();
  return true;
}

void MediaGenerationCoordinator::cancel_provider(AttemptProvider provider) {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : attempts_) {
    // An unset provider equals none, so attempts still waiting for their claim are not canceled.
    if (entry.provider == provider)
      entry.cancellation->cancel();
  }
}

// Reaches registered attempts only and leaves the remembered early cancels as they are. Entries
// stay until their own run removes them.
void MediaGenerationCoordinator::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : attempts_)
    entry.cancellation->cancel();
}

// Idle means no attempt is registered, so one that is still posting its result counts as busy.
std::expected<bool, std::string> MediaGenerationCoordinator::update_idle() const {
  std::lock_guard lock(mutex_);
  return attempts_.empty();
}

void MediaGenerationCoordinator::remove(std::string_view attempt_id) {
  std::lock_guard lock(mutex_);
  if (auto it = attempts_.find(attempt_id); it != attempts_.end())
    attempts_.erase(it);
}

void MediaGenerationCoordinator::set_provider(std::string_view attempt_id,
                                              AttemptProvider provider) {
  std::lock_guard lock(mutex_);
  if (auto it = attempts_.find(attempt_id); it != attempts_.end())
    it->second.provider = provider;
}

// Waits without a deadline of its own; the attempt's timer ends the wait through the cancellation.
// Returns null if the wait ended that way.
std::unique_ptr<MediaGenerationCoordinator::Slot> MediaGenerationCoordinator::take_slot(
    const AnalysisCancellation& cancellation) {
  std::unique_lock lock(slots_->mutex);
  auto admitted = async_runtime::wait_until(lock, slots_->cv, async_runtime::Deadline::never(),
                                            cancellation.token(),
                                            [this] { return slots_->in_use < slots_->limit; });
  if (!admitted)
    return nullptr;
  // Still under the lock that the wait returned with, so two waiters cannot both take the last
  // place.
  ++slots_->in_use;
  return std::make_unique<Slot>(slots_);
}

// The returned error concerns registration, staging or posting. A generation that fails is a
// reported result, so the call still succeeds once that result is posted.
std::expected<void, std::string> MediaGenerationCoordinator::run_hosted(
    const std::filesystem::path& data_dir, std::string_view attempt_id,
    const sidecar::SidecarSupervisor& supervisor,
    const provider_keys::gemini::GeminiKeyService& gemini,
    const provider_keys::ProviderKeyService& keys,
    const std::shared_ptr<async_runtime::Runtime>& runtime) {
  if (!capability::valid_attempt_id(attempt_id))
    return std::unexpected(std::string(kInvalidAttemptText));
  auto registered = register_attempt(attempt_id);
  if (!registered)
    return std::unexpected(std::move(registered.error()));
  const std::string id(attempt_id);
  const std::shared_ptr<AnalysisCancellation> cancellation = std::move(*registered);

  auto leased = staging::AttemptStaging::lease(data_dir, id, supervisor.app_instance_nonce());
  if (!leased) {
    // Nothing removes the entry automatically. A return between registration and the end has to do
    // it, or the id would stay active and be refused from then on.
    remove(id);
    return std::unexpected(std::string(kStagingUnavailableText));
  }
  const staging::AttemptStaging attempt_staging = std::move(*leased);

  // This and the variables below live outside the lambda because they are needed after it:
  // settling reads the marker, flag and revision, and the timer writes to timed_out.
  contracts::SubmissionMarker marker{contracts::kNotSent};
  std::atomic<bool> timed_out{false};
  std::optional<std::string> revision;
  sidecar_host::LiveHost host(supervisor, id, settings_.report_limit, *settings_.clock);
  secret::SecretString key;
  std::optional<MediaNativeResult> result;
  async_runtime::JoinHandle<void> timer;

  auto work = [&]() -> RunReport {
    // A cancel that came first ends the attempt without asking for the claim.
    if (cancellation->cancelled())
      return failure_report(FailureCode::canceled);
    http::Limit limit;
    limit.deadline = async_runtime::Deadline::after(*settings_.clock, settings_.claim_limit);
    // Lets a cancel break off the request instead of waiting for the claim limit.
    limit.stop = cancellation->token();
    limit.max_reply_bytes = contracts::kClaimReplyCap;
    const json::Value empty = json::Value::object();
    auto reply = http::exchange(supervisor, http::Method::post,
                                sidecar_host::attempt_route(id, "claim"), &empty, limit);
    if (!reply)
      return failure_report(cancellation->cancelled() ? FailureCode::canceled
                                                      : FailureCode::request_rejected);
    auto accepted = loopback::ensure_success_response(std::move(*reply));
    if (!accepted)
      return failure_report(FailureCode::request_rejected);
    auto claim = contracts::read_claim(accepted->body);
    if (!claim)
      return failure_report(FailureCode::request_rejected);
    // Refused before the general check so that it gets its own code, model_unavailable.
    if (claim->operation == contracts::Operation::veo_predict)
      return failure_report(FailureCode::model_unavailable);
    // A reply for another attempt would otherwise run and be reported under this id.
    if (claim->attempt_id != id)
      return failure_report(FailureCode::request_rejected);
    if (auto valid = capability::validate_claim(*claim, settings_.rules); !valid) {
      RunReport report;
      report.outcome = valid.error();
      return report;
    }
    // Set before the key is read, so a cancel for the whole provider reaches this attempt while it
    // is reading or using that key.
    set_provider(id, provider_of(claim->model));
    if (cancellation->cancelled())
      return failure_report(FailureCode::canceled);
    auto read = read_key(*claim, gemini, keys, key);
    if (!read)
      return failure_report(read.error());
    if (claim->expected_credential_revision && *claim->expected_credential_revision != *read)
      return failure_report(FailureCode::credential_context_mismatch);
    if (cancellation->cancelled())
      return failure_report(FailureCode::canceled);
    // Stored only after the revision matched and no cancel came, so earlier failures are reported
    // without a credential revision.
    revision = *read;

    const auto delay =
        deadline_delay(claim->deadline_at, settings_.utc_now(), settings_.max_attempt);
    // Started before the wait for a working place, so time spent in the queue counts against the
    // deadline. timed_out is captured by reference, which is why the timer must be joined before
    // this function returns.
    timer = runtime->spawn(
        [clock = settings_.clock, delay, &timed_out, cancellation](std::stop_token stop) {
          run_deadline(*clock, delay, stop, timed_out, *cancellation);
        });

    // Cleanup takes no working place and so is not held up by running generations.
    if (claim->operation == contracts::Operation::omni_cleanup) {
      auto cleaned = [&]() -> std::variant<MediaNativeResult, RunReport> {
        contracts::CleanupFinishedResult finished;
        if (!claim->retrieval)
          return MediaNativeResult(finished);
        const auto& retrieval = *claim->retrieval;
        const bool revision_matches =
            retrieval.credential_revision && *retrieval.credential_revision == *revision;
        // Without a recorded interaction it cannot be shown that everything was deleted, so the
        // outcome starts as unknown even if every file goes.
        bool attempted = false, failed = false, unknown = !retrieval.interaction.has_value();
        std::vector<std::string> targets;
        if (retrieval.interaction)
          targets.push_back("interactions/" + *retrieval.interaction);
        targets.insert(targets.end(), retrieval.files.begin(), retrieval.files.end());
        for (const auto& target : targets) {
          if (cancellation->cancelled() || !settings_.delete_object) {
            unknown = true;
            break;
          }
          // Once one delete has been tried, the attempt ends as a finished cleanup. If none was,
          // it ends as canceled, or as a time-out when the deadline caused the cancel.
          attempted = true;
          const auto outcome = settings_.delete_object(target, key.reveal(), cancellation->token());
          if (outcome == DeleteOutcome::canceled) {
            unknown = true;
            break;
          }
          // Not found counts as gone only under the credential that made the object. If the claim
          // recorded revision 3 and 4 is now in use, a 404 may just mean that this key cannot see
          // it.
          if (outcome == DeleteOutcome::not_found && !revision_matches)
            unknown = true;
          // Does not leave the loop, so the remaining targets are still tried.
          if (outcome == DeleteOutcome::failed)
            failed = true;
        }
        if (!attempted)
          return failure_report(FailureCode::canceled);
        // The worst outcome wins: one failure outweighs an unknown, and deleted needs every target
        // to be accounted for.
        finished.provider_cleanup = failed    ? ProviderCleanup::failed
                                    : unknown ? ProviderCleanup::unknown
                                              : ProviderCleanup::deleted;
        finished.credential_revision = revision;
        return MediaNativeResult(finished);
      }();
      if (auto* done = std::get_if<MediaNativeResult>(&cleaned)) {
        // With result set, the empty report returned next is ignored and settle is not called.
        result = std::move(*done);
        return {};
      }
      return std::move(std::get<RunReport>(cleaned));
    }

    // Local to the lambda, so the place is free again before the result is settled and posted.
    auto slot = take_slot(*cancellation);
    if (!slot)
      return failure_report(FailureCode::canceled);
    RunReport report;
    const runner::AttemptContext context{*claim, key.reveal(), *revision,   attempt_staging,
                                         host,   marker,       cancellation};
    // Cleanup and facts are handed over apart from the outcome, so settling can report them for a
    // failed run too.
    auto ran = runner_->run_inner(context, runner::AttemptState{report.cleanup, report.facts});
    if (ran)
      report.outcome = std::move(*ran);
    else
      report.outcome = std::move(ran.error());
    return report;
  };

  RunReport report = work();
  if (timer.valid()) {
    // Stopped and joined before the flag is read, so the timer cannot change it during settling or
    // touch it after this function ends.
    timer.request_stop();
    (void)timer.join();
  }
  if (!result)
    result = settle(report, marker.load(std::memory_order_acquire),
                    timed_out.load(std::memory_order_seq_cst), revision);
  // The key is dropped as soon as no one needs it, before the result is posted. It could not go
  // earlier, because the runner's context is built from key.reveal().
  key = secret::SecretString();
  (void)staging::create_marker(attempt_staging.directory_fd(), staging::kSettledName, "");

  const json::Value body = contracts::to_json(*result);
  // Has its own time limit and does not take the attempt's cancellation, so a canceled or
  // timed-out attempt can still report its result.
  auto posted = http::post_sidecar_json_until(
      supervisor, sidecar_host::attempt_route(id, "result"), body,
      async_runtime::Deadline::after(*settings_.clock, settings_.result_limit));
  // Comes after the post and before its error is looked at, so the id is freed whether or not the
  // post succeeded.
  remove(id);
  if (!posted) {
    if (auto* text = std::get_if<std::string>(&posted.error()))
      return std::unexpected(std::move(*text));
    return std::unexpected(std::string(loopback::kReconnectingText));
  }
  return {};
}

}  // namespace caldermoss::media_generation::coordinator
