#pragma once

// The decision in force for crash reporting, frozen into one snapshot, and the projection that
// rebuilds every crash event from that snapshot and a few checked members of the input. Nothing
// else of an event (user, contexts, breadcrumbs, paths, client data) ever leaves the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "product/operations/consent/consent.hpp"
#include "product/operations/diagnostics/contract.hpp"

namespace caldermoss::product_operations::diagnostics {

// Raised by every consent save and by "unavailable"; snapshots built under an older value are
// dead. The mirrors let hot paths test currency without the lock.
struct DiagnosticEpoch {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::uint64_t pending = 0;
  bool unavailable = false;
  std::atomic<std::uint64_t> published_epoch{0};
  std::atomic<std::uint64_t> published_pending{0};
  std::atomic<bool> closed{false};
};

struct CaptureSnapshot {
  BuildIdentity build;
  NativeImage native;
  consent::ConsentLease lease;
  std::string stamp;
  DiagnosticContext renderer;
  DiagnosticContext sidecar;
  std::string environment;
  std::string target;
  std::string os_version;
  std::shared_ptr<DiagnosticEpoch> epoch;
  std::uint64_t epoch_value = 0;

  // Epoch open, no save pending, and still the epoch it was built under.
  bool current() const;
};

struct SnapshotSlot {
  std::mutex mutex;
  std::optional<CaptureSnapshot> snapshot;
  // A copy without waiting; none when the lock is busy or the slot is empty.
  std::optional<CaptureSnapshot> try_copy();
  std::optional<CaptureSnapshot> copy();
};

// Writes the internal tags that bind the event to the snapshot.
void stamp_event(json::Value& event, const CaptureSnapshot& snapshot, std::string_view surface,
                 std::string_view code, std::uint64_t occurred_ms);
// The allow-listed event, or none. `keep_stamp` keeps the internal tags (for the hops inside
// the process); the event that is sent has none.
std::optional<json::Value> project(const json::Value& input, const CaptureSnapshot& snapshot,
                                   bool keep_stamp);
json::Value native_frames(const json::Value& input, const CaptureSnapshot& snapshot);
std::optional<json::Value> js_frames(const json::Value& input, const DiagnosticContext& context);

}  // namespace caldermoss::product_operations::diagnostics
