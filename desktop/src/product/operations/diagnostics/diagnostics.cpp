/*
 * Turns faults of the front end, the agent service and the process itself into stamped events for
 * one client, as long as a published snapshot is current. reconcile() builds that snapshot from
 * the consent lease, the build facts and fresh nonces; the reporting paths copy it, check against
 * it, claim the code's bit in the mask and hand the event over. begin_save() and
 * mark_unavailable() move the epoch on, empty the slot and cancel the transport, so copies taken
 * earlier stop being current. Where locks nest, client_mutex_ comes before the epoch mutex, and
 * that before the slot and hub mutexes.
 */
#include "product/operations/diagnostics/diagnostics.hpp"

#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "random/random.hpp"

namespace caldermoss::product_operations::diagnostics {

namespace {

using consent::ConsentPurpose;

// The process-wide hub: the Diagnostics whose client native faults go to while a snapshot is
// published.
std::mutex g_hub_mutex;
// Weak, so the hub does not keep a Diagnostics alive; whoever uses it must first lock it into a
// shared_ptr.
std::weak_ptr<Diagnostics> g_hub;

void bind_hub(const std::shared_ptr<Diagnostics>& diagnostics) {
  std::lock_guard lock(g_hub_mutex);
  g_hub = diagnostics;
}

// Clears the hub only while it still points at this object, so one Diagnostics withdrawing its
// snapshot leaves another's binding in place.
void unbind_hub(const Diagnostics* diagnostics) {
  std::lock_guard lock(g_hub_mutex);
  if (auto bound = g_hub.lock(); bound && bound.get() == diagnostics)
    g_hub.reset();
}

std::terminate_handler g_previous = nullptr;

// Runs in a process that is about to end, so nothing here may block without a limit: the hub is
// skipped when its mutex is busy, and the report waits five seconds at most for sending. If the
// earlier handler is absent or returns, abort() still ends the process, as a terminate handler
// must not return.
[[noreturn]] void on_terminate() {
  std::shared_ptr<Diagnostics> bound;
  {
    std::unique_lock lock(g_hub_mutex, std::try_to_lock);
    if (lock.owns_lock())
      bound = g_hub.lock();
  }
  if (bound)
    bound->report_native_fault(std::chrono::seconds(5));
  if (g_previous)
    g_previous();
  std::abort();
}

// The event of a report before it is stamped: the fault code and the report's frames.
json::Value report_event(const DiagnosticReport& report) {
  json::Value frames = json::Value::array();
  for (const auto& frame : report.frames)
    frames.push_back(to_json(frame));
  json::Value value = json::Value::object();
  value["type"] = "ForvaleFault";
  value["value"] = report.code;
  value["stacktrace"] = json::Value::object();
  value["stacktrace"]["frames"] = std::move(frames);
  json::Value event = json::Value::object();
  event["exception"] = json::Value::object();
  event["exception"]["values"] = json::Value::array({std::move(value)});
  return event;
}

}  // namespace

Diagnostics::Diagnostics(Parts parts) : parts_(std::move(parts)) {}

Diagnostics::~Diagnostics() {
  unbind_hub(this);
}

// Reads the atomic `closed` flag, so it takes no lock. It also guards the dereferences in
// reconcile() and make_context(): dsn, build, context and ingest are used there without another
// check.
bool Diagnostics::configured() const {
  return !epoch_->closed.load(std::memory_order_acquire) && parts_.dsn && parts_.build &&
         parts_.context && parts_.ingest && parts_.preferences &&
         (parts_.environment == "staging" || parts_.environment == "production");
}

// Hex text of 32 random bytes. nullopt means the random source failed, and reconcile() then closes
// reporting for the run rather than issue a guessable grant.
std::optional<std::string> Diagnostics::nonce() {
  std::array<std::byte, 32> bytes{};
  if (!random::fill(bytes))
    return std::nullopt;
  return digest::hex(bytes);
}

DiagnosticContext Diagnostics::make_context(const CaptureSnapshot& snapshot,
                                            DiagnosticSurface surface, const std::string& nonce,
                                            std::uint64_t revision) const {
  DiagnosticContext context;
  context.grant =
      DiagnosticGrant{surface, nonce, revision, snapshot.build.release,
                      surface == DiagnosticSurface::renderer ? snapshot.build.renderer_dist
                                                             : snapshot.build.sidecar_dist};
  context.sdk_dsn = parts_.dsn->text;
  context.assets = surface == DiagnosticSurface::renderer ? snapshot.build.assets
                                                          : std::vector<std::string>{"index.cjs"};
  return context;
}

// May be called at any time: it returns early when a good snapshot is published, a save is pending
// or consent gives no lease. Those cases leave reporting open for a later call, whereas a missing
// native image or a failed nonce closes it for the run.
void Diagnostics::reconcile() {
  if (!configured())
    return;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(epoch_->mutex);
    if (epoch_->unavailable || epoch_->pending != 0)
      return;
    // Remembered before consent is read, so that a save starting after this point shows up as a
    // different epoch at the final check.
    epoch = epoch_->epoch;
  }
  const auto still_good = [&](const std::optional<CaptureSnapshot>& s) {
    return s && s->current() &&
           parts_.preferences->verify_current(s->lease, ConsentPurpose::crash_reporting);
  };
  if (still_good(slot_->copy()))
    return;
  auto lease = parts_.preferences->capture(ConsentPurpose::crash_reporting);
  if (!lease || !*lease)
    return;
  auto native = NativeImage::loaded();
  if (!native) {
    mark_unavailable();
    return;
  }
  std::lock_guard client_lock(client_mutex_);
  // Checked again under client_mutex_: another thread may have published while this one waited,
  // and a second snapshot would replace the nonces already handed out.
  if (still_good(slot_->copy()))
    return;
  // Client and transport are made once and kept across consent changes. They share slot_, so they
  // see each new snapshot without being rebuilt.
  if (!client_) {
    auto transport =
        std::make_shared<DiagnosticTransport>(parts_.preferences, *parts_.ingest, slot_);
    client_ = std::make_shared<DiagnosticClient>(slot_, transport);
    std::lock_guard lock(transport_mutex_);
    transport_ = std::move(transport);
  }
  auto stamp = nonce();
  auto renderer_nonce = nonce();
  auto sidecar_nonce = nonce();
  if (!stamp || !renderer_nonce || !sidecar_nonce) {
    // Runs with client_mutex_ held, so mark_unavailable() and what it calls must not take that
    // mutex.
    mark_unavailable();
    return;
  }
  // The two contexts start empty because make_context() reads the build from this same snapshot.
  // The lease is moved in here, so its revision has to be read from the snapshot afterwards.
  CaptureSnapshot snapshot{*parts_.build,
                           *native,
                           std::move(**lease),
                           *stamp,
                           {},
                           {},
                           parts_.environment,
                           parts_.context->target,
                           parts_.context->os_version,
                           epoch_,
                           epoch};
  const auto revision = snapshot.lease.revision();
  snapshot.renderer =
      make_context(snapshot, DiagnosticSurface::renderer, *renderer_nonce, revision);
  snapshot.sidecar = make_context(snapshot, DiagnosticSurface::sidecar, *sidecar_nonce, revision);
  // Held until the hub is bound. begin_save() needs the same mutex, so a save has either raised
  // the epoch already, say from 4 to 5, and this snapshot is dropped, or it comes later and clears
  // what is published here.
  std::lock_guard lock(epoch_->mutex);
  if (epoch_->unavailable || epoch_->pending != 0 || epoch_->epoch != epoch)
    return;
  {
    std::lock_guard slot_lock(slot_->mutex);
    slot_->snapshot = std::move(snapshot);
  }
  bind_hub(shared_from_this());
}

// Both callers hold the epoch mutex, which keeps a reconcile() from publishing between the
// emptying of the slot and the unbinding of the hub.
void Diagnostics::clear_snapshot() {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->snapshot.reset();
  }
  unbind_hub(this);
}

// transport_ is null until the first reconcile() gets as far as making a client, so an early save
// has nothing to cancel.
void Diagnostics::cancel_transport() {
  std::lock_guard lock(transport_mutex_);
  if (transport_)
    transport_->invalidate();
}

// Saves may overlap, so they are counted and not just flagged. The atomic copies let
// CaptureSnapshot::current() see the change without the mutex; they are stored before the slot is
// cleared, so a copy already held by a reporting thread goes stale as well.
Diagnostics::SaveAttempt Diagnostics::begin_save() {
  {
    std::lock_guard lock(epoch_->mutex);
    ++epoch_->epoch;
    ++epoch_->pending;
    epoch_->published_epoch.store(epoch_->epoch, std::memory_order_release);
    epoch_->published_pending.store(epoch_->pending, std::memory_order_release);
    clear_snapshot();
  }
  cancel_transport();
  return SaveAttempt(epoch_);
}

// Counts once per attempt, however often it is called. With two saves open, the first to settle
// sees 2 and returns false, the second sees 1 and returns true. The epoch is not lowered again, so
// snapshots from before the save stay dead.
bool Diagnostics::SaveAttempt::settle() {
  if (settled_ || !epoch_)
    return false;
  settled_ = true;
  std::lock_guard lock(epoch_->mutex);
  const auto before = epoch_->pending;
  epoch_->pending = before == 0 ? 0 : before - 1;
  epoch_->published_pending.store(epoch_->pending, std::memory_order_release);
  return before <= 1 && !epoch_->unavailable;
}

// An attempt dropped on an early return or an exception still gives back its pending count,
// without which reconcile() would be blocked for good. The result is discarded, so no reconcile
// follows from here.
Diagnostics::SaveAttempt::~SaveAttempt() {
  (void)settle();
}

// Nothing resets `unavailable` or `closed`, so this lasts until the process ends. The epoch moves
// too, which makes a reconcile() already under way fail its final check.
void Diagnostics::mark_unavailable() {
  {
    std::lock_guard lock(epoch_->mutex);
    ++epoch_->epoch;
    epoch_->unavailable = true;
    epoch_->published_epoch.store(epoch_->epoch, std::memory_order_release);
    epoch_->closed.store(true, std::memory_order_release);
    clear_snapshot();
  }
  cancel_transport();
}

DiagnosticContext Diagnostics::context(DiagnosticSurface surface) {
  auto snapshot = slot_->copy();
  if (!snapshot || !snapshot->current() ||
      !parts_.preferences->verify_current(snapshot->lease, ConsentPurpose::crash_reporting))
    return {};
  // verify_current() ran without this mutex, so a save may have begun meanwhile; the epoch is
  // compared once more before a grant is handed out.
  std::lock_guard lock(epoch_->mutex);
  if (epoch_->unavailable || epoch_->pending != 0 || epoch_->epoch != snapshot->epoch_value)
    return {};
  return surface == DiagnosticSurface::renderer ? snapshot->renderer : snapshot->sidecar;
}

// The mask comes after the other checks so that a rejected report does not use up its code's
// single chance. Once the bit is set it stays set, even if the client then refuses the event.
bool Diagnostics::capture(const DiagnosticReport& report, DiagnosticSurface surface) {
  auto snapshot = slot_->copy();
  if (!snapshot || !snapshot->current())
    return false;
  const auto& context =
      surface == DiagnosticSurface::renderer ? snapshot->renderer : snapshot->sidecar;
  if (!report.valid(context, surface, now_ms()))
    return false;
  if (static_cast<std::int64_t>(report.occurred_at_ms) <= snapshot->lease.changed_at_ms())
    return false;
  if (!parts_.preferences->verify_current(snapshot->lease, ConsentPurpose::crash_reporting))
    return false;
  const auto bit = noise_bit(report.code);
  // fetch_or returns the old mask, so of two threads with the same code one sees the bit clear and
  // goes on, and the other sees it set and stops.
  if (!bit || (mask_->fetch_or(*bit) & *bit) != 0)
    return false;
  json::Value event = report_event(report);
  stamp_event(event, *snapshot, surface_name(surface), report.code, report.occurred_at_ms);
  std::shared_ptr<DiagnosticClient> client;
  {
    // The pointer is copied and the lock released before sending, so a slow capture does not hold
    // up reconcile().
    std::lock_guard lock(client_mutex_);
    client = client_;
  }
  return client && !client->capture(std::move(event)).empty();
}

// Uses try_copy() and lease.changed() where capture() uses copy() and verify_current(), because
// the output reader must not wait. The full consent check is left to send_sidecar_report().
bool Diagnostics::schedule_sidecar(DiagnosticReport report, std::function<bool()> still_current) {
  if (!parts_.runtime || !still_current)
    return false;
  auto snapshot = slot_->try_copy();
  if (!snapshot)
    return false;
  const auto bit = noise_bit(report.code);
  if (!bit || !snapshot->current() || snapshot->lease.changed())
    return false;
  if (!report.valid(snapshot->sidecar, DiagnosticSurface::sidecar, now_ms()))
    return false;
  // The bit is just read here, not claimed: the report can still be dropped before it is sent, and
  // a later one with the same code should then have its turn.
  if (static_cast<std::int64_t>(report.occurred_at_ms) <= snapshot->lease.changed_at_ms() ||
      (mask_->load() & *bit) != 0)
    return false;
  bool idle = false;
  // A report that arrives while another is on its way is dropped, not queued.
  if (!sidecar_in_flight_.compare_exchange_strong(idle, true))
    return false;
  const auto scheduled = parts_.clock->now();
  // The task holds a strong reference, so this object outlives it, and the snapshot travels along
  // so that the later checks use the same grant.
  auto self = shared_from_this();
  const auto task =
      parts_.runtime->spawn([self, report = std::move(report), snapshot = std::move(*snapshot),
                             scheduled, still_current = std::move(still_current)] {
        self->send_sidecar_report(report, snapshot, scheduled, still_current);
        self->sidecar_in_flight_.store(false);
      });
  if (task.refused()) {
    // Not sent, and not in flight either: a later report may go.
    sidecar_in_flight_.store(false);
    return false;
  }
  return true;
}

// Repeats the checks of schedule_sidecar(), since consent or the running agent service may have
// changed while the task waited. A report that starts exactly five seconds after scheduling is
// already too old.
void Diagnostics::send_sidecar_report(const DiagnosticReport& report,
                                      const CaptureSnapshot& snapshot,
                                      async_runtime::TimePoint scheduled,
                                      const std::function<bool()>& still_current) {
  if (!snapshot.current() ||
      !report.valid(snapshot.sidecar, DiagnosticSurface::sidecar, now_ms()) ||
      static_cast<std::int64_t>(report.occurred_at_ms) <= snapshot.lease.changed_at_ms() ||
      !parts_.preferences->verify_current(snapshot.lease, ConsentPurpose::crash_reporting))
    return;
  // A report that waited too long describes a moment the user no longer sees.
  if (parts_.clock->now() - scheduled >= kSidecarReportWait || !still_current())
    return;
  // Claimed at the last moment and atomically, as capture() may have taken the same bit since it
  // was read.
  const auto bit = noise_bit(report.code);
  if (!bit || (mask_->fetch_or(*bit) & *bit) != 0)
    return;
  json::Value event = report_event(report);
  stamp_event(event, snapshot, "sidecar", report.code, report.occurred_at_ms);
  std::shared_ptr<DiagnosticClient> client;
  {
    std::lock_guard lock(client_mutex_);
    client = client_;
  }
  if (client)
    (void)client->capture(std::move(event));
}

void Diagnostics::unexpected_exit() {
  auto snapshot = slot_->try_copy();
  if (!snapshot || !snapshot->current() || snapshot->lease.changed())
    return;
  if ((mask_->fetch_or(kUnexpectedExitBit) & kUnexpectedExitBit) != 0)
    return;
  // Carries no frames; project() sends this one code as a plain message instead of an exception.
  json::Value event = json::Value::object();
  stamp_event(event, *snapshot, "native", "sidecar_unexpected_exit", now_ms());
  std::shared_ptr<DiagnosticClient> client;
  {
    // Gives up rather than wait, since reconcile() can hold this mutex while it builds a client.
    std::unique_lock lock(client_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
      return;
    client = client_;
  }
  if (client)
    (void)client->capture(std::move(event));
}

void Diagnostics::report_native_fault(std::chrono::milliseconds wait) {
  auto snapshot = slot_->try_copy();
  if (!snapshot || !snapshot->current() || snapshot->lease.changed())
    return;
  if ((mask_->fetch_or(kNativePanicBit) & kNativePanicBit) != 0)
    return;
  // Room for far more than the 20 frames that native_frames() keeps, because addresses outside the
  // executable, such as those in the C++ runtime, are skipped there.
  std::array<void*, 128> addresses{};
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  json::Value frames = json::Value::array();
  for (int i = 0; i < count; ++i) {
    // The 0x prefix is required: native_frames() ignores an address without it.
    json::Value frame = json::Value::object();
    frame["instruction_addr"] = fmt::format(
        "0x{:x}", reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]));
    frames.push_back(std::move(frame));
  }
  json::Value value = json::Value::object();
  value["type"] = "ForvaleFault";
  value["value"] = "native_panic";
  value["stacktrace"] = json::Value::object();
  value["stacktrace"]["frames"] = std::move(frames);
  json::Value event = json::Value::object();
  event["exception"] = json::Value::object();
  event["exception"]["values"] = json::Value::array({std::move(value)});
  stamp_event(event, *snapshot, "native", "native_panic", now_ms());
  std::shared_ptr<DiagnosticClient> client;
  {
    std::unique_lock lock(client_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
      return;
    client = client_;
  }
  // Waits only if the client took the event; the process ends right after, and a queued event
  // would be lost with it.
  if (client && !client->capture(std::move(event)).empty())
    (void)client->transport().wait_idle(std::chrono::steady_clock::now() + wait);
}

// Waits on a copy of the pointer, so cancel_transport() can still get the mutex meanwhile. With no
// transport made yet, nothing can be queued and the answer is true.
bool Diagnostics::wait_idle(std::chrono::steady_clock::time_point until) {
  std::shared_ptr<DiagnosticTransport> transport;
  {
    std::lock_guard lock(transport_mutex_);
    transport = transport_;
  }
  return !transport || transport->wait_idle(until);
}

void install_fault_handler() {
  static std::once_flag once;
  // Installing twice would make on_terminate its own predecessor, and it would then call itself
  // without end; call_once prevents that.
  std::call_once(once, [] { g_previous = std::set_terminate(on_terminate); });
}

}  // namespace caldermoss::product_operations::diagnostics
