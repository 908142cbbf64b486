/*
 * Implements a gate as one mutex over two flags, open and broken. Entering checks the flags under
 * the mutex and hands the held lock to a guard, so closing, which needs the same mutex, has to
 * wait until that guard is gone. Closing can be undone by reopening, but breaking cannot. The free
 * functions collect the owners' gates in enum order and test whether a process still exists.
 */
#include "admission/admission.hpp"

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

namespace caldermoss::admission {
namespace {

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kPreparingToRestart));
}

// Indexed by the GateOwner value, so the order must match the enum. A missing entry would still
// compile and leave an empty name at the end.
constexpr std::array<std::string_view, kGateOwnerCount> kOwnerNames = {
    "SourceSelections",
    "AppUpdateManager",
    "NativeCopyImports",
    "NativeImportProcessJobs",
    "PreviewStartOwnership",
    "NativeDockerJobs",
    "ArtifactAnalysisCoordinator",
    "ImageGenerationCoordinator",
    "MediaGenerationCoordinator",
    "PlaybackGrants",
    "RuntimeSetupManager (setup)",
    "RuntimeSetupManager (repair)",
    "NativeImportEnvironment",
    "SecretVault",
    "NativeImportEnvironment (vault update)",
};

}  // namespace

// The exception count is stored because a guard may be created while another exception is already
// unwinding. If the count is 1 at entry, only a count of 2 or more at destruction breaks the gate.
NativeAdmission::Guard::Guard(NativeAdmission& gate, std::unique_lock<std::mutex> lock)
    : gate_(&gate), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

NativeAdmission::Guard::Guard(Guard&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

NativeAdmission::Guard& NativeAdmission::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    lock_ = std::move(other.lock_);
    exceptions_at_entry_ = other.exceptions_at_entry_;
  }
  return *this;
}

NativeAdmission::Guard::~Guard() {
  // A failure that unwinds through the admitted section may have left the owner's registry half
  // updated; nothing admitted through this gate can be trusted after that.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    // Set before release(), which unlocks the mutex and clears gate_; the next caller to take the
    // lock therefore sees the flag.
    gate_->broken_ = true;
  }
  release();
}

// A second call finds no lock and does nothing. Exceptions thrown after an early release no longer
// break the gate.
void NativeAdmission::Guard::release() {
  if (lock_.owns_lock())
    lock_.unlock();
  gate_ = nullptr;
}

std::expected<NativeAdmission::Guard, std::string> NativeAdmission::enter() {
  std::unique_lock lock(mutex_);
  if (broken_ || !open_)
    return refused();
  return Guard(*this, std::move(lock));
}

std::expected<InFlightCounter, std::string> NativeAdmission::register_operation(
    const InFlightCounter& counter) {
  std::unique_lock lock(mutex_);
  if (broken_ || !open_)
    return refused();
  // Raised while the mutex is held, so close() cannot return between the check above and the
  // increment.
  counter->fetch_add(1, std::memory_order_acq_rel);
  return InFlightCounter(counter);
}

std::expected<void, std::string> NativeAdmission::close() {
  std::unique_lock lock(mutex_);
  if (broken_)
    return refused();
  open_ = false;
  return {};
}

bool NativeAdmission::reopen() {
  std::unique_lock lock(mutex_);
  if (broken_)
    return false;
  open_ = true;
  return true;
}

bool NativeAdmission::broken() const {
  std::unique_lock lock(mutex_);
  return broken_;
}

bool NativeAdmission::is_open() const {
  std::unique_lock lock(mutex_);
  return open_ && !broken_;
}

bool gate_required(GateOwner owner) {
  return owner != GateOwner::SecretVault && owner != GateOwner::NativeImportEnvironmentVaultUpdate;
}

std::string_view gate_owner_name(GateOwner owner) {
  return kOwnerNames[static_cast<std::size_t>(owner)];
}

std::expected<std::vector<OwnerGate>, std::string> owner_gates(const GateLookup& lookup,
                                                               OwnerMode mode) {
  std::vector<OwnerGate> gates;
  gates.reserve(kGateOwnerCount);
  for (std::size_t i = 0; i < kGateOwnerCount; ++i) {
    const auto owner = static_cast<GateOwner>(i);
    auto gate = lookup ? lookup(owner) : std::unexpected(std::string(kOwnerUnavailable));
    // A null gate counts as missing, just like an error. With both vault gates missing, tolerant
    // mode returns 13 of the 15.
    if (gate && *gate) {
      gates.push_back({owner, *std::move(gate)});
      continue;
    }
    if (gate_required(owner))
      return std::unexpected(std::string(kOwnerUnavailable));
    if (mode == OwnerMode::tolerant)
      continue;
    // A null gate carries no error text, so the general message stands in for it.
    return std::unexpected(gate ? std::string(kOwnerUnavailable) : std::move(gate.error()));
  }
  return gates;
}

bool process_is_gone(std::int32_t pid) {
  // Zero and negative values make kill address process groups rather than one process.
  if (pid <= 0)
    return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means the process exists, so only
  // ESRCH counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) == 0)
    return false;
  return errno == ESRCH;
}

}  // namespace caldermoss::admission
