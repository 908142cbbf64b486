/*
 * Gives activation tests a real store on disk with a staged bundle and a journal they can watch.
 * StagedData extracts the bundle into staging on construction; run() and candidate() then supply
 * the arguments for an activation, and install() performs one. A run carries a pointer to the
 * object's journal and a token from its stop source, so tests observe or stop the activation
 * through those shared members. Setup failures throw, which ends the test before its checks meet a
 * half-built store.
 */
#pragma once

// The development bundle this build embeds, installed into temporary data directories the way
// setup installs it, and a journal that keeps displaced versions beside the store.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/activation/activation.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::activation::testing {

namespace fs = std::filesystem;

inline const fs::path kEmbeddedBundle = CALDERMOSS_EMBEDDED_BUNDLE;
// A regular file of the bundle whose contents nothing at launch reads.
inline constexpr std::string_view kInertFile = "native-artifact-media/etc/fonts/fonts.conf";

inline AppRuntimeRequirement packaged() {
  auto requirement = requirements::packaged_requirement();
  if (!requirement)
    throw std::runtime_error(std::string(requirement.error().code()));
  return *requirement;
}

inline manifest::VerifiedManifest embedded_manifest() {
  auto verified = manifest::read_verified_manifest_file(kEmbeddedBundle / "runtime.manifest.json",
                                                        packaged().app_version);
  if (!verified)
    throw std::runtime_error(std::string(verified.error().code()));
  return *verified;
}

// Ignores its path and answers 2^50, so that the figure stage_verified works with does not depend
// on the machine running the test.
inline candidates::Result<std::uint64_t> plenty(const fs::path&) {
  return std::uint64_t{1} << 50;
}

// Records what the store asks of it; a slot moves the displaced version into `slots`.
class RecordingJournal : public store::ReplacementJournal {
 public:
  explicit RecordingJournal(fs::path slots) : slots_(std::move(slots)) {}

  std::vector<std::string> events;
  bool pending_retirement = false;
  // Called with each event as it happens, before the journal acts on it.
  std::function<void(const std::string&)> on_event;

  // Keeps a plain pointer to the journal, so a slot must not outlive it. displace and restore are
  // one rename each way between the version path and held, which needs both on the same file
  // system.
  struct Slot : store::ReplacementSlot {
    RecordingJournal* journal;
    fs::path held;
    Slot(RecordingJournal* j, fs::path h) : journal(j), held(std::move(h)) {}
    std::expected<void, RuntimeSetupError> displace(const fs::path& version) override {
      journal->note("displace");
      fs::rename(version, held);
      return {};
    }
    std::expected<void, RuntimeSetupError> restore(const fs::path& version) override {
      journal->note("restore");
      fs::rename(held, version);
      return {};
    }
    std::expected<void, RuntimeSetupError> record_installation(const fs::path&) override {
      journal->note("installed");
      return {};
    }
  };

  std::expected<bool, RuntimeSetupError> recover(const store::RuntimeStore&,
                                                 std::string_view key) override {
    note("recover " + std::string(key));
    return false;
  }
  std::expected<std::unique_ptr<store::ReplacementSlot>, RuntimeSetupError> begin(
      const store::RuntimeStore&, std::string_view key, const fs::path&, const fs::path&) override {
    note("begin " + std::string(key));
    fs::create_directories(slots_);
    // Each slot gets the same path, so a second displacement would throw while an earlier version
    // still lies there: a directory cannot be renamed onto one that is not empty.
    return std::make_unique<Slot>(this, slots_ / "runtime");
  }
  std::expected<void, RuntimeSetupError> record_unused_runtime(const store::RuntimeStore&,
                                                               std::string_view key,
                                                               const fs::path&) override {
    note("unused " + std::string(key));
    return {};
  }
  std::expected<bool, RuntimeSetupError> has_pending_retirement(const store::RuntimeStore&,
                                                                std::string_view) override {
    // Not noted in events, so a test that compares the whole list does not see this query.
    return pending_retirement;
  }

  void note(const std::string& event) {
    // Calling an empty std::function throws, so the check makes the hook optional. Since the hook
    // runs first, it does not yet find the current event in events.
    if (on_event)
      on_event(event);
    events.push_back(event);
  }

 private:
  fs::path slots_;
};

// A data directory with the embedded bundle extracted into its staging area.
struct StagedData {
  // Declaration order matters: members are built from top to bottom, and key reads requirement,
  // journal reads slots and store reads data. The two directories are destroyed last.
  test_support::TempDir data;
  test_support::TempDir slots;
  AppRuntimeRequirement requirement = packaged();
  std::string key = requirement.version_key();
  RecordingJournal journal{slots.path()};
  std::stop_source cancelled;
  store::RuntimeStore store{fs::canonical(data.path())};

  StagedData() { stage(); }

  // Can be called again once install() has moved the staged copy away, which gives a test both a
  // version directory and a new staged copy.
  void stage() {
    const auto verified = embedded_manifest();
    const auto store_ok = candidates::checked_store(data.path());
    if (!store_ok)
      throw std::runtime_error("store");
    auto staged = candidates::stage_verified(*store_ok, requirement, verified,
                                             kEmbeddedBundle / verified.manifest.archive.file_name,
                                             cancelled.get_token(), Deadline::never(), plenty);
    if (!staged)
      throw std::runtime_error(std::string(staged.error().code()));
  }
  fs::path version_dir() const { return store.versions_root() / key; }
  fs::path stage_dir() const { return store.staging_root() / key; }

  ActivationRun run(Deadline deadline = Deadline::never()) {
    // A stop request cannot be withdrawn, so after cancelled.request_stop() later runs of this
    // object start out cancelled.
    return {data.path(), cancelled.get_token(), deadline, &journal};
  }
  RuntimeCandidate candidate(update_runtime::RuntimeCandidateKind kind) const {
    return {1, kind, key, requirement};
  }
  // The staged copy moved into place as a fresh installation would.
  ActivationResult install() {
    // With reason startup and the embedded origin the payload is not hashed, so damage done to the
    // staged copy beforehand goes unnoticed here.
    auto result = activate_for_startup(run(), requirement,
                                       candidate(update_runtime::RuntimeCandidateKind::staged),
                                       ActivationReason::startup, true);
    if (!result)
      throw std::runtime_error(std::string(result.error().code()));
    return *result;
  }
};

// Changes one byte of a file, keeping its size and mode, so only hashing notices.
inline void damage(const fs::path& file) {
  std::string bytes = test_support::read_file(file);
  // A first byte of # becomes ! and any other becomes #, so the content does change. The file must
  // not be empty.
  bytes[0] = bytes[0] == '#' ? '!' : '#';
  const auto mode = fs::status(file).permissions();
  fs::permissions(file, mode | fs::perms::owner_write);
  test_support::write_file(file, bytes);
  fs::permissions(file, mode);
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the number is that of the entry itself; 0 means it
  // could not be read.
  if (::lstat(path.c_str(), &st) != 0)
    return 0;
  return st.st_ino;
}

}  // namespace caldermoss::runtime::activation::testing
