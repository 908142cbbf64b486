/*
 * Exercises how an import's open source operation is brought to an end when its outcome is in
 * doubt. A test scripts the agent service's replies, optionally leaves a journal in the private
 * directory, runs reconcile_source, and reads the requests back from the service's log. The
 * workflow is fetched first; then either a settlement is sent or a stored completion goes to the
 * completion port. The reconciliation note and the journal are cleared only once the operation is
 * closed. The agent must be connected before the client is made, because the client takes the
 * supervisor's generation.
 */
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "process/process.hpp"
#include "scripted_agent_service.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace manager = caldermoss::imports::source_copy_manager;
namespace recovery = manager::source_recovery;
namespace lifecycle = caldermoss::imports::source_copy_lifecycle;
namespace journal = caldermoss::imports::source_check_journal;
namespace types = caldermoss::imports::types;
namespace source_types = caldermoss::imports::source_types;
using caldermoss::imports::source_registry::SourceSelections;
using caldermoss::sidecar::testing::ScriptedAgentService;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
constexpr const char* kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
constexpr const char* kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// Stands for an earlier boot. SetUp reads the machine's real boot id, and work owned by any other
// id cannot still be running.
constexpr const char* kOtherBoot = "1d2b1c4e-7a6f-4e3d-8c2b-1a0f9e8d7c6b";

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.start_connected());
    auto b = caldermoss::boot_identity::read();
    ASSERT_TRUE(b);
    boot_ = *b;
    // Counts the call and answers with the operation taken and closed, so a test can tell delivery
    // through the port from a settlement sent over HTTP.
    port_.submit = [this](const manager::PendingCompletion&,
                          const caldermoss::imports::source_worker_http::NativeImportHttp&)
        -> std::expected<recovery::Reply, std::string> {
      ++submitted_;
      return recovery::Reply::success(state(false, true));
    };
    // Only the exact text "completion" yields a stored completion. Other journal text, such as
    // "started" or "settled", gives none, and recovery has to settle instead.
    port_.stored =
        [](std::string_view bytes, const recovery::WorkflowState&,
           const recovery::SourceOperation& op) -> std::optional<manager::PendingCompletion> {
      if (bytes != "completion")
        return std::nullopt;
      return manager::PendingCompletion{op.operation_id, std::string(bytes)};
    };
    port_.shutdown_confirmed = [](const manager::PendingCompletion&) { return true; };
    client_.emplace(agent_.supervisor(), agent_.supervisor()->generation());
    // Both pointers refer to members of this fixture, so client_ must not be cleared or made again
    // while inputs_ is in use.
    inputs_.client = &*client_;
    inputs_.completions = &port_;
    inputs_.current_boot = [this] { return std::optional<std::string>(boot_); };
  }

  // The workflow as the service shows it: an open operation owned by `owner_boot`, or the
  // operation taken and closed.
  recovery::WorkflowState state(bool open, bool taken = false,
                                std::optional<std::string> owner_boot = std::nullopt) const {
    // Revision 4 comes back as expectedRevision in the settlement body checked below. The import
    // and generation ids match those that started_journal writes.
    recovery::WorkflowState s;
    s.view.import_ref = kImport;
    s.view.revision = 4;
    s.view.label = "Project";
    s.view.status = types::Status::running;
    s.view.summary = "Checking the source.";
    s.view.ui_ref = "6a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
    s.source.import_ref = kImport;
    s.source.revision = 4;
    s.source.source_revision = 2;
    s.source.selection =
        source_types::PendingSelection{source_types::SourceMode::local,
                                       "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", 2, "Project", false};
    s.source.native_generation = kGeneration;
    // `open` and `taken` are independent: an operation may carry a completion id and still be
    // open, which the acknowledgement test relies on.
    if (open) {
      s.source_operation = recovery::SourceOperation{
          kOperation, journal::SourceOwner{kGeneration, owner_boot.value_or(boot_)}, std::nullopt};
    }
    if (taken)
      s.source_completion_id = kOperation;
    return s;
  }

  // Written with WorkflowStateForm, so the replies have the form the client reads. The text is
  // parsed again because the two JSON types differ.
  static json envelope(const recovery::WorkflowState& s) {
    caldermoss::json::Value out;
    recovery::WorkflowStateForm::write(s, out);
    return {{"ok", true}, {"result", json::parse(out.dump())}};
  }

  // Scripts both routes even where a test expects one request. A settlement sent by mistake then
  // gets an answer and shows up in sent() instead of failing for want of a route.
  void answers(const recovery::WorkflowState& get, const recovery::WorkflowState& settle) {
    json routes = json::array();
    for (const auto& [path, body] :
         {std::pair{"get", envelope(get)}, std::pair{"source-settle", envelope(settle)}}) {
      routes.push_back({{"method", "POST"},
                        {"path", std::string("/project-imports/workflow/") + path},
                        {"status", 200},
                        {"raw", body.dump()}});
    }
    agent_.routes(routes.dump());
  }

  std::filesystem::path root() {
    auto r = service_.private_root();
    EXPECT_TRUE(r);
    return *r;
  }

  // Leaves the journal an interrupted run would leave: created and marked started, with no word on
  // how it ended. It names the same import and operation as state(true), so recovery can connect
  // the two.
  std::optional<journal::CheckJournal> started_journal(const std::string& owner_boot) {
    auto dir = caldermoss::file_access::SourceDirectory::open_matching(
        root(), caldermoss::file_access::identities_equal);
    auto j = journal::CheckJournal::create(std::move(*dir), kImport, kOperation,
                                           {kGeneration, owner_boot});
    EXPECT_TRUE(j);
    EXPECT_TRUE(j->mark("started", "started"));
    return std::move(*j);
  }

  struct Sent {
    std::string path;
    std::string body;
  };
  // Gives the workflow requests in the order they were logged. Lines that do not parse, and events
  // without a path, are skipped; the non-throwing parse also copes with a half-written last line.
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    std::ifstream in(agent_.dir() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto e = json::parse(line, nullptr, false);
      if (!e.is_object() || !e.contains("path"))
        continue;
      const auto path = e["path"].get<std::string>();
      // The prefix is 26 characters long, so substr(26) leaves just "get" or "source-settle". The
      // two numbers must change together.
      if (path.starts_with("/project-imports/workflow/"))
        out.push_back({path.substr(26),
                       e["body"].is_string() ? e["body"].get<std::string>() : e["body"].dump()});
    }
    return out;
  }

  manager::EntryHandle entry() { return *service_.entry(kImport); }

  ScriptedAgentService agent_;
  caldermoss::test_support::TempDir data_;
  std::string boot_;
  // Must stay above service_, as must data_: members are initialised in the order they are
  // declared, and service_ is built from both.
  std::shared_ptr<SourceSelections> selections_ =
      std::make_shared<SourceSelections>([] { return std::optional<std::string>(kGeneration); });
  manager::NativeCopyImports service_{selections_, data_.path() / "copy"};
  std::optional<caldermoss::imports::source_worker_http::NativeImportHttp> client_;
  recovery::CompletionPort port_;
  recovery::ReconcileInputs inputs_;
  std::atomic<int> submitted_{0};
};

TEST_F(RecoveryTest, BusyImportOrNoOpenOperationLeavesNothingToDo) {
  // Holding the claim makes the import busy. Recovery must then step back before asking the
  // service anything, which the empty request list shows.
  auto busy = lifecycle::claim(service_, entry());
  ASSERT_TRUE(busy);
  EXPECT_TRUE(recovery::reconcile_source(service_, kImport, inputs_).nothing_to_do());
  EXPECT_TRUE(sent().empty());
  busy->release();

  // With no operation open, one "get" is enough to know that. The note is dropped and no
  // settlement follows.
  answers(state(false), state(false));
  service_.note_source_reconciliation(kImport);
  EXPECT_TRUE(recovery::reconcile_source(service_, kImport, inputs_).nothing_to_do());
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
  ASSERT_EQ(sent().size(), 1U);
  EXPECT_EQ(sent()[0].path, "get");
}

TEST_F(RecoveryTest, WorkOfAnEarlierRunSettlesOnceNothingLabelledRemains) {
  // The journal says started and nothing more, and the owner is this boot, so neither settles the
  // matter. The confirmation has to come from finding no labelled process.
  auto j = started_journal(boot_);
  answers(state(true), state(false, true));
  service_.note_source_reconciliation(kImport);
  auto outcome = recovery::reconcile_source(service_, kImport, inputs_);
  ASSERT_TRUE(outcome.reply) << outcome.error.value_or("");

  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].path, "source-settle");
  // Compares the body as text, so the names, the order of the members and the absence of further
  // ones are all fixed.
  EXPECT_EQ(requests[1].body, std::string("{\"currentBoot\":\"") + boot_ +
                                  "\",\"expectedRevision\":4,\"importRef\":\"" + kImport +
                                  "\",\"operationId\":\"" + kOperation +
                                  "\",\"owner\":{\"generation\":\"" + kGeneration +
                                  "\",\"boot\":\"" + boot_ + "\"},\"shutdownConfirmed\":true}");
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
  // The journal goes once the service shows the operation closed; a later run finds nothing left
  // to recover.
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

TEST_F(RecoveryTest, LabelledWorkStillRunningKeepsTheOperationUnsettled) {
  auto j = started_journal(boot_);
  caldermoss::process::LaunchOptions options;
  options.executable = std::filesystem::path("/bin/bash");
  // `exec -a` is a bash feature that replaces the process name. The sleep thus runs under a label
  // holding a path inside this service's private directory, which is what the search looks for.
  options.argv = {
      "bash", "-c",
      "exec -a 'caldermoss-import-read:" + (root() / "inspection").string() + "' sleep 30"};
  options.environment = {"PATH=/usr/bin:/bin"};
  auto child = caldermoss::process::Child::spawn(std::move(options));
  ASSERT_TRUE(child);
  // The label appears only after bash has run its exec, so the test waits for it. A failed search
  // does not compare equal to false, so an error is not taken for a sighting.
  ASSERT_TRUE(caldermoss::test_support::eventually(
      [&] { return recovery::labelled_work_gone(root()) == false; }));

  answers(state(true), state(true));
  service_.note_source_reconciliation(kImport);
  auto outcome = recovery::reconcile_source(service_, kImport, inputs_);
  ASSERT_TRUE(outcome.reply);
  // The settlement is still sent, but says that shutdown is not confirmed. Since the reply leaves
  // the operation open, the note and the journal stay for another attempt.
  EXPECT_EQ(json::parse(sent().back().body)["shutdownConfirmed"], false);
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
  EXPECT_FALSE(std::filesystem::is_empty(root()));
}

TEST_F(RecoveryTest, EvidenceDecidesTheSettlement) {
  struct Case {
    const char* what;
    std::optional<std::string> owner_boot;  // none: this boot
    bool journal;
    bool settled_mark;
    bool confirmed;
  };
  // An earlier boot is enough without a journal, because no process outlives a restart. A
  // "settled" mark is enough within this boot. With neither, shutdown stays unconfirmed.
  const Case cases[] = {
      {"another boot owned it", std::string(kOtherBoot), false, false, true},
      {"shutdown recorded", std::nullopt, true, true, true},
      {"no journal, this boot, nothing observed", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    // Log and private directory are cleared, so sent() and the journal lookup see this case alone.
    std::filesystem::remove(agent_.dir() / "log.jsonl");
    std::filesystem::remove_all(data_.path() / "copy");
    if (c.journal) {
      auto j = started_journal(c.owner_boot.value_or(boot_));
      if (c.settled_mark) {
        ASSERT_TRUE(j->mark("settled", "settled"));
      }
    }
    // Process evidence is looked at only for work this service's journal knows of.
    inputs_.labelled_work_gone = [](const std::filesystem::path&) {
      // Says that work remains, so a confirmed result must come from the boot id or the journal
      // mark and not from this search.
      return std::expected<bool, manager::SourceFault>(false);
    };
    answers(state(true, false, c.owner_boot), state(false, true));
    (void)recovery::reconcile_source(service_, kImport, inputs_);
    ASSERT_FALSE(sent().empty()) << c.what;
    EXPECT_EQ(json::parse(sent().back().body)["shutdownConfirmed"], c.confirmed) << c.what;
  }
}

TEST_F(RecoveryTest, ConfirmedSettlementMustBeAcknowledged) {
  // The earlier boot makes the shutdown confirmed, yet the settle reply still shows the operation
  // open, though with a completion id. That id alone does not count as an acknowledgement.
  answers(state(true, false, std::string(kOtherBoot)), state(true, true, std::string(kOtherBoot)));
  service_.note_source_reconciliation(kImport);
  auto outcome = recovery::reconcile_source(service_, kImport, inputs_);
  EXPECT_EQ(outcome.error, std::optional<std::string>(recovery::kShutdownNotAcknowledged));
  // The note survives the error, so the import is still marked for another reconciliation.
  EXPECT_TRUE(service_.source_reconciliation_needed(kImport));
}

TEST_F(RecoveryTest, StoredCompletionIsDeliveredInsteadOfASettlement) {
  auto j = started_journal(boot_);
  // The "settled" mark alone would lead to a confirmed settlement, as in the evidence test. The
  // "completion" stored with the next mark takes precedence over it.
  ASSERT_TRUE(j->mark("settled", "settled"));
  ASSERT_TRUE(j->mark("stopped", "completion"));
  answers(state(true), state(false, true));
  service_.note_source_reconciliation(kImport);
  auto outcome = recovery::reconcile_source(service_, kImport, inputs_);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ(submitted_.load(), 1);
  // The single request is the first "get". Delivery went through the port, and its reply, with the
  // operation closed, allows the note and the journal to be cleared.
  ASSERT_EQ(sent().size(), 1U);
  EXPECT_EQ(sent()[0].path, "get");
  EXPECT_FALSE(service_.source_reconciliation_needed(kImport));
  EXPECT_TRUE(std::filesystem::is_empty(root()));
}

}  // namespace
