#pragma once

// The one way crash reports leave the machine: a small crash-report client whose before-send
// hook admits only events stamped for the snapshot in force, and its own transport, which
// projects each event again, keeps at most two waiting, and sends them one at a time, each
// within five seconds of reaching it and only while the consent it was made under holds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "product/operations/diagnostics/projection.hpp"
#include "shared/outside_http/outside_http.hpp"

namespace caldermoss::product_operations::diagnostics {

inline constexpr std::size_t kMaxEnvelopeBytes = 65'536;
inline constexpr std::chrono::seconds kSendWindow{5};

// The three-line envelope of one event, or none when it would pass the bound.
std::optional<std::string> envelope_bytes(const json::Value& event);

struct CrashIngest {
  std::string endpoint;  // .../api/<project>/envelope/
  std::string key;
  outside_http::Settings http;
};

class DiagnosticTransport {
 public:
  DiagnosticTransport(std::shared_ptr<consent::ProductPreferences> preferences, CrashIngest ingest,
                      std::shared_ptr<SnapshotSlot> slot);
  ~DiagnosticTransport();
  DiagnosticTransport(const DiagnosticTransport&) = delete;
  DiagnosticTransport& operator=(const DiagnosticTransport&) = delete;

  // Never blocks and never fails: anything doubtful is dropped.
  void send_envelope(std::string_view bytes);
  // Ends every queued item and every send in flight.
  void invalidate();
  bool flush() { return true; }
  // Waits until nothing is queued or being sent, at most until `until`.
  bool wait_idle(std::chrono::steady_clock::time_point until);

 private:
  struct Pending {
    std::string event;  // the projected event with its stamp tags, as JSON text
    std::string stamp;
    std::chrono::steady_clock::time_point created;
    std::uint64_t generation = 0;
  };
  void run(std::stop_token stop);
  void handle(Pending item, std::stop_token stop);
  bool current(const Pending& item, const consent::ConsentLease& lease);

  std::shared_ptr<consent::ProductPreferences> preferences_;
  CrashIngest ingest_;
  std::shared_ptr<SnapshotSlot> slot_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  std::uint64_t generation_ = 0;
  std::jthread worker_;
};

// The crash-report client: gives events their id, runs the before-send hook and hands the
// envelope to the transport.
class DiagnosticClient {
 public:
  DiagnosticClient(std::shared_ptr<SnapshotSlot> slot,
                   std::shared_ptr<DiagnosticTransport> transport);
  // The event's id when it was handed on, else empty.
  std::string capture(json::Value event);
  DiagnosticTransport& transport() { return *transport_; }

 private:
  std::optional<json::Value> before_send(json::Value event);
  std::shared_ptr<SnapshotSlot> slot_;
  std::shared_ptr<DiagnosticTransport> transport_;
};

}  // namespace caldermoss::product_operations::diagnostics
