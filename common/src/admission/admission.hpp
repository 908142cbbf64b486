#pragma once

// Admission gates for native work. Every service that starts native work (copies, imported
// commands, previews, generations, runtime setup, vault work, the update pipeline) owns a gate and
// enters it to register each start. Restart preparation and the exit handler close the gates: once
// `close` returns, every start admitted before it is registered with its owner and every later
// start is refused.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::admission {

inline constexpr std::string_view kPreparingToRestart = "Caldermoss is preparing to restart.";
inline constexpr std::string_view kOwnerUnavailable = "A restart safety owner is unavailable.";

// An owner's count of operations in flight. To count a field of a larger record, pass an aliasing
// pointer: std::shared_ptr<std::atomic<std::uint64_t>>(record, &record->in_flight).
using InFlightCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class NativeAdmission {
 public:
  class Guard;

  static std::shared_ptr<NativeAdmission> create() { return std::make_shared<NativeAdmission>(); }

  NativeAdmission() = default;
  NativeAdmission(const NativeAdmission&) = delete;
  NativeAdmission& operator=(const NativeAdmission&) = delete;

  // Admits one start of native work: the gate stays locked while the guard lives, so register
  // the work with the owner, then release the guard and run the work. Refused with
  // kPreparingToRestart when the gate is closed or broken. Not reentrant on one thread.
  std::expected<Guard, std::string> enter();

  // Enters, raises `counter` by one while still admitted and returns a new reference to it as the
  // lease; the owner lowers the count when the work ends. A refusal leaves the counter unchanged.
  std::expected<InFlightCounter, std::string> register_operation(const InFlightCounter& counter);

  // Stops admitting. Waits for every guard taken earlier to be released. Refused (and nothing
  // changes) only on a broken gate.
  std::expected<void, std::string> close();

  // Admits again. False when the gate is broken: its owner is unavailable for good.
  bool reopen();

  // A gate breaks when a failure (an exception) unwinds through a held guard; it then refuses
  // everything for the rest of its life.
  bool broken() const;
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = true;     // guarded by mutex_
  bool broken_ = false;  // guarded by mutex_
};

// Keeps the gate locked until released. Breaks the gate when released by an exception that began
// while it was held.
class NativeAdmission::Guard {
 public:
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Ends the admitted section early.
  void release();

 private:
  friend class NativeAdmission;
  Guard(NativeAdmission& gate, std::unique_lock<std::mutex> lock);

  NativeAdmission* gate_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

// The services that own gates, in the fixed order restart preparation and exit close them.
enum class GateOwner : std::uint8_t {
  SourceSelections,
  AppUpdateManager,
  NativeCopyImports,
  NativeImportProcessJobs,
  PreviewStartOwnership,
  NativeDockerJobs,
  ArtifactAnalysisCoordinator,
  ImageGenerationCoordinator,
  MediaGenerationCoordinator,
  PlaybackGrants,
  RuntimeSetupGate,   // the runtime setup manager's setup gate
  RuntimeRepairGate,  // the runtime setup manager's repair gate
  NativeImportEnvironment,
  SecretVault,                         // present only when the vault opened
  NativeImportEnvironmentVaultUpdate,  // the environment-import service's vault-update gate
};

inline constexpr std::size_t kGateOwnerCount = 15;
// The first thirteen must always be there; the vault's two may be missing.
bool gate_required(GateOwner owner);
std::string_view gate_owner_name(GateOwner owner);

struct OwnerGate {
  GateOwner owner;
  std::shared_ptr<NativeAdmission> gate;
};

// Finds one owner's gate among the application's services, or the owner's failure text.
using GateLookup =
    std::function<std::expected<std::shared_ptr<NativeAdmission>, std::string>(GateOwner)>;

enum class OwnerMode { tolerant, strict };

// Every owner's gate in the fixed order. A missing required owner fails with kOwnerUnavailable;
// a missing optional one is skipped in tolerant mode and fails with its own text in strict mode.
std::expected<std::vector<OwnerGate>, std::string> owner_gates(const GateLookup& lookup,
                                                               OwnerMode mode);

// True only when `pid` is positive and no such process exists (ESRCH); a process that exists but
// may not be signalled is not gone.
bool process_is_gone(std::int32_t pid);

}  // namespace caldermoss::admission
