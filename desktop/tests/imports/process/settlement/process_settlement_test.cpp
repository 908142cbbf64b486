#include "imports/process/settlement/process_settlement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "../run/launch/launch_fixture.hpp"
#include "file_access/private_records.hpp"
#include "imports/guard/entry/guard_stream_entry.hpp"
#include "process/process.hpp"
#include "process_table/process_table.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "shared/started_groups/started_groups.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/held_namespace.hpp"
#include "test_support/premise.hpp"

namespace caldermoss::imports::process_settlement {
namespace {

namespace fs = std::filesystem;
namespace records = file_access::private_records;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

bool whole(const GuardSettlement& s) {
  return s.scope == source_guard::GuardSettlementScope::owned_process_group_v1 &&
         s.shutdownConfirmed && s.cleanupConfirmed;
}

std::string environment_path() {
  return "/usr/bin:/bin";
}

process_launch::Environment plain_environment() {
  process_launch::Environment env;
  env.emplace("PATH", secret::SecretString::copy_of(environment_path()));
  return env;
}

TEST(Cleanup, SettlesFinishedAndNeverStartedChildrenThenTheOwner) {
  launch_fixture::Processes p;
  auto& processes = p.processes();
  auto ran = processes.plain("/bin/true", {}, plain_environment(), p.work(), 30000);
  ASSERT_TRUE(ran);
  // Made but never started, as when a launch fails after creating its child guard.
  ASSERT_TRUE(processes.child_owner());
  ASSERT_EQ(processes.children.size(), 2u);

  auto settled = cleanup(processes);
  ASSERT_TRUE(settled) << source_fault::json_name(settled.error().kind());
  EXPECT_TRUE(whole(*settled));
  EXPECT_EQ(settled->binding, processes.owner.binding());
  EXPECT_FALSE(fs::exists(processes.owner.path() / source_guard::kPayloadDirectory));
  // Asking again gives the same settlement.
  auto again = cleanup(processes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *settled);
}

TEST(Cleanup, AStartedChildWithoutSettlementKeepsTheRunUnsettled) {
  launch_fixture::Processes p;
  auto& processes = p.processes();
  auto child = processes.child_owner().value();
  ASSERT_TRUE(records::write_record_bytes(child.path(), guard_stream_entry::kIntentFile, "{}"));
  auto settled = cleanup(processes);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().kind(), Kind::ShutdownUnconfirmed);
  EXPECT_EQ(processes.owner.read_settlement(false).value(), std::nullopt);
}

TEST(Cleanup, ARetainedDriverRefusesEvenASettledGuard) {
  launch_fixture::Processes p;
  auto& processes = p.processes();
  auto child = processes.child_owner().value();
  processes.children.clear();
  auto stopped = processes.owner.finish_stopped();
  ASSERT_TRUE(stopped);
  // A confirmed cleanup is returned as it is, without looking at children.
  processes.children.push_back(launch_fixture::binding("9f1c2d3e-4b5a-4c6d-8e7f-00000000000f"));
  auto settled = cleanup(processes);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, *stopped);

  processes.retained.push_back(process_launch::StreamDriver::unstarted(
      std::move(child), SourceFault(Kind::ShutdownUnconfirmed)));
  auto refused = cleanup(processes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::ShutdownUnconfirmed);
}

// A preview job's claim beside the fixture's guard, as the job service leaves it.
class PreviewJob {
 public:
  static constexpr const char* kPreview = "7c1c2d3e-4b5a-4c6d-8e7f-00000000000a";

  PreviewJob() {
    binding_ = p_.processes().owner.binding();
    root_ = p_.processes().owner.path().parent_path();
    EXPECT_TRUE(source_guard::claims::prepare(root_, binding_.jobRef, binding_.nativeGeneration));
  }
  void launched(const std::string& kind = "preview_qa", const std::string& preview = kPreview) {
    ASSERT_TRUE(source_guard::claims::seal_launch(root_, binding_));
    nlohmann::ordered_json record = {{"authority", nlohmann::ordered_json::object()},
                                     {"importRef", binding_.importRef},
                                     {"jobRef", binding_.jobRef},
                                     {"nativeGeneration", binding_.nativeGeneration},
                                     {"sidecarGeneration", binding_.sidecarGeneration},
                                     {"target", {{"kind", kind}, {"previewId", preview}}}};
    ASSERT_TRUE(records::write_record_bytes(p_.processes().owner.path(), kProcessBindingFile,
                                            record.dump()));
  }
  std::expected<bool, SourceFault> settle(const std::string& generation = {}) {
    return settle_preview(root_, binding_.jobRef, kPreview,
                          generation.empty() ? binding_.nativeGeneration : generation);
  }

  launch_fixture::Processes p_;
  source_guard::GuardBinding binding_;
  fs::path root_;
};

TEST(SettlePreview, RefusesMalformedReferencesBeforeReadingAnything) {
  test_support::TempDir root;
  const std::string job = "0b1c2d3e-4b5a-4c6d-9e7f-000000000002";
  const std::string preview = PreviewJob::kPreview;
  for (const auto& [j, v] : std::vector<std::pair<std::string, std::string>>{
           {job.substr(0, 35), preview}, {job, "not-a-preview"}, {job, preview + "0"}}) {
    auto settled = settle_preview(root.path() / "missing", j, v, "g");
    ASSERT_FALSE(settled) << j << " " << v;
    EXPECT_EQ(settled.error().kind(), Kind::EvidenceIncomplete);
  }
  // Well-formed, and no claim at all: nothing can be running.
  EXPECT_EQ(settle_preview(root.path() / "missing", job, preview, "g"), true);
}

TEST(SettlePreview, AnUndecidedClaimIsSettledOnlyOnceItsGenerationHasPassed) {
  PreviewJob job;
  EXPECT_EQ(job.settle(), false);
  EXPECT_EQ(job.settle("8b1c2d3e-4b5a-4c6d-8e7f-000000000099"), true);
}

TEST(SettlePreview, ANeverLaunchedDecisionIsSettled) {
  PreviewJob job;
  auto ref = source_guard::claims::never_launched(job.root_, job.binding_);
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(job.settle(), true);
}

TEST(SettlePreview, ALaunchedGuardIsSettledThroughItsChildrenFromItsFilesAlone) {
  PreviewJob job;
  job.launched();
  ASSERT_TRUE(job.p_.processes().plain("/bin/true", {}, plain_environment(), job.p_.work(), 30000));
  ASSERT_TRUE(job.p_.processes().child_owner());
  EXPECT_EQ(job.settle(), true);
  auto settled = job.p_.processes().owner.read_settlement(false).value();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(whole(*settled));
  EXPECT_EQ(job.settle(), true);
}

TEST(SettlePreview, AStartedChildThatCannotBeCleanedLeavesTheJobUnsettled) {
  PreviewJob job;
  job.launched();
  auto child = job.p_.processes().child_owner().value();
  ASSERT_TRUE(records::write_record_bytes(child.path(), guard_stream_entry::kIntentFile, "{}"));
  EXPECT_EQ(job.settle(), false);
  EXPECT_EQ(job.p_.processes().owner.read_settlement(false).value(), std::nullopt);
}

TEST(SettlePreview, ABindingOfAnotherKindOrPreviewIsRefused) {
  for (const auto& [kind, preview] : std::vector<std::pair<std::string, std::string>>{
           {"preview", PreviewJob::kPreview},
           {"task_provider", PreviewJob::kPreview},
           {"preview_qa", "7c1c2d3e-4b5a-4c6d-8e7f-00000000000b"}}) {
    PreviewJob job;
    job.launched(kind, preview);
    auto settled = job.settle();
    ASSERT_FALSE(settled) << kind;
    EXPECT_EQ(settled.error().kind(), Kind::EvidenceIncomplete);
  }
}

// A quit looks for what an earlier run of this boot left after seeing a guard child end without a
// settlement: that child's guard is settled as stopped, and the run's own guard with it, but only
// once nothing of it can run; so is an earlier run's started child that was neither settled nor
// seen stopped, whose guard child went without a record. A run of the current generation is left
// as it is. Without the current generation no run can be told to be an earlier one: a stopped one
// is left alone and said to be unknown, whatever runs.
TEST(SettleStopped, SettlesWhatAnEarlierRunSawStoppedOnceNothingOfItRuns) {
  using R = StoppedRuns;
  const std::string later = "8b1c2d3e-4b5a-4c6d-8e7f-000000000099";
  struct Row {
    const char* name;
    bool seen_stopped;
    bool this_run;
    bool generation_known;
    R while_it_runs;
    R once_it_ended;
    bool settles;
  };
  const Row rows[] = {
      {"seen stopped by an earlier run", true, false, true, R::unconfirmed, R::confirmed, true},
      {"seen stopped by this run", true, true, true, R::confirmed, R::confirmed, false},
      // Its guard child went with the app that started it, which could not record the stop.
      {"started by an earlier run, not seen stopped", false, false, true, R::unconfirmed,
       R::confirmed, true},
      {"seen stopped, the current generation unknown", true, false, false, R::unknown_generation,
       R::unknown_generation, false},
      {"not seen stopped, the current generation unknown", false, false, false, R::confirmed,
       R::confirmed, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    launch_fixture::Processes p;
    auto& processes = p.processes();
    const fs::path root = processes.owner.path().parent_path();
    const std::string earlier = processes.owner.binding().nativeGeneration;
    std::optional<std::string> current;
    if (row.generation_known)
      current = row.this_run ? earlier : later;
    ASSERT_TRUE(processes.plain("/bin/true", {}, plain_environment(), p.work(), 30000));
    auto child = processes.child_owner().value();
    ASSERT_TRUE(records::write_record_bytes(child.path(), guard_stream_entry::kIntentFile, "{}"));
    // A group its records name, running: nothing proves it gone until it has ended.
    process::LaunchOptions options;
    options.executable = fs::path("/bin/sleep");
    options.argv = {"sleep", "60"};
    auto group = process::Child::spawn(std::move(options)).value();
    const auto leader = process_table::read(group.pid());
    ASSERT_TRUE(leader);
    const fs::path records_dir = child.path() / started_groups::kDirectory;
    ASSERT_TRUE(records::create_directory(records_dir));
    const started_groups::StartedGroup record{group.pid(), leader->start_time,
                                              boot_identity::read().value()};
    ASSERT_TRUE(records::write_record_new(
        records_dir,
        std::to_string(record.group) + "-" + std::to_string(record.start_time) + ".json", record));
    if (row.seen_stopped) {
      ASSERT_TRUE(child.record_stopped_child());
    }

    EXPECT_EQ(settle_stopped(root, current), row.while_it_runs);
    EXPECT_EQ(processes.owner.read_settlement(false).value(), std::nullopt);
    (void)group.kill();
    EXPECT_EQ(settle_stopped(root, current), row.once_it_ended);
    auto owner = processes.owner.read_settlement(false).value();
    EXPECT_EQ(owner.has_value(), row.settles);
    if (owner) {
      EXPECT_TRUE(whole(*owner));
    }
    EXPECT_EQ(fs::exists(processes.owner.path() / source_guard::kPayloadDirectory), !row.settles);
    // Nothing of an unsettled child was retired: a later settlement still finds its records.
    EXPECT_EQ(fs::exists(records_dir), !row.settles);
  }
}

// An earlier run of this boot whose app is gone, and none of whose children is seen stopped: its
// guard is settled once nothing of it can run (every child settled itself, or one never
// started), but not while a started child's job ran where this process cannot see it (another
// pid namespace or /proc): then nothing is written, and the child's records stay until a run
// that sees the job settles it. A run in the machine's first pid namespace sees into every other
// one, and a namespace whose first process is gone (the row's made-up one) runs nothing: it
// settles, whatever other namespaces run.
TEST(SettleStopped, SettlesARunNoneOfWhoseChildrenIsOpenAndNoneItCannotSee) {
  using R = StoppedRuns;
  const std::string later = "8b1c2d3e-4b5a-4c6d-8e7f-000000000099";
  enum class Child { none_left, never_started, started_elsewhere };
  struct Row {
    const char* name;
    Child left;
    R first;
  };
  const Row rows[] = {
      {"every child settled itself", Child::none_left, R::confirmed},
      {"a child never started", Child::never_started, R::confirmed},
      {"a child whose job ran in another pid namespace", Child::started_elsewhere, R::unconfirmed},
  };
  // The kernel's fixed inode of the machine's first pid namespace.
  constexpr std::uint64_t kInitialPidNamespace = 0xEFFFFFFCU;
  const bool whole_machine =
      guard_stream_entry::ProcessView::current().value().pid_namespace == kInitialPidNamespace;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    launch_fixture::Processes p;
    auto& processes = p.processes();
    const fs::path root = processes.owner.path().parent_path();
    ASSERT_TRUE(processes.plain("/bin/true", {}, plain_environment(), p.work(), 30000));
    std::optional<source_guard::GuardDirectory> child;
    auto own = guard_stream_entry::ProcessView::current().value();
    if (row.left != Child::none_left)
      child.emplace(processes.child_owner().value());
    if (row.left == Child::started_elsewhere) {
      ASSERT_TRUE(
          records::write_record_bytes(child->path(), guard_stream_entry::kIntentFile, "{}"));
      auto elsewhere = own;
      elsewhere.pid_namespace += 1;
      ASSERT_TRUE(records::write_record_new(child->path(), guard_stream_entry::kProcessViewFile,
                                            elsewhere));
    }

    const auto settled = settle_stopped(root, later);
    ASSERT_TRUE(settled.has_value());
    const R first = *settled;
    EXPECT_EQ(first,
              row.left == Child::started_elsewhere && whole_machine ? R::confirmed : row.first);
    auto owner = processes.owner.read_settlement(false).value();
    if (first == R::confirmed) {
      ASSERT_TRUE(owner);
      EXPECT_TRUE(whole(*owner));
      EXPECT_FALSE(fs::exists(processes.owner.path() / source_guard::kPayloadDirectory));
      continue;
    }
    EXPECT_EQ(owner, std::nullopt);
    EXPECT_EQ(child->read_settlement(false).value(), std::nullopt);
    EXPECT_FALSE(child->stopped_child_recorded().value());
    // Seen from where it ran, the job (here nothing) is ended and the run settled.
    ASSERT_EQ(::unlink((child->path() / guard_stream_entry::kProcessViewFile).c_str()), 0);
    ASSERT_TRUE(
        records::write_record_new(child->path(), guard_stream_entry::kProcessViewFile, own));
    EXPECT_EQ(settle_stopped(root, later), R::confirmed);
    EXPECT_TRUE(whole(processes.owner.read_settlement(false).value().value()));
  }
}

// A child whose job ran in a sandbox of its own (a pid namespace the row holds), seen from the
// machine's first namespace: left unconfirmed while the sandbox runs; once it is gone, settled,
// also while the kernel has given its number to another sandbox and another user's sandbox runs
// beside it. A record of an earlier version, without the namespace's first process, still counts
// whoever is in a namespace of that number; and one that cannot be read names no namespace at all.
TEST(SettleStopped, TellsAGoneSandboxFromOneThatGotItsNumber) {
  if (const auto lacking = test_support::lacks_machines_first_pid_namespace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  if (const auto lacking = test_support::lacks_own_pid_namespace(); !lacking.empty())
    GTEST_SKIP() << lacking;
  if (const auto lacking = test_support::lacks_another_user(4243); !lacking.empty())
    GTEST_SKIP() << lacking;
  using R = StoppedRuns;
  const std::string later = "8b1c2d3e-4b5a-4c6d-8e7f-000000000099";
  enum class Sandbox { runs, gone, gone_its_number_taken };
  enum class Record { with_its_first_process, of_an_earlier_version, cut_short, a_link };
  struct Row {
    const char* name;
    Sandbox sandbox;
    Record record;
    R expected;
  };
  const Row rows[] = {
      {"a sandbox that runs", Sandbox::runs, Record::with_its_first_process, R::unconfirmed},
      {"a gone sandbox whose number another got", Sandbox::gone_its_number_taken,
       Record::with_its_first_process, R::confirmed},
      {"an earlier version's record of a sandbox that runs", Sandbox::runs,
       Record::of_an_earlier_version, R::unconfirmed},
      {"an earlier version's record of a gone sandbox whose number another got",
       Sandbox::gone_its_number_taken, Record::of_an_earlier_version, R::unconfirmed},
      {"a record cut short", Sandbox::gone, Record::cut_short, R::confirmed},
      {"a record that is a link", Sandbox::gone, Record::a_link, R::confirmed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto others = test_support::HeldNamespace::start(4243);
    ASSERT_TRUE(others) << others.error();
    std::optional<test_support::HeldNamespace> sandbox;
    sandbox.emplace(test_support::HeldNamespace::start().value());
    struct stat space {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(sandbox->first()) + "/ns/pid").c_str(), &space), 0);
    guard_stream_entry::ProcessView view{space.st_ino, space.st_dev, 0, std::nullopt, std::nullopt};
    if (row.record == Record::with_its_first_process) {
      view.first_start = process_table::read(sandbox->first()).value().start_time;
      view.boot_id = boot_identity::read().value();
    }
    std::optional<test_support::HeldNamespace> taken;
    R expected = row.expected;
    if (row.sandbox == Sandbox::gone)
      sandbox.reset();
    if (row.sandbox == Sandbox::gone_its_number_taken) {
      const auto number = sandbox->number();
      sandbox.reset();
      auto got = test_support::HeldNamespace::take_number(number, std::chrono::seconds(60));
      ASSERT_TRUE(got) << got.error();
      if (*got)
        taken.emplace(std::move(**got));
      // Another program's namespace of another kind holds the number: no pid namespace has it,
      // so even an earlier version's record names nothing that runs.
      else if (!test_support::anyone_in_pid_namespace(number, space.st_dev))
        expected = R::confirmed;
    }

    launch_fixture::Processes p;
    auto& processes = p.processes();
    const fs::path root = processes.owner.path().parent_path();
    auto child = processes.child_owner().value();
    ASSERT_TRUE(records::write_record_bytes(child.path(), guard_stream_entry::kIntentFile, "{}"));
    const fs::path file = child.path() / guard_stream_entry::kProcessViewFile;
    if (row.record == Record::cut_short) {
      const std::string whole_text = view.write().value();
      ASSERT_TRUE(records::write_record_bytes(child.path(), guard_stream_entry::kProcessViewFile,
                                              whole_text.substr(0, whole_text.size() / 2)));
    } else if (row.record == Record::a_link) {
      ASSERT_TRUE(records::write_record_new(child.path(), "elsewhere.json", view));
      ASSERT_EQ(::symlink("elsewhere.json", file.c_str()), 0);
    } else {
      ASSERT_TRUE(
          records::write_record_new(child.path(), guard_stream_entry::kProcessViewFile, view));
    }

    EXPECT_EQ(settle_stopped(root, later), expected);
    auto owner = processes.owner.read_settlement(false).value();
    EXPECT_EQ(owner.has_value(), expected == R::confirmed);
    if (owner) {
      EXPECT_TRUE(whole(*owner));
    }
    EXPECT_EQ(fs::exists(processes.owner.path() / source_guard::kPayloadDirectory),
              expected != R::confirmed);
    EXPECT_TRUE(others->runs());
  }
}

}  // namespace
}  // namespace caldermoss::imports::process_settlement
