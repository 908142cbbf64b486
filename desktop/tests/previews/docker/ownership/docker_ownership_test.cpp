// Finding, removing and settling a job's Docker resources, against the fake daemon.

#include "previews/docker/ownership/docker_ownership.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "fake_docker/fake_docker.hpp"
#include "file_access/private_records.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::previews::docker_ownership {
namespace {

namespace fs = std::filesystem;
namespace private_records = file_access::private_records;
using docker_platform::DockerDaemon;
using fake_docker::FakeDocker;
using fake_docker::owner_labels;
using nlohmann::json;
using source_fault::InspectionLimits;
using test_support::TempDir;
using Kind = SourceFault::Kind;

const std::string kOwner = "0123456789abcdef0123456789abcdef";
// Every character is the same, so a digest of 64 'e' characters has the right length and differs
// only in value.
const std::string kDigest(64, 'd');

// A job directory with its ownership record, a daemon of its own and a prepared command line.
struct Job {
  // Members are initialised in declaration order and the later ones use the earlier: dir needs
  // temp, daemon needs docker, slot and control, cli needs dir and daemon, and record needs nearly
  // all of them. Reordering them would read members that don't exist yet.
  TempDir temp;
  fs::path dir = [this] {
    auto path = fs::canonical(temp.path()) / "job";
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }();
  FakeDocker docker{temp / "docker", "daemon-1"};
  GitProcess slot;
  InspectionControl control = *InspectionControl::create(
      std::stop_token{},
      InspectionLimits::with_times(std::chrono::seconds(60), std::chrono::seconds(2)));
  // The environment has to be exported first, because selected is given no address for the fake
  // daemon.
  DockerDaemon daemon = [this] {
    docker.export_environment();
    return *DockerDaemon::selected(slot, control);
  }();
  DockerCli cli = [this] {
    auto home = dir / "cleanup-1";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::owner_all);
    auto handle =
        *docker_platform::SourceDirectory::open_matching(home, file_access::identities_equal);
    return *DockerCli::capture(handle, daemon);
  }();
  DockerOwner record{kOwner,
                     kDigest,
                     "daemon-1",
                     docker.host(),
                     daemon.executable.string(),
                     (dir / "compose.json").string()};

  std::expected<void, SourceFault> cleanup() { return record.cleanup(dir, cli, slot, control); }
  // Any failed read becomes nullopt, not just a missing record, so an empty result means that no
  // usable settlement exists.
  std::optional<DockerSettlement> settlement() const {
    auto read = private_records::read_record<DockerSettlement>(dir, kSettlementRecord);
    return read ? std::optional(*read) : std::nullopt;
  }
  std::size_t calls(const std::vector<std::string>& words) const {
    return docker.calls(words).size();
  }
};

TEST(DockerOwnership, CleanupRemovesEveryOwnedContainerThenNetworkAndSettles) {
  Job job;
  ASSERT_TRUE(private_records::write_record_new(job.dir, kOwnerRecord, job.record));
  auto labels = owner_labels(kOwner, kDigest);
  const auto running = job.docker.add_container("cm-o-web-1", labels, true);
  // A stopped container still belongs to the job, so the search must not be limited to running
  // ones.
  const auto stopped = job.docker.add_container("cm-o-api-1", labels, false);
  const auto network = job.docker.add_network("cm-o_default", labels);
  // This one shares the digest and differs in its owner label, which shows that the digest alone
  // doesn't make a container the job's.
  const auto other = job.docker.add_container("someone-else", owner_labels("ffff", kDigest));

  ASSERT_TRUE(job.cleanup());
  ASSERT_EQ(job.docker.containers().size(), 1u);
  EXPECT_EQ(job.docker.containers()[0]["Id"], other);
  EXPECT_TRUE(job.docker.networks().empty());
  EXPECT_EQ(job.settlement(),
            (DockerSettlement{kOwner, "daemon-1", kDigest, {running, stopped}, {network}, true}));
  EXPECT_EQ(settled(job.dir), true);

  // Removed with force, containers before networks.
  std::vector<std::string> removals;
  // The recorded calls are replayed in order. The first two words name the command and the last is
  // the id, so a removal becomes, for example, "container " followed by that id.
  for (const auto& call : job.docker.calls()) {
    auto words = call.command();
    if (words.size() > 1 && words[1] == "rm")
      removals.push_back(words[0] + " " + words.back());
  }
  EXPECT_EQ(removals, (std::vector<std::string>{"container " + running, "container " + stopped,
                                                "network " + network}));
  EXPECT_EQ(job.calls({"container", "rm", "--force"}), 2u);

  // Settled: a second cleanup asks the daemon nothing.
  const auto before = job.docker.calls().size();
  EXPECT_TRUE(job.cleanup());
  EXPECT_EQ(job.docker.calls().size(), before);
}

TEST(DockerOwnership, ResourcesThatAreNotPlainlyTheJobsAreRefusedAndNothingIsRemoved) {
  struct Case {
    const char* name;
    std::function<void(Job&)> arrange;
    // The number of inspect calls shows how far cleanup got: 0 means the listing alone was enough
    // to refuse, 1 means the labels had to be read first.
    std::size_t inspections;
  };
  const std::vector<Case> cases = {
      {"seventeen containers",
       [](Job& job) {
         // Seventeen matching containers exceed what cleanup accepts, and it refuses them before
         // inspecting even one.
         for (int i = 0; i < 17; ++i)
           job.docker.add_container("c" + std::to_string(i), owner_labels(kOwner, kDigest));
       },
       0},
      {"another project's network",
       [](Job& job) {
         // Owner and digest stay correct, so only the Compose project label can cause the refusal.
         auto labels = owner_labels(kOwner, kDigest);
         labels["com.docker.compose.project"] = "cm-other";
         job.docker.add_network("n", labels);
       },
       1},
      {"another configuration",
       [](Job& job) { job.docker.add_container("c", owner_labels(kOwner, std::string(64, 'e'))); },
       1},
      {"a short id",
       [](Job& job) {
         job.docker.add_container("c", owner_labels(kOwner, kDigest));
         // The scripted reply replaces the real listing with a 12-character id. The container
         // itself still exists, so the later count can show that it was left alone.
         job.docker.script({{{"command", "container ls"}, {"stdout", "0123456789ab\n"}}});
       },
       0},
      {"labels that are not text",
       [](Job& job) {
         job.docker.add_container("c", owner_labels(kOwner, kDigest));
         // The reply is valid JSON, but the label's value is a number.
         job.docker.script({{{"command", "container inspect"}, {"stdout", "{\"a\":1}\n"}}});
       },
       1},
  };
  for (const auto& c : cases) {
    Job job;
    c.arrange(job);
    // Counts are taken after arranging and before cleanup, so the same comparison serves the cases
    // with 17, 1 or 0 containers.
    const auto containers = job.docker.containers().size();
    const auto networks = job.docker.networks().size();
    EXPECT_EQ(job.cleanup(), std::unexpected(SourceFault(Kind::EvidenceIncomplete))) << c.name;
    EXPECT_EQ(job.calls({"container", "inspect"}) + job.calls({"network", "inspect"}),
              c.inspections)
        << c.name;
    EXPECT_EQ(job.calls({"container", "rm"}) + job.calls({"network", "rm"}), 0u) << c.name;
    EXPECT_EQ(job.docker.containers().size(), containers) << c.name;
    EXPECT_EQ(job.docker.networks().size(), networks) << c.name;
    EXPECT_FALSE(job.settlement()) << c.name;
  }
}

TEST(DockerOwnership, APartFailedCleanupWritesNothingAndTheNextOneFinishes) {
  Job job;
  auto labels = owner_labels(kOwner, kDigest);
  job.docker.add_container("c", labels);
  const auto network = job.docker.add_network("n", labels);
  // Only the first network removal fails. With times set to 1, the second cleanup reaches the fake
  // daemon's normal behaviour.
  job.docker.script({{{"command", "network rm"}, {"times", 1}, {"exitCode", 1}}});

  EXPECT_EQ(job.cleanup(), std::unexpected(SourceFault(Kind::DependencyUnavailable)));
  // Containers go first, so this one is already gone when the network removal fails. That progress
  // is kept, but no settlement is written for it.
  EXPECT_TRUE(job.docker.containers().empty());
  EXPECT_FALSE(job.settlement());

  ASSERT_TRUE(job.cleanup());
  // The settlement lists what the finishing run removed. The container went in the failed run, so
  // its list is empty here and only the network appears.
  EXPECT_EQ(job.settlement(), (DockerSettlement{kOwner, "daemon-1", kDigest, {}, {network}, true}));
}

TEST(DockerOwnership, CleanupRefusesAnotherDaemonAndChecksThatNothingCameBack) {
  {
    // The daemon restarted under another id since the run.
    Job job;
    job.docker.add_container("c", owner_labels(kOwner, kDigest));
    job.docker.set_daemon("daemon-2");
    EXPECT_EQ(job.cleanup(), std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
    EXPECT_EQ(job.docker.containers().size(), 1u);
  }
  {
    // The command line reaches the recorded host, but the record names another daemon.
    Job job;
    // The daemon still answers as daemon-1. The mismatch with the record is noticed before
    // anything is listed, hence zero listing calls below.
    job.record.daemon_id = "daemon-0";
    EXPECT_EQ(job.cleanup(), std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
    EXPECT_EQ(job.calls({"container", "ls"}), 0u);
  }
  {
    // A removal that reports success but leaves the container.
    Job job;
    job.docker.add_container("c", owner_labels(kOwner, kDigest));
    // The scripted success replaces the real removal, so the container stays. Cleanup can't rely
    // on the exit code and has to look again before it settles.
    job.docker.script({{{"command", "container rm"}, {"exitCode", 0}}});
    EXPECT_EQ(job.cleanup(), std::unexpected(SourceFault(Kind::ShutdownUnconfirmed)));
    EXPECT_FALSE(job.settlement());
  }
}

TEST(DockerOwnership, AssertEmptyFindsWhatTheOwnerAlreadyHas) {
  Job job;
  EXPECT_TRUE(job.record.assert_empty(job.cli, job.slot, job.control));
  job.docker.add_network("n", owner_labels(kOwner, kDigest));
  EXPECT_EQ(job.record.assert_empty(job.cli, job.slot, job.control),
            std::unexpected(SourceFault(Kind::ShutdownUnconfirmed)));
  job.docker.set_daemon("daemon-2");
  // The network is still there, yet the fault differs from the one above: a changed daemon
  // identity outranks what the listing would show.
  EXPECT_EQ(job.record.assert_empty(job.cli, job.slot, job.control),
            std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
}

TEST(DockerOwnership, SettledNeedsAConfirmedMatchingSettlement) {
  // Each case starts from a settlement that matches the job and changes at most one field, so a
  // differing result can be traced to that field.
  auto settlement = [](auto change) {
    DockerSettlement s{kOwner, "daemon-1", kDigest, {}, {}, true};
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<DockerSettlement> written;
    // The two results differ on purpose. A settlement that doesn't match makes settled answer
    // false and cleanup fail, while a missing one makes settled fail and cleanup succeed.
    std::expected<bool, SourceFault> expected;
    std::expected<void, SourceFault> cleanup;
  };
  const std::vector<Case> cases = {
      {"matching", settlement([](auto&) {}), true, {}},
      {"not confirmed", settlement([](auto& s) { s.confirmed = false; }), false,
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      {"another configuration", settlement([](auto& s) { s.configuration_digest = "x"; }), false,
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      {"another daemon", settlement([](auto& s) { s.daemon_id = "daemon-2"; }), false,
       std::unexpected(SourceFault(Kind::EvidenceIncomplete))},
      // The read fails, while a cleanup goes on and removes what there is.
      {"missing", std::nullopt, std::unexpected(SourceFault(Kind::AccessDenied)), {}},
  };
  for (const auto& c : cases) {
    Job job;
    // The ownership record has to exist, because without it settled answers true before looking at
    // the settlement.
    ASSERT_TRUE(private_records::write_record_new(job.dir, kOwnerRecord, job.record));
    if (c.written) {
      ASSERT_TRUE(private_records::write_record_new(job.dir, kSettlementRecord, *c.written));
    }
    EXPECT_EQ(settled(job.dir), c.expected) << c.name;
    EXPECT_EQ(job.cleanup(), c.cleanup) << c.name;
  }

  // Without an ownership record nothing else is read.
  TempDir temp;
  auto dir = fs::canonical(temp.path());
  // Content that can't be parsed proves the point: had the settlement been read, the result below
  // would not be true. The same file is then passed as if it were a job directory.
  test_support::write_file(dir / "docker-settlement.json", "not json");
  EXPECT_EQ(settled(dir), true);
  // An existence test that fails is no absence.
  EXPECT_EQ(settled(dir / "docker-settlement.json"),
            std::unexpected(SourceFault(Kind::EvidenceIncomplete)));
}

TEST(DockerOwnership, RecordsAreWrittenInOrderAndReadStrictly) {
  // One-letter values are enough, since writing and reading don't check the form of an id or
  // digest.
  const DockerOwner owner{"o", "d", "i", "unix:///s", "/usr/bin/docker", "/j/compose.json"};
  // The text is compared exactly, so key order and spacing are part of the record's format.
  EXPECT_EQ(owner.write(),
            R"({"owner":"o","configurationDigest":"d","daemonId":"i","host":"unix:///s",)"
            R"("executable":"/usr/bin/docker","composeFile":"/j/compose.json"})");
  EXPECT_EQ(DockerOwner::read(*owner.write()), owner);
  const DockerSettlement settlement{"o", "i", "d", {"c"}, {}, true};
  EXPECT_EQ(settlement.write(),
            R"({"owner":"o","daemonId":"i","configurationDigest":"d","removedContainers":["c"],)"
            R"("removedNetworks":[],"confirmed":true})");
  EXPECT_EQ(DockerSettlement::read(*settlement.write()), settlement);

  // The three texts lack composeFile, carry the unknown key x, and repeat owner. The last needs a
  // deliberate check, because JSON parsers commonly keep one of the duplicates without complaint.
  for (
      const std::string& bad : std::vector<std::string>{
          R"({"owner":"o","configurationDigest":"d","daemonId":"i","host":"h","executable":"e"})",
          R"({"owner":"o","configurationDigest":"d","daemonId":"i","host":"h","executable":"e","composeFile":"f","x":1})",
          R"({"owner":"o","owner":"o","configurationDigest":"d","daemonId":"i","host":"h","executable":"e","composeFile":"f"})"}) {
    EXPECT_FALSE(DockerOwner::read(bad)) << bad;
  }
  json many = json::parse(*settlement.write());
  many["removedNetworks"] = std::vector<std::string>(17, "n");
  EXPECT_FALSE(DockerSettlement::read(many.dump()));
  // The list is made valid again so that the next refusal can only come from confirmed being text
  // instead of a boolean.
  many["removedNetworks"] = json::array();
  many["confirmed"] = "true";
  EXPECT_FALSE(DockerSettlement::read(many.dump()));
}

}  // namespace
}  // namespace caldermoss::previews::docker_ownership
