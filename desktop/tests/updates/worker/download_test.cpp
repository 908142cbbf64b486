/*
 * Downloads signed updates from a local HTTPS host and checks both the returned result and what
 * stays on disk. A test first has release() build and verify a catalog over the fixture's own
 * bytes, then has serve() publish those bytes at the catalog's URLs, and then downloads through
 * run() or a whole worker unit. The contexts for download, recovery and cleanup share one data
 * directory, trust and set of origins, so each sees what the others left. Results are read back
 * from the stored transaction and the stage directory, which is how restarts, damage and
 * cancellation are told apart.
 */
#include "updates/worker/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "https_fixture/https_fixture.hpp"
#include "signed_sample.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/official/official.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/worker/worker.hpp"

namespace caldermoss::updates::update_worker {
namespace {

namespace fs = std::filesystem;
namespace tb = runtime::test_bundle;
namespace uf = update_fixture;
using runtime::requirements::AppRuntimeRequirement;
using runtime::update_runtime::RuntimeCandidateKind;
using transaction_state::TransactionStage;

// The fixed time that now() hands out, in Unix seconds, so expiry does not depend on the day the
// tests run.
constexpr std::uint64_t kNow = 1'800'000'000;

// The build's development runtime, its manifest signed again for the release's versions.
struct Runtime {
  // The exact manifest bytes that are hashed into the catalog and served; a fresh dump with other
  // spacing would have another digest.
  std::string text;
  std::string archive;
  json::Value document;
};

// Reads the manifest and its archive from the bundle directory, widens the accepted app versions,
// and signs the result. The archive bytes pass through unchanged, so what the manifest records
// about them still holds.
Runtime embedded_runtime() {
  const fs::path bundle = CALDERMOSS_EMBEDDED_BUNDLE;
  auto doc = json::Value::parse(test_support::read_file(bundle / "runtime.manifest.json"));
  // The range is half open, from 1.0.0 up to but not including 2.0.0, so the running 1.3.0 falls
  // inside it.
  doc["appCompatibility"]["minimum"] = "1.0.0";
  doc["appCompatibility"]["maximumExclusive"] = "2.0.0";
  // Signing has to follow the edits above, because a signature made earlier would not cover them.
  doc = runtime::manifest::testing::signed_document(std::move(doc));
  const std::string archive =
      test_support::read_file(bundle / doc["archive"]["fileName"].get<std::string>());
  return {doc.dump(2) + "\n", archive, doc};
}
constexpr std::string_view kRunning = "1.3.0";

std::expected<std::uint64_t, UpdateError> now() {
  return kNow;
}

// A release served by a local update host: its runtime is real and signed, its updater archive
// carries a minisign signature by the environment's updater key.
class StagedRelease : public ::testing::Test {
 protected:
  // The members, including the host, are already initialised when this body runs, so the base URL
  // can go into both the trust and the origins.
  StagedRelease() {
    const std::string base = host_.base_url();
    catalog_trust::BuiltIn built_in{base, base, uf::canonical(uf::trust_configuration()),
                                    uf::canonical(uf::discovery_key_ring()), std::nullopt};
    trust_ = *catalog_trust::from_text(built_in.trust_configuration, built_in, true);
    origins_ = {base, base};
    // install_ is only a path until this call creates it, and the file below needs its parent
    // directory.
    fs::create_directories(install_ / "bin");
    test_support::write_file(install_ / "bin/app", "running");
  }

  // Fills the fixture's catalog record with digests and sizes of the real bytes, then passes it
  // through the ordinary catalog verification. The updater signature comes from the caller, so a
  // catalog can verify while the signature inside it does not match the updater.
  catalog::VerifiedRelease release(const std::string& signature,
                                   std::uint64_t generation = uf::kGeneration) {
    json::Value record = uf::release_record(host_.base_url());
    record["generation"] = generation;
    json::Value& target = record["targets"]["linux-x86_64"];
    const auto set = [](json::Value& artifact, const std::string& bytes) {
      artifact["sha256"] = uf::sha256(bytes);
      artifact["size"] = bytes.size();
    };
    set(target["updater"], updater_);
    target["updater"]["signature"] = signature;
    json::Value& rt = target["runtime"];
    // Taken from the manifest itself, so the catalog and the manifest it points to agree on
    // version, build and installed size.
    rt["version"] = runtime_.document["bundleVersion"];
    rt["buildId"] = runtime_.document["build"]["id"];
    rt["installedBytes"] = runtime_.document["archive"]["installedBytes"];
    set(rt["manifest"], runtime_.text);
    set(rt["archive"], runtime_.archive);
    // The record must be complete by now: the reference below is computed from these bytes, and
    // later edits would not reach them.
    const std::string bytes = uf::catalog_file(record);
    auto verified = catalog::verify_catalog_authenticity(
        bytes, uf::catalog_reference(host_.base_url(), bytes, generation), trust_,
        catalog_contracts::kRunningTarget);
    EXPECT_TRUE(verified) << error::code(verified.error());
    return std::move(*verified);
  }
  // The well-formed case: the signature covers the same updater bytes whose digest the catalog
  // carries.
  catalog::VerifiedRelease release() {
    return release(uf::minisign_signature(updater_, uf::kReleaseVersion));
  }
  // The update host serves the release's three files; `updater` in place of the real archive.
  void serve(const catalog::VerifiedRelease& r, const std::string& updater) {
    // Cuts the base off an artifact's URL to get the request path, so the base followed by /a/b
    // gives /a/b. This relies on the URL starting with the host's base.
    const auto path = [&](catalog::ArtifactKind kind) {
      return r.artifact(kind).url.substr(host_.base_url().size());
    };
    // Only this body can differ from what the catalog describes; the two runtime files are sent
    // exactly as they were hashed.
    host_.reply("GET", path(catalog::ArtifactKind::updater), 200, updater);
    host_.reply("GET", path(catalog::ArtifactKind::runtime_manifest), 200, runtime_.text);
    host_.reply("GET", path(catalog::ArtifactKind::runtime_archive), 200, runtime_.archive);
  }

  transaction_cleanup::CleanupContext cleanup_context() const {
    // Filled by position, so the order of these values has to follow the members of
    // CleanupContext.
    return {data_.path(),
            trust_,
            origins_,
            {std::optional<AppRuntimeRequirement>(), std::string(kRunning)}};
  }
  DownloadContext download_context() const {
    DownloadContext context;
    context.cleanup = cleanup_context();
    context.host = {std::string(kRunning), install_};
    // Nothing creates this directory, so no embedded runtime is found there and the runtime has to
    // come from the served archive.
    context.staging.embedded_runtime_directory = data_.path() / "no-embedded-runtime";
    // Lets the transfer accept the certificate of the local host.
    context.staging.transfer.http.extra_ca_file = host_.ca_file();
    context.staging.installation.root = install_;
    context.staging.unix_now = now;
    return context;
  }
  // Points at the same data, trust and install root as download_context(), but carries no transfer
  // settings: a restore works from what is already staged.
  transaction_recovery::RecoveryContext recovery_context() const {
    transaction_recovery::RecoveryContext context;
    context.app_data_directory = data_.path();
    context.origins = origins_;
    context.trust = trust_;
    context.host = {std::string(kRunning), install_};
    context.installed = std::optional<AppRuntimeRequirement>();
    context.installation.root = install_;
    context.unix_now = now;
    return context;
  }

  // Every call uses the token of cancelled_. A stop source cannot be reset, so once a test has
  // requested the stop, later calls in that test start out cancelled.
  std::expected<transaction_recovery::ReadyUpdate, UpdateError> run(
      const catalog::VerifiedRelease& r, const std::string& id,
      const transaction_prepare::Progress& progress = {}) {
    return download(download_context(), id, r, cancelled_.get_token(), progress);
  }
  // Opens the store anew on each call, so tests compare what reached the disk and not an object in
  // memory. Call it only when a transaction has been stored, as the inner dereference assumes a
  // record.
  transaction_state::TransactionRecord stored() {
    auto store = transaction_store::TransactionStore::open(data_.path(), origins_);
    EXPECT_TRUE(store);
    return **store->read();
  }
  fs::path stage_dir(const std::string& id) const {
    return data_.path() / "app-updates/staging" / id;
  }

  // A discovery that offers `r` as the newer release.
  Found offering(const catalog::VerifiedRelease& r) const {
    Found found;
    auto& d = found.checked.discovery;
    d.digest = std::string(64, 'd');
    d.environment = catalog_contracts::Environment::production;
    d.generation = 3;
    // Together with the next line this makes a window from 10 seconds before kNow to 1000 seconds
    // after it, so the discovery is current by the fixture's clock.
    d.issued_at = kNow - 10;
    d.expires_at = kNow + 1000;
    auto& summary = found.checked.described.summary;
    summary.id = d.digest;
    summary.comparison = discovery::Comparison::newer;
    summary.version = r.binding().app_version;
    summary.automatic = true;
    // The selection repeats the release's own version, source and catalog digest, so the two
    // halves of the result name the same release.
    auto& selection = found.checked.described.selection;
    selection.version = r.binding().app_version;
    selection.source = r.binding().source_commit;
    selection.catalog = r.binding().catalog_sha256;
    found.release = r;
    return found;
  }
  // Makes a manager with no state of its own from earlier units, sharing only the preferences.
  // Calling it again therefore acts like another start of the app over the same data directory.
  std::shared_ptr<update_manager::AppUpdateManager> manager() {
    update_manager::ManagerOptions options;
    options.current_version = std::string(kRunning);
    options.now = now;
    auto made = update_manager::AppUpdateManager::create(std::move(options));
    update_manager::Hooks hooks;
    hooks.preferences = [this] { return preferences_; };
    made->connect(std::move(hooks));
    return made;
  }
  // The worker's outside as this fixture has it, the discovery check answering `check`.
  Services services(std::function<std::expected<Found, UpdateError>()> check) const {
    Services out;
    out.running_version = std::string(kRunning);
    out.origins = origins_;
    // This closure and those below that capture the fixture are valid only while it lives, so the
    // Services must not outlast the test.
    out.data_directory = [this]() -> std::expected<fs::path, UpdateError> { return data_.path(); };
    out.environment = [] { return std::optional(catalog_contracts::Environment::production); };
    out.trust = [this](catalog_contracts::Environment)
        -> std::expected<catalog_contracts::CatalogTrust, UpdateError> { return trust_; };
    out.configuration = [this]() -> std::expected<Configuration, UpdateError> {
      return Configuration{data_.path(), trust_};
    };
    out.cold_install_probe = [](const fs::path&) {
      return std::expected<bool, UpdateError>(false);
    };
    out.discover_before_restore = [this](const fs::path& directory,
                                         catalog_contracts::Environment environment) {
      return discover_before_restore(directory, environment, origins_, kRunning);
    };
    // The check is copied into the closure because the parameter ends with this call, while the
    // Services are used afterwards.
    out.check = [check](const Configuration&, update_manager::AppUpdateManager&) {
      return check();
    };
    out.recovery = [this](const Configuration&) { return recovery_context(); };
    out.download = [this](const Configuration&) { return download_context(); };
    return out;
  }
  // Takes a unit through its whole life on the calling thread: registering gives it an operation
  // id, run() produces an outcome, and complete() applies that outcome and returns the last
  // snapshot.
  std::optional<update_state::UpdateSnapshot> unit(update_manager::AppUpdateManager& m,
                                                   update_manager::Action action,
                                                   const Services& s) {
    auto registered = m.register_work(action, std::nullopt);
    EXPECT_TRUE(registered);
    auto ended = update_worker::run(m, update_manager::Launch{*registered, std::nullopt}, s);
    return complete(m, *registered, std::move(ended), s);
  }

  // Declaration order matters here: the preferences open inside data_, and install_ is derived
  // from install_dir_, so both directories must be declared before their users.
  test_support::HttpsFixture host_;
  test_support::TempDir data_;
  std::shared_ptr<update_preferences::UpdatePreferences> preferences_ =
      update_preferences::UpdatePreferences::open(data_.path(), true, std::nullopt);
  test_support::TempDir install_dir_;
  fs::path install_ = install_dir_.path() / "install";
  catalog_contracts::CatalogTrust trust_;
  transaction_state::EnvironmentOrigins origins_;
  Runtime runtime_ = embedded_runtime();
  // Built once per test, so the bytes that are hashed, signed and served are identical.
  std::string updater_ =
      tb::tar_bytes({tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/"),
                     tb::file("Caldermoss.app/bin/app", std::string(90000, 'n'), 0755)},
                    tb::Compression::gzip);
  std::stop_source cancelled_;
};

// Checks the stage file by file, restores it as a restart would, then damages it and expects the
// restore to refuse.
TEST_F(StagedRelease, ADownloadLeavesAReadyStageThatSurvivesARestart) {
  const auto r = release();
  serve(r, updater_);
  const std::string id(64, '4');
  auto ready = run(r, id);
  ASSERT_TRUE(ready) << error::code(ready.error());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(stage_dir(id))) {
    names.push_back(entry.path().filename());
    // lstat does not follow links, so a symbolic link in the stage fails the regular-file check
    // even if its target is a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << names.back();
    // The mask keeps the setuid, setgid and sticky bits as well, so both 0644 and 04600 would
    // fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << names.back();
  }
  // Directory iteration has no fixed order. The full list is compared, so a leftover partial file
  // would fail as well.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"catalog.json", "runtime.manifest.json",
                                             "runtime.tar.gz", "updater.bin"}));
  const auto record = stored();
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.stage, TransactionStage::ready);
  ASSERT_TRUE(record.candidate);
  EXPECT_EQ(record.candidate->kind, RuntimeCandidateKind::staged);
  EXPECT_EQ(ready->record, record);

  // The next start finds the same package ready, without the network.
  auto restored = transaction_recovery::restore(recovery_context(), cancelled_.get_token());
  ASSERT_TRUE(restored) << error::code(restored.error());
  const auto* again = std::get_if<transaction_recovery::ReadyUpdate>(&*restored);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->record, record);
  EXPECT_EQ(again->reserved_install_bytes, ready->reserved_install_bytes);

  // A staged updater changed after staging, same length, is refused at the next start.
  std::string changed = updater_;
  // Flips the lowest bit of the middle byte; the size stays right, so only a check of the content
  // can notice.
  changed[changed.size() / 2] ^= 1;
  test_support::write_file(stage_dir(id) / "updater.bin", changed);
  // This is 0600 again, the mode the download left, so the refusal concerns the bytes and not the
  // permissions.
  fs::permissions(stage_dir(id) / "updater.bin", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(transaction_recovery::restore(recovery_context(), cancelled_.get_token()).error(),
            UpdateError::artifact_invalid);
}

// The two cases fail at different checks. In the first the signature is right but the served bytes
// miss the catalog's digest; in the second the bytes match the digest and only the signing key is
// wrong.
TEST_F(StagedRelease, AnUpdaterThatIsNotTheReleasesFailsTheTransaction) {
  std::string changed = updater_;
  changed[changed.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string signature;
    std::string served;
    UpdateError error;
  } cases[] = {
      {"one byte changed", uf::minisign_signature(updater_, uf::kReleaseVersion), changed,
       UpdateError::artifact_invalid},
      {"signed by another key",
       uf::minisign_signature(updater_, uf::kReleaseVersion, uf::stranger_key()), updater_,
       UpdateError::signature_invalid},
  };
  // One character drives both the operation id and the catalog generation: '5' adds 0 and '6' adds
  // 1. It is advanced only after release() has used it.
  char id = '5';
  for (const auto& c : cases) {
    // Each attempt is a newer catalog, so the floor the previous one raised lets it in.
    const auto r = release(c.signature, uf::kGeneration + static_cast<std::uint64_t>(id - '5'));
    serve(r, c.served);
    const std::string this_id(64, id++);
    EXPECT_EQ(run(r, this_id), std::unexpected(c.error)) << c.name;
    // A failed attempt is kept in the store under its own id, with the error's code as the reason.
    const auto record = stored();
    EXPECT_EQ(record.id, this_id) << c.name;
    EXPECT_EQ(record.stage, TransactionStage::failed) << c.name;
    EXPECT_EQ(record.failure_code, error::code(c.error)) << c.name;
    EXPECT_FALSE(fs::exists(stage_dir(this_id) / "updater.bin.part")) << c.name;
  }
}

TEST_F(StagedRelease, CancellingADownloadRemovesItsStage) {
  const auto r = release();
  serve(r, updater_);
  const std::string id(64, '7');
  // Cancelled once the first bytes are in.
  const auto cancelled =
      run(r, id, [&](update_state::UpdatePhase, std::uint64_t done, std::uint64_t) {
        if (done > 0)
          cancelled_.request_stop();
      });
  EXPECT_EQ(cancelled, std::unexpected(UpdateError::cancelled));
  EXPECT_FALSE(fs::exists(stage_dir(id)));
  const auto record = stored();
  EXPECT_EQ(record.id, id);
  EXPECT_EQ(record.stage, TransactionStage::failed);
  // Spelled out instead of taken from error::code(), so a change to the stored text is noticed.
  EXPECT_EQ(record.failure_code, "UPDATE_CANCELLED");
  EXPECT_FALSE(record.candidate);

  // Discarding it again finds it settled; an operation with nothing stored is refused.
  EXPECT_TRUE(discard(cleanup_context(), id));
  EXPECT_EQ(discard(cleanup_context(), std::string(64, '8')),
            std::unexpected(UpdateError::preparation_invalid));
  // Neither call rewrote the record: discarding a settled operation is a success that changes
  // nothing.
  EXPECT_EQ(stored(), record);
}

// Both refusals come before a transaction is stored. serve() is not called, so neither result
// depends on the host having an answer.
TEST_F(StagedRelease, NothingToDownloadOrAnExpiredRelease) {
  EXPECT_EQ(
      download(download_context(), std::string(64, '9'), std::nullopt, cancelled_.get_token(), {}),
      std::unexpected(UpdateError::unavailable));
  auto late = download_context();
  // This is 2,200,000,000 seconds after kNow. Only the staging clock moves, and release() still
  // verifies because that step is given no time.
  late.staging.unix_now = []() -> std::expected<std::uint64_t, UpdateError> {
    return 4'000'000'000;
  };
  EXPECT_EQ(download(late, std::string(64, '9'), release(), cancelled_.get_token(), {}),
            std::unexpected(UpdateError::expired));
  // Looks for the file directly, since stored() needs a record to exist.
  EXPECT_FALSE(fs::exists(data_.path() / "app-updates/transaction.json"));
}

// Runs two download units on one manager, the first to its end and the second cancelled midway,
// and follows the snapshots that the manager emits.
TEST_F(StagedRelease, TheDownloadUnitReportsItsPhasesAndEndsReady) {
  std::vector<update_state::UpdateSnapshot> events;
  // When set, the unit is cancelled once the first bytes are reported.
  std::optional<std::stop_source> cancel_on_bytes;
  update_manager::ManagerOptions options;
  options.current_version = std::string(kRunning);
  options.emit = [&](const update_state::UpdateSnapshot& s) {
    events.push_back(s);
    if (cancel_on_bytes && s.progress && s.progress->bytes > 0)
      cancel_on_bytes->request_stop();
  };
  auto manager = update_manager::AppUpdateManager::create(std::move(options));
  // Puts the release straight into the manager's state, as if a check had just found it, so that a
  // download can be registered without running one.
  const auto offer = [&](const catalog::VerifiedRelease& r) {
    serve(r, updater_);
    auto state = manager->lock();
    (*state)->release = r;
    (*state)->snapshot.phase = update_state::UpdatePhase::available;
  };

  const auto r = release();
  offer(r);
  // A download names its target by the catalog digest, the same value the final snapshot gives as
  // the release's id.
  auto unit = manager->register_work(update_manager::Action::download, r.binding().catalog_sha256);
  ASSERT_TRUE(unit);
  const auto& id = unit->work.operation_id;
  const auto last = run_download_unit(*manager, *unit, download_context());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, update_state::UpdatePhase::ready);
  EXPECT_EQ(last->operation_id, id) << "the transaction is the download's operation";
  ASSERT_TRUE(last->release);
  EXPECT_EQ(last->release->id, r.binding().catalog_sha256);
  EXPECT_EQ(stored().id, id);
  EXPECT_TRUE(manager->update_idle());

  // Downloading with byte counts that only grow, then verifying, then ready; each event one
  // revision after the one before.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), *last);
  std::uint64_t bytes = 0;
  bool verifying = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    // The first event has no predecessor to compare its revision with.
    if (i > 0) {
      EXPECT_EQ(e.state_revision, events[i - 1].state_revision + 1);
    }
    if (e.progress) {
      EXPECT_EQ(e.phase, update_state::UpdatePhase::downloading);
      // Equal counts are allowed, so a repeated report passes but a smaller one does not.
      EXPECT_GE(e.progress->bytes, bytes);
      bytes = e.progress->bytes;
    }
    verifying = verifying || e.phase == update_state::UpdatePhase::verifying;
  }
  EXPECT_TRUE(verifying);
  EXPECT_GT(bytes, 0u);
  {
    // The inner block ends the hold on the state before offer() locks it again.
    auto state = manager->lock();
    ASSERT_TRUE((*state)->ready);
    EXPECT_EQ((*state)->ready->record.id, id);
  }

  // The next download is cancelled once its first bytes are in: it ends cancelled, unstaged.
  const auto newer =
      release(uf::minisign_signature(updater_, uf::kReleaseVersion), uf::kGeneration + 1);
  offer(newer);
  auto second =
      manager->register_work(update_manager::Action::download, newer.binding().catalog_sha256);
  ASSERT_TRUE(second);
  // Copies of a stop source share one stop state, so a request made from the emit callback reaches
  // the running unit. It stays empty during the first download, which is therefore left alone.
  cancel_on_bytes = second->work.cancel;
  const auto cancelled = run_download_unit(*manager, *second, download_context());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->phase, update_state::UpdatePhase::failed);
  EXPECT_EQ(cancelled->failure_code, UpdateError::cancelled);
  EXPECT_FALSE(fs::exists(stage_dir(second->work.operation_id)));
  // The store now answers with the second operation; the ready record of the first is no longer
  // the current one.
  EXPECT_EQ(stored().id, second->work.operation_id);
  EXPECT_EQ(stored().failure_code, "UPDATE_CANCELLED");
}

// A failed check must not hide a package that is already staged: the snapshot stays ready without
// a failure code, and the failure goes to the preferences.
TEST_F(StagedRelease, AnOfflineStartStillOffersItsStagedPackage) {
  const auto r = release();
  serve(r, updater_);
  const std::string id(64, 'a');
  ASSERT_TRUE(run(r, id));

  // This manager did not run the download, so the ready state can only come from the disk.
  auto m = manager();
  const auto last = unit(*m, update_manager::Action::startup, services([] {
    return std::expected<Found, UpdateError>(std::unexpected(UpdateError::transfer_failed));
  }));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->phase, update_state::UpdatePhase::ready);
  EXPECT_EQ(last->operation_id, id);
  EXPECT_EQ(last->failure_code, std::nullopt);
  const auto policy = preferences_->view().value();
  EXPECT_EQ(policy.actual_check_result, update_preference_store::CheckResult::failed);
  EXPECT_EQ(policy.failure_code, UpdateError::transfer_failed);
}

// Uses one offer twice, first with an intact stage and then with a damaged one, each time through
// a new manager.
TEST_F(StagedRelease, ACheckFindsItsStagedPackageAgainOrRetiresADamagedOne) {
  const auto r = release();
  serve(r, updater_);
  const std::string id(64, 'b');
  ASSERT_TRUE(run(r, id));
  const auto offered = offering(r);
  const auto check = services([&] { return std::expected<Found, UpdateError>(offered); });

  // The temporary manager lives until the end of this full expression, which covers the whole
  // unit.
  auto found_again = unit(*manager(), update_manager::Action::manual_check, check);
  ASSERT_TRUE(found_again);
  EXPECT_EQ(found_again->phase, update_state::UpdatePhase::ready);
  EXPECT_EQ(found_again->operation_id, id);
  EXPECT_EQ(stored().stage, TransactionStage::ready);

  // The stage's catalog changed on disk: the package is retired and the release offered anew.
  std::string catalog = test_support::read_file(stage_dir(id) / "catalog.json");
  catalog[catalog.size() / 2] ^= 1;
  test_support::write_file(stage_dir(id) / "catalog.json", catalog);
  fs::permissions(stage_dir(id) / "catalog.json", fs::perms::owner_read | fs::perms::owner_write);
  auto retired = unit(*manager(), update_manager::Action::manual_check, check);
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->phase, update_state::UpdatePhase::available);
  EXPECT_EQ(retired->operation_id, std::nullopt);
  const auto record = stored();
  EXPECT_EQ(record.stage, TransactionStage::failed);
  ASSERT_TRUE(record.failure_code);
  // Checks the kind of failure and not one exact code, as several codes may count as damage.
  EXPECT_TRUE(transaction_cleanup::integrity_failure(*record.failure_code)) << *record.failure_code;
}

}  // namespace
}  // namespace caldermoss::updates::update_worker
