#pragma once

// The single owner of crash reporting: it decides from the stored consent and the build's facts
// whether reports may be sent, issues the grants the front end and the agent service need,
// holds the client and its transport, and withdraws everything the moment consent is being
// changed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async_runtime/clock.hpp"
#include "async_runtime/runtime.hpp"
#include "product/operations/consent/consent.hpp"
#include "product/operations/diagnostics/contract.hpp"
#include "product/operations/diagnostics/projection.hpp"
#include "product/operations/diagnostics/transport.hpp"
#include "product/operations/event_contract/event_contract.hpp"

namespace caldermoss::product_operations::diagnostics {

class Diagnostics : public std::enable_shared_from_this<Diagnostics> {
 public:
  struct Parts {
    std::string environment;
    std::optional<BuildIdentity> build;
    std::optional<DiagnosticDsn> dsn;
    std::optional<event_contract::PublicContext> context;
    std::shared_ptr<consent::ProductPreferences> preferences;
    std::optional<CrashIngest> ingest;  // none: this build sends no crash reports
    // Where the agent service's reports are sent from; none: they are dropped.
    std::shared_ptr<async_runtime::Runtime> runtime;
    const async_runtime::Clock* clock = &async_runtime::steady_clock();
  };
  // How long an agent-service report may wait for its turn before it is dropped.
  static constexpr std::chrono::seconds kSidecarReportWait{5};
  explicit Diagnostics(Parts parts);
  ~Diagnostics();

  // Set up at all: every setting present, a known environment, not closed for the run.
  bool configured() const;
  // Builds and publishes a snapshot when consent allows.
  void reconcile();

  // A consent save in progress: every grant is dead until it settles.
  class SaveAttempt {
   public:
    explicit SaveAttempt(std::shared_ptr<DiagnosticEpoch> epoch) : epoch_(std::move(epoch)) {}
    SaveAttempt(SaveAttempt&& other) noexcept
        : epoch_(std::move(other.epoch_)), settled_(other.settled_) {
      other.settled_ = true;
    }
    SaveAttempt(const SaveAttempt&) = delete;
    SaveAttempt& operator=(const SaveAttempt&) = delete;
    SaveAttempt& operator=(SaveAttempt&&) = delete;
    ~SaveAttempt();
    // True for the last save to settle: the caller then reconciles.
    bool settle();

   private:
    std::shared_ptr<DiagnosticEpoch> epoch_;
    bool settled_ = false;
  };
  SaveAttempt begin_save();
  // Crash reporting off for the rest of the run.
  void mark_unavailable();

  // The empty context whenever reporting is off, unavailable or being decided.
  DiagnosticContext context(DiagnosticSurface surface);
  // A report of the front end or the agent service, checked against the snapshot's grant.
  bool capture(const DiagnosticReport& report, DiagnosticSurface surface);
  // A report read off the agent service's output, on the output reader: checked without waiting
  // for any lock and sent from the runtime, one at a time. `still_current` tells, just before
  // the send, whether the agent service that wrote it is still the one running. True when the
  // send was scheduled.
  bool schedule_sidecar(DiagnosticReport report, std::function<bool()> still_current);
  // The agent service ended without being asked to: one native event per run. Never waits.
  void unexpected_exit();
  // The native report of a fault that ends the process (an uncaught exception); waits at most
  // `wait` for it to be sent.
  void report_native_fault(std::chrono::milliseconds wait);
  // Waits until the transport has nothing queued or in flight.
  bool wait_idle(std::chrono::steady_clock::time_point until);

 private:
  void clear_snapshot();
  void send_sidecar_report(const DiagnosticReport& report, const CaptureSnapshot& snapshot,
                           async_runtime::TimePoint scheduled,
                           const std::function<bool()>& still_current);
  void cancel_transport();
  std::optional<std::string> nonce();
  DiagnosticContext make_context(const CaptureSnapshot&, DiagnosticSurface,
                                 const std::string& nonce, std::uint64_t revision) const;

  Parts parts_;
  std::shared_ptr<SnapshotSlot> slot_ = std::make_shared<SnapshotSlot>();
  std::shared_ptr<std::atomic<std::uint16_t>> mask_ =
      std::make_shared<std::atomic<std::uint16_t>>(0);
  std::shared_ptr<DiagnosticEpoch> epoch_ = std::make_shared<DiagnosticEpoch>();
  // True while one agent-service report is on its way.
  std::atomic<bool> sidecar_in_flight_{false};
  std::mutex client_mutex_;
  std::shared_ptr<DiagnosticClient> client_;
  std::mutex transport_mutex_;
  std::shared_ptr<DiagnosticTransport> transport_;
};

// Reports std::terminate (an exception that escaped) through the Diagnostics bound last, then
// lets the process end. Installed once.
void install_fault_handler();

}  // namespace caldermoss::product_operations::diagnostics
