/*
 * Runs one image attempt from registration to a single posted result, with two flows of control
 * that meet in a shared Attempt. The caller of run registers the id, spawns the work and waits for
 * whichever comes first: a cancel, an outcome or the time-out. The work waits for a place in the
 * SlotPool, claims the request, reads the key and calls the provider. Only run posts the result,
 * and it then joins the work before taking the id out of the table. mutex_ guards the table and
 * the early cancels, while the pool and each Attempt have locks of their own.
 */
#include "media/images/coordinator/coordinator.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "media/analysis/native_timings/native_timings.hpp"
#include "media/images/credential_errors/credential_errors.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::image_generation::coordinator {

using contracts::ImageFailure;
using nano_banana_response::FileSet;

// Shared by the coordinator and every Slot, so the pool lives until the last Slot has given its
// place back. in_use changes only under the mutex and stays at or below limit.
struct SlotPool {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::size_t in_use = 0;
  std::size_t limit = 1;
};

// One of the working places; given back when the last holder lets go.
struct ImageGenerationCoordinator::Slot {
  // Does not raise in_use: take_slot has already done so under the pool's mutex. The destructor
  // takes that mutex, so a last Slot must not be dropped while it is held.
  explicit Slot(std::shared_ptr<SlotPool> p) : pool(std::move(p)) {}
  ~Slot() {
    {
      std::lock_guard lock(pool->mutex);
      --pool->in_use;
    }
    pool->cv.notify_all();
  }
  std::shared_ptr<SlotPool> pool;
};

// Held jointly by run, its work and the table, so a cancel can still signal it while run is
// finishing. The mutex guards cancelled, outcome and slot; submitted is atomic because the
// provider call gets it without the mutex.
struct ImageGenerationCoordinator::Attempt {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool cancelled = false;
  // The work's outcome, with the place it holds until its files are delivered.
  std::optional<Outcome> outcome;
  std::shared_ptr<Slot> slot;
  std::atomic<bool> submitted{false};

  // Only sets the flag and wakes run; the flag is never cleared. The work's stop token is
  // triggered later, by run, once its wait has ended.
  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    cv.notify_all();
  }
  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

namespace {

using Attempt = ImageGenerationCoordinator::Attempt;
namespace http = sidecar::supervisor_http;
namespace loopback = sidecar::loopback_client;

// The id goes into the path as it stands, so run refuses an invalid one before any path is built.
// An id "a1" with "file/0" gives "/image-generation/native/a1/file/0".
std::string attempt_path(std::string_view id, std::string_view rest) {
  return "/image-generation/native/" + std::string(id) + "/" + std::string(rest);
}

json::Value any_value(const json::Value& v) {
  return v;
}

// Claim, checks, key, then the provider call.
Outcome attempt_body(const NativeImageClient& client, std::string_view attempt_id,
                     const sidecar::SidecarSupervisor& supervisor,
                     const provider_keys::ProviderKeyService& keys,
                     const provider_keys::gemini::GeminiKeyService& gemini, Attempt& attempt,
                     std::stop_token stop, const std::shared_ptr<async_runtime::Runtime>& cleanup) {
  const json::Value empty = json::Value::object();
  http::Limit limit;
  limit.stop = stop;
  limit.max_reply_bytes = contracts::kClaimReplyCap;
  auto claimed = http::request_json<contracts::NativeImageRequest>(
      supervisor, http::Method::post, attempt_path(attempt_id, "claim"), &empty,
      [](const json::Value& v) { return contracts::read_request(v); }, limit);
  // The claim reply must name the same attempt; a request for another id is treated like a failed
  // claim.
  if (!claimed || claimed->attempt_id != attempt_id)
    return ImageFailure(contracts::codes::scope_unavailable);
  if (auto valid = claimed->validate(); !valid)
    return valid.error();
  // The key is read only after the request passed its checks, so a refused request never causes a
  // vault read.
  auto key = credential_errors::read_image_key(*claimed, keys, gemini);
  if (!key)
    return key.error();
  // The last look before the provider call. A cancel sets this flag before run asks for the stop,
  // so the stop token alone could still be silent here.
  if (attempt.is_cancelled())
    return ImageFailure(contracts::codes::canceled);
  return client.generate_with_progress_with_files(*claimed, key->secret, supervisor,
                                                  attempt.submitted, stop, cleanup);
}

json::Value failure_body(std::string_view code) {
  return contracts::to_json(ImageFailure(code));
}

// The files of a set, one after the other; a cancel is seen only between two of them.
json::Value deliver_files(const sidecar::SidecarSupervisor& supervisor, std::string_view attempt_id,
                          FileSet& set, Attempt& attempt) {
  json::Value uploaded = json::Value::array();
  bool stopped = false;
  for (std::size_t n = 0; n < set.files.size(); ++n) {
    if (attempt.is_cancelled()) {
      stopped = true;
      break;
    }
    // Looked up again for each file, so a later upload uses the connection the supervisor has at
    // that moment.
    auto connection = supervisor.connection_with_generation();
    auto request = connection ? loopback::loopback_request(
                                    connection->first, loopback::Method::post,
                                    attempt_path(attempt_id, "file/" + std::to_string(n)))
                              : std::unexpected(connection.error());
    if (!request) {
      stopped = true;
      break;
    }
    request->header("content-type", "application/octet-stream")
        .json_body(std::string(std::move(set.files[n].bytes)));
    auto reply = request->send();
    if (!reply || reply->status < 200 || reply->status > 299) {
      stopped = true;
      break;
    }
    // Only the bytes were moved out for the upload; the type and the source index are still in
    // place. An entry is added only after a 2xx reply, so the list names just the files that
    // arrived.
    json::Value entry = json::Value::object();
    entry["mimeType"] = set.files[n].mime_type;
    entry["sourceIndex"] = set.files[n].source_index;
    uploaded.push_back(std::move(entry));
  }
  const bool cancelled = attempt.is_cancelled();
  // A cancel that arrives after the last upload changes nothing here, because stopped is still
  // false. Once the loop broke off, a cancel discards even the files already sent, while a failed
  // upload keeps them if there is at least one.
  if (stopped && (uploaded.empty() || cancelled))
    return failure_body(cancelled ? contracts::codes::canceled
                                  : contracts::codes::scope_unavailable);
  // Taken before uploaded is moved into the body. With three files and a failure on the second,
  // count is 1: the body lists one file, is marked incomplete, leaves out the interaction id, and
  // skips image entries whose file_index is 1 or more. Entries of other kinds stay.
  const std::size_t count = uploaded.size();
  json::Value body = json::Value::object();
  body["files"] = std::move(uploaded);
  if (stopped || set.incomplete)
    body["incomplete"] = true;
  if (set.interaction_id && !stopped)
    body["interactionId"] = *set.interaction_id;
  if (set.contents) {
    json::Value contents = json::Value::array();
    for (const auto& entry : *set.contents) {
      if (entry.kind == nano_banana_response::OutputContent::Kind::image &&
          entry.file_index >= count)
        continue;
      contents.push_back(nano_banana_response::to_json(entry));
    }
    body["content"] = std::move(contents);
  }
  return body;
}

void deliver(const sidecar::SidecarSupervisor& supervisor, std::string_view attempt_id,
             Outcome outcome, Attempt& attempt) {
  json::Value body;
  if (auto* failure = std::get_if<ImageFailure>(&outcome)) {
    body = contracts::to_json(*failure);
  } else if (auto* image = std::get_if<client::SingleImage>(&outcome)) {
    body = json::Value::object();
    body["image"] = base64::encode(image->bytes);
    // Frees the raw image before the post, as its base64 copy is already in the body; clear()
    // could keep the capacity.
    std::string().swap(image->bytes);
  } else {
    body = deliver_files(supervisor, attempt_id, std::get<FileSet>(outcome), attempt);
  }
  // Exactly once, whatever came before; its reply is not used.
  (void)http::request_json<json::Value>(
      supervisor, http::Method::post, attempt_path(attempt_id, "result"), &body,
      [](const json::Value& v) -> std::expected<json::Value, json::ReadError> {
        return any_value(v);
      });
}

}  // namespace

ImageGenerationCoordinator::ImageGenerationCoordinator(NativeImageClient client,
                                                       CoordinatorSettings settings)
    : client_(std::move(client)), settings_(settings), slots_(std::make_shared<SlotPool>()) {
  // A limit of 0 would let no attempt ever take a place, so it is raised to 1.
  slots_->limit = std::max<std::size_t>(1, settings_.max_working);
}

std::shared_ptr<ImageGenerationCoordinator> ImageGenerationCoordinator::create_default() {
  CoordinatorSettings settings;
  settings.attempt_limit = artifact_analysis::native_timings::from_environment().image_attempt;
  return std::make_shared<ImageGenerationCoordinator>(NativeImageClient::from_environment(),
                                                      settings);
}

std::shared_ptr<ImageGenerationCoordinator::Slot> ImageGenerationCoordinator::take_slot(
    std::stop_token stop) {
  // Has no deadline of its own; only the stop token ends the wait early, and then null comes back.
  // The test and the increment happen under one lock, so two waiters woken together cannot both
  // take the last place.
  std::unique_lock lock(slots_->mutex);
  auto admitted =
      async_runtime::wait_until(lock, slots_->cv, async_runtime::Deadline::never(), std::move(stop),
                                [this] { return slots_->in_use < slots_->limit; });
  if (!admitted)
    return nullptr;
  ++slots_->in_use;
  return std::make_shared<Slot>(slots_);
}

// Blocks its caller until the result is posted and the work has ended. The refusals return before
// anything is spawned or posted.
std::expected<void, std::string> ImageGenerationCoordinator::run(
    std::string_view attempt_id, const sidecar::SidecarSupervisor& supervisor,
    const provider_keys::ProviderKeyService& keys,
    const provider_keys::gemini::GeminiKeyService& gemini,
    const std::shared_ptr<async_runtime::Runtime>& runtime) {
  if (!contracts::valid_attempt_id(attempt_id))
    return std::unexpected(std::string(kInvalidAttemptText));
  auto attempt = std::make_shared<Attempt>();
  {
    // The gate first, the table second: a close and a registration never interleave.
    auto admitted = gate_->enter();
    if (!admitted)
      return std::unexpected(std::move(admitted.error()));
    std::lock_guard lock(mutex_);
    if (active_.contains(attempt_id))
      return std::unexpected(std::string(kAlreadyActiveText));
    if (auto early = early_cancels_.find(attempt_id); early != early_cancels_.end()) {
      // A cancel that came before the attempt registered still applies to it.
      early_cancels_.erase(early);
      std::erase(early_order_, std::string(attempt_id));
      // Written without the attempt's mutex, because no other thread can reach the attempt until
      // it is in active_. The run goes on as usual, and its wait ends at once with a canceled
      // result.
      attempt->cancelled = true;
    }
    active_.emplace(std::string(attempt_id), attempt);
  }

  const std::string id(attempt_id);
  // The time-out counts from registration.
  const auto deadline = async_runtime::Deadline::after(*settings_.clock, settings_.attempt_limit);
  // The services are captured by reference, which holds only because run joins this work before it
  // returns. A missing place means a stop was requested, so the work leaves without an outcome.
  auto work = runtime->spawn([this, id, attempt, &supervisor, &keys, &gemini,
                              runtime](std::stop_token stop) {
    auto slot = take_slot(stop);
    if (!slot)
      return;
    Outcome outcome = attempt_body(client_, id, supervisor, keys, gemini, *attempt, stop, runtime);
    {
      std::lock_guard lock(attempt->mutex);
      attempt->outcome = std::move(outcome);
      attempt->slot = std::move(slot);
    }
    attempt->cv.notify_all();
  });

  Outcome outcome = ImageFailure(contracts::codes::canceled);
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(attempt->mutex);
    (void)async_runtime::wait_until(lock, attempt->cv, deadline, {}, [&] {
      return attempt->cancelled || attempt->outcome.has_value();
    });
    // A cancel wins even if an outcome is already stored. Otherwise the outcome and its place move
    // here together, so the place stays taken while the files, still in memory, are delivered.
    if (attempt->cancelled) {
      outcome = ImageFailure(contracts::codes::canceled);
    } else if (attempt->outcome) {
      outcome = std::move(*attempt->outcome);
      attempt->outcome.reset();
      slot = std::move(attempt->slot);
    } else {
      // Reached on a time-out. An attempt that spent its whole limit waiting for a place never got
      // to the provider call, so submitted is still false and the answer is not_submitted.
      outcome = ImageFailure(attempt->submitted.load(std::memory_order_acquire)
                                 ? contracts::codes::outcome_unknown
                                 : contracts::codes::not_submitted);
    }
  }
  // The losing side is abandoned: its request in flight and its staged inputs go with it.
  work.request_stop();

  deliver(supervisor, attempt_id, std::move(outcome), *attempt);
  // Given back before the join, so a waiting attempt can start without waiting for this work to
  // end.
  slot.reset();
  // The abandoned work notices its stop within moments; it may still hold the services.
  (void)work.join();
  {
    std::lock_guard lock(mutex_);
    // Removed last: until then the same id is refused as active and update_idle answers false.
    active_.erase(id);
  }
  return {};
}

void ImageGenerationCoordinator::cancel(std::string_view attempt_id) {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    // The attempt is signalled after mutex_ is released; the shared pointer keeps it alive even if
    // run erases it meanwhile.
    if (auto it = active_.find(attempt_id); it != active_.end()) {
      attempt = it->second;
    } else if (contracts::valid_attempt_id(attempt_id) &&
               early_cancels_.emplace(attempt_id).second) {
      // Added only when the set took the id as new, so a repeated cancel does not list it twice.
      // Set and queue must hold the same ids: with a limit of 256, the 257th pushes the oldest out
      // of both.
      early_order_.emplace_back(attempt_id);
      if (early_order_.size() > settings_.max_early_cancels) {
        early_cancels_.erase(early_order_.front());
        early_order_.pop_front();
      }
    }
  }
  if (attempt)
    attempt->cancel();
}

void ImageGenerationCoordinator::cancel_all() {
  // Takes each attempt's mutex while holding mutex_, so no code may take mutex_ while it holds an
  // attempt's mutex. Ids not registered yet are not affected.
  std::lock_guard lock(mutex_);
  for (auto& [id, attempt] : active_)
    attempt->cancel();
}

std::expected<bool, std::string> ImageGenerationCoordinator::update_idle() const {
  std::lock_guard lock(mutex_);
  return active_.empty();
}

void ImageGenerationCoordinator::answer_readiness(
    const sidecar::SidecarSupervisor& supervisor, const provider_keys::ProviderKeyService& keys,
    const provider_keys::gemini::GeminiKeyService& gemini) {
  const json::Value body = credential_errors::image_credential_readiness(keys, gemini);
  (void)http::put_sidecar_json(supervisor, "/image-generation/native/readiness", body);
}

}  // namespace caldermoss::image_generation::coordinator
