// Recovery of job directories in every state a job can leave, with the fake daemon for the jobs
// that owned Docker resources.

#include "previews/docker/recovery/docker_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fake_docker/fake_docker.hpp"
#include "file_access/private_records.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_recovery {
namespace {

namespace fs = std::filesystem;
namespace registry = docker_registry;
namespace private_records = file_access::private_records;
using docker_contract::DockerGrant;
using docker_ownership::DockerOwner;
using docker_ownership::DockerSettlement;
using fake_docker::FakeDocker;
using fake_docker::owner_labels;
using test_support::TempDir;
using Kind = SourceFault::Kind;

const std::string kJob = "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";
const std::string kProject = "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";
const std::string kPreview = "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5";
const std::string kOwner = "6f1c2b1e3a4d4c5e8f60718293a4b5c6";

DockerEvent::Finished finished(std::string result, std::optional<std::string> reason,
                               bool confirmed = true) {
  return {"11111111-1111-4111-8111-111111111111",
          std::move(result),
          std::nullopt,
          confirmed,
          false,
          std::move(reason)};
}

// The names and bytes of every file below `dir`, to see that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = test_support::read_file(entry.path());
    else
      files[fs::relative(entry.path(), dir).string()] = "<dir>";
  }
  return files;
}

struct Job {
  TempDir temp;
  fs::path data = fs::canonical(temp.path());
  fs::path root = registry::root_of(data);
  fs::path job = *registry::request(root, {kJob, kProject, kPreview});
  fs::path checkout = [this] {
    auto path = data / "project-previews" / ("preview-" + kJob);
    fs::create_directories(path);
    fs::permissions(data / "project-previews", fs::perms::owner_all);
    fs::permissions(path, fs::perms::owner_all);
    test_support::write_file(path / "index.js", "x");
    return path;
  }();

  DockerGrant grant() const {
    struct stat st {};
    ::stat(checkout.c_str(), &st);
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(R"({
      "jobRef": "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6",
      "projectId": "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b",
      "previewId": "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5",
      "attemptRef": null,
      "nativeGeneration": "11111111-2222-4333-8444-555555555555",
      "sidecarGeneration": "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee",
      "configurationDigest": "a5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655",
      "workspace": {"path": "/", "identity": {"deviceId": "1", "fileId": "2"},
                    "revision": "0123456789abcdef0123456789abcdef01234567"},
      "configuration": {"services": [{"name": "web", "image": "node:20", "build": null,
          "command": [], "environment": {}, "dependsOn": [], "healthCommand": [],
          "temporaryDirectories": []}], "endpoint": {"service": "web", "port": 3000}},
      "port": 41000, "approvedKeys": [], "metadataRevision": null, "timeoutMs": null})");
    value["workspace"]["path"] = checkout.string();
    value["workspace"]["identity"]["deviceId"] = std::to_string(st.st_dev);
    value["workspace"]["identity"]["fileId"] = std::to_string(st.st_ino);
    return DockerGrant::read(value.dump()).value();
  }
  void claim() const { ASSERT_TRUE(registry::prepare(job, grant())); }
  std::string digest() const {
    return docker_types::configuration_digest(grant().configuration).value();
  }
  void write(std::string_view name, const std::string& text) const {
    ASSERT_TRUE(private_records::write_record_bytes(job, name, text));
  }
  void save(std::string_view name, DockerEvent event) const {
    ASSERT_TRUE(private_records::write_record_new(job, name, event));
  }
  std::optional<DockerEvent> recovery_result() const {
    auto read = private_records::read_record<DockerEvent>(job, registry::kRecoveryResultFile);
    return read ? std::optional(*read) : std::nullopt;
  }
  std::expected<DockerEvent, SourceFault> recover() const {
    return docker_recovery::recover(job, kProject);
  }
};

// A job that ran on the fake daemon and was interrupted while it owned resources.
struct OwningJob : Job {
  FakeDocker docker{temp / "docker", "daemon-1"};
  docker_platform::DockerDaemon daemon = [this] {
    docker.export_environment();
    source_git_process::GitProcess slot;
    auto control = *docker_platform::InspectionControl::create(std::stop_token{}, {});
    return *docker_platform::DockerDaemon::selected(slot, control);
  }();
  DockerOwner owner{kOwner,
                    "",
                    daemon.daemon_id,
                    daemon.host,
                    daemon.executable.string(),
                    (job / "payload" / "compose.json").string()};

  void own() {
    claim();
    owner.configuration_digest = digest();
    ASSERT_TRUE(private_records::write_record_new(job, docker_ownership::kOwnerRecord, owner));
    docker.add_container("cm-x-web-1", owner_labels(kOwner, digest()));
    docker.add_network("cm-x_default", owner_labels(kOwner, digest()));
  }
};

bool result_is(const std::expected<DockerEvent, SourceFault>& event, const std::string& result,
               const std::optional<std::string>& reason) {
  if (!event || event->finished() == nullptr)
    return false;
  const auto& f = *event->finished();
  return f.result == result && f.reason == reason && f.cleanupConfirmed && !f.trackedUnchanged &&
         !f.exitCode && f.receiptRef.size() == 36;
}

TEST(DockerRecovery, JobsThatOwnedNothingGetAFinalEventFromWhatTheyLeft) {
  struct Case {
    const char* name;
    std::function<void(Job&)> arrange;
    std::string result;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"never launched", [](Job&) {}, "failed", "runtime_failed"},
      {"cancelled", [](Job& j) { ASSERT_TRUE(registry::cancel(j.job)); }, "stopped", std::nullopt},
      {"no daemon", [](Job& j) { ASSERT_TRUE(registry::record_prelaunch_failure(j.job)); },
       "failed", "docker_unavailable"},
      {"owner child ended without a confirmed cleanup",
       [](Job& j) {
         j.claim();
         j.save(registry::kResultFile, {finished("failed", "runtime_failed", false)});
       },
       "failed", "runtime_failed"},
  };
  for (const auto& c : cases) {
    Job j;
    c.arrange(j);
    const bool had_cancel = fs::exists(j.job / registry::kCancelledFile);
    const auto cancel_text =
        had_cancel ? test_support::read_file(j.job / registry::kCancelledFile) : "";
    auto event = j.recover();
    EXPECT_TRUE(result_is(event, c.result, c.reason)) << c.name;
    EXPECT_EQ(j.recovery_result(), event ? std::optional(*event) : std::nullopt) << c.name;
    ASSERT_TRUE(fs::exists(j.job / registry::kCancelledFile)) << c.name;
    if (had_cancel) {
      EXPECT_EQ(test_support::read_file(j.job / registry::kCancelledFile), cancel_text);
    }
    EXPECT_TRUE(docker_ownership::lock(j.job)) << c.name;

    // Again: the same event, and nothing written.
    const auto before = snapshot(j.job);
    EXPECT_EQ(j.recover(), event) << c.name;
    EXPECT_EQ(snapshot(j.job), before) << c.name;
  }
}

TEST(DockerRecovery, ADirectoryOfAnotherJobOrProjectIsRefusedBeforeAnythingIsWritten) {
  {
    Job j;
    EXPECT_EQ(docker_recovery::recover(j.job, "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2c"),
              std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
    EXPECT_FALSE(fs::exists(j.job / registry::kCancelledFile));
  }
  {
    Job j;
    const auto renamed = j.root / "7f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";
    fs::rename(j.job, renamed);
    EXPECT_EQ(docker_recovery::recover(renamed, kProject),
              std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
    EXPECT_FALSE(fs::exists(renamed / registry::kCancelledFile));
  }
  {
    Job j;
    j.write(registry::kPrelaunchFailureFile, R"("daemon_gone")");
    EXPECT_EQ(j.recover(), std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
    EXPECT_FALSE(j.recovery_result());
  }
}

TEST(DockerRecovery, ALiveOwnerChildKeepsRecoveryOutButTheJobIsCancelled) {
  Job j;
  auto held = docker_ownership::lock(j.job);
  ASSERT_TRUE(held);
  EXPECT_EQ(j.recover(), std::unexpected(SourceFault(Kind::ShutdownUnconfirmed)));
  EXPECT_TRUE(fs::exists(j.job / registry::kCancelledFile));
  EXPECT_FALSE(j.recovery_result());
  ASSERT_TRUE(held->release());
  // Cancelled by the first attempt, so stopped now.
  EXPECT_TRUE(result_is(j.recover(), "stopped", std::nullopt));
}

// The cleanup homes left in the job directory.
std::vector<std::string> cleanup_homes(const Job& j) {
  std::vector<std::string> homes;
  for (const auto& entry : fs::directory_iterator(j.job)) {
    if (entry.path().filename().string().starts_with("cleanup-"))
      homes.push_back(entry.path().filename().string());
  }
  return homes;
}

TEST(DockerRecovery, AnInterruptedRunHasItsResourcesRemovedAndSettled) {
  OwningJob j;
  j.own();
  auto other = j.docker.add_container("not-ours", owner_labels("ffff", j.digest()));

  auto event = j.recover();
  EXPECT_TRUE(result_is(event, "failed", "runtime_failed"));
  ASSERT_EQ(j.docker.containers().size(), 1u);
  EXPECT_EQ(j.docker.containers()[0]["Id"], other);
  EXPECT_TRUE(j.docker.networks().empty());
  auto settlement =
      private_records::read_record<DockerSettlement>(j.job, docker_ownership::kSettlementRecord);
  ASSERT_TRUE(settlement);
  EXPECT_TRUE(settlement->confirmed);
  EXPECT_EQ(settlement->removed_containers.size(), 1u);
  EXPECT_EQ(settlement->removed_networks.size(), 1u);

  // The cleanup's commands ran with a home of their own inside the job directory, which goes
  // once they have ended.
  const auto calls = j.docker.calls({"container"});
  ASSERT_FALSE(calls.empty());
  const fs::path home = calls[0].cwd;
  EXPECT_EQ(home.parent_path(), j.job);
  EXPECT_TRUE(home.filename().string().starts_with("cleanup-"));
  // Each carries the job's mark, by which whatever it leaves running is found and ended.
  for (const auto& call : calls) {
    EXPECT_EQ(call.cwd, home);
    EXPECT_EQ(call.env.size(), 4u);
    EXPECT_TRUE(call.has_env("CALDERMOSS_JOB_MARK"));
  }
  EXPECT_EQ(cleanup_homes(j), std::vector<std::string>{});
  EXPECT_EQ(j.recover(), event);
  EXPECT_EQ(maintenance_settled(j.root), true);
}

TEST(DockerRecovery, AJobWhoseOwnerChildSettledKeepsItsOwnFinalEvent) {
  OwningJob j;
  j.own();
  {
    // What the owner child does at its end: settle, then record its result.
    fs::create_directory(j.job / "payload" / "home");
    auto home = *docker_platform::SourceDirectory::open_matching(j.job / "payload" / "home",
                                                                 file_access::identities_equal);
    auto cli = *docker_platform::DockerCli::capture(home, j.daemon);
    source_git_process::GitProcess slot;
    auto control = *docker_platform::InspectionControl::create(std::stop_token{}, {});
    ASSERT_TRUE(j.owner.cleanup(j.job, cli, slot, control));
  }
  const DockerEvent saved{finished("stopped", std::nullopt)};
  j.save(registry::kResultFile, saved);
  const auto calls = j.docker.calls().size();

  EXPECT_EQ(j.recover(), saved);
  EXPECT_FALSE(j.recovery_result());
  EXPECT_TRUE(fs::exists(j.job / registry::kCancelledFile));
  EXPECT_EQ(j.docker.calls().size(), calls);
}

TEST(DockerRecovery, ACleanupThatCannotBeTrustedFailsAndLeavesTheJobForLater) {
  struct Case {
    const char* name;
    std::function<void(OwningJob&)> arrange;
    Kind expected;
    std::size_t removals;
  };
  const std::vector<Case> cases = {
      {"daemon restarted under another id", [](OwningJob& j) { j.docker.set_daemon("daemon-2"); },
       Kind::EvidenceIncomplete, 0},
      {"owner record of another configuration",
       [](OwningJob& j) {
         fs::remove(j.job / docker_ownership::kOwnerRecord);
         j.owner.configuration_digest = std::string(64, 'e');
         ASSERT_TRUE(
             private_records::write_record_new(j.job, docker_ownership::kOwnerRecord, j.owner));
       },
       Kind::EvidenceIncomplete, 0},
      {"owner record of another job",
       [](OwningJob& j) {
         fs::remove(j.job / docker_ownership::kOwnerRecord);
         j.owner.owner = "7f1c2b1e3a4d4c5e8f60718293a4b5c6";
         ASSERT_TRUE(
             private_records::write_record_new(j.job, docker_ownership::kOwnerRecord, j.owner));
       },
       Kind::EvidenceIncomplete, 0},
      {"client gone", [](OwningJob& j) { fs::remove(j.daemon.executable); },
       Kind::DependencyUnavailable, 0},
      {"confirmed result but no settlement",
       [](OwningJob& j) { j.save(registry::kResultFile, {finished("stopped", std::nullopt)}); },
       Kind::AccessDenied, 0},
      {"a container that will not go",
       [](OwningJob& j) {
         j.docker.script({{{"command", "container rm"}, {"exitCode", 1}}});
       },
       Kind::DependencyUnavailable, 1},
  };
  for (const auto& c : cases) {
    OwningJob j;
    j.own();
    c.arrange(j);
    EXPECT_EQ(j.recover(), std::unexpected(SourceFault(c.expected))) << c.name;
    std::size_t removals = 0;
    for (const auto& call : j.docker.calls()) {
      auto words = call.command();
      removals += words.size() > 1 && words[1] == "rm";
    }
    EXPECT_EQ(removals, c.removals) << c.name;
    EXPECT_EQ(j.docker.containers().size(), 1u) << c.name;
    // Left for a later recovery: cancelled, no final event, unlocked, nothing settled.
    EXPECT_TRUE(fs::exists(j.job / registry::kCancelledFile)) << c.name;
    EXPECT_FALSE(j.recovery_result()) << c.name;
    EXPECT_FALSE(fs::exists(j.job / docker_ownership::kSettlementRecord)) << c.name;
    EXPECT_TRUE(docker_ownership::lock(j.job)) << c.name;
    EXPECT_EQ(cleanup_homes(j), std::vector<std::string>{}) << c.name;
  }
}

TEST(DockerRecovery, HomesOfARecoveryStoppedMidWayGoWithTheNextOne) {
  OwningJob j;
  j.own();
  const fs::path stale = j.job / "cleanup-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  fs::create_directories(stale / "docker-config");
  test_support::write_file(stale / "docker-config" / "config.json", "{}");
  test_support::write_file(j.job / "cleanup-notes", "not a home");
  EXPECT_TRUE(result_is(j.recover(), "failed", "runtime_failed"));
  EXPECT_EQ(cleanup_homes(j), std::vector<std::string>{"cleanup-notes"});
}

TEST(DockerRecovery, AClientUpdatedSinceTheRunStillCleansUpAndALaterRecoveryFinishes) {
  OwningJob j;
  j.own();
  j.docker.set_daemon("daemon-2");
  EXPECT_EQ(j.recover(), std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
  // The daemon is back, and the client file was replaced meanwhile.
  j.docker.set_daemon("daemon-1");
  j.docker.replace_executable();
  EXPECT_TRUE(result_is(j.recover(), "stopped", std::nullopt));
  EXPECT_TRUE(j.docker.containers().empty());
}

TEST(DockerRecovery, RetiringRemovesTheCheckoutOfAClaimedJobOnly) {
  {
    Job j;
    j.claim();
    auto event = recover_and_retire(j.job, kProject);
    EXPECT_TRUE(result_is(event, "failed", "runtime_failed"));
    EXPECT_FALSE(fs::exists(j.checkout));
  }
  {
    Job j;  // never claimed: no grant, so its checkout is not the job's to remove
    EXPECT_TRUE(result_is(recover_and_retire(j.job, kProject), "failed", "runtime_failed"));
    EXPECT_TRUE(fs::exists(j.checkout));
  }
}

TEST(DockerRecovery, MaintenanceIsSettledOnlyOnceEveryPendingJobIs) {
  Job j;
  EXPECT_EQ(maintenance_settled(j.root / "missing"), true);
  j.claim();
  j.save(registry::kResultFile, {finished("failed", "runtime_failed", false)});
  EXPECT_EQ(maintenance_settled(j.root), false);
  ASSERT_TRUE(j.recover());
  // Recovered, with its checkout still there and still its own.
  EXPECT_EQ(maintenance_settled(j.root), true);
  // Another directory in its place (the old one kept, so its inode is not reused).
  fs::rename(j.checkout, j.data / "old-checkout");
  fs::create_directories(j.checkout);
  fs::permissions(j.checkout, fs::perms::owner_all);
  EXPECT_EQ(maintenance_settled(j.root), std::unexpected(SourceFault(Kind::SourceChanged)));
}

}  // namespace
}  // namespace caldermoss::previews::docker_recovery
