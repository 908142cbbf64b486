/*
 * Runs launch against real directories, and in the first test a real shell child, to check how a
 * provider is set up, given its approved values and closed down on failure. The fixture makes a
 * grant, a pinned runtime and a guard directory; context() joins them with two callbacks, one that
 * fetches the values and one that confirms the secrets are unchanged. Tests alter one of these,
 * call launch, then look at the fault, the children list and the files on disk.
 */
#include "project_imports/process_setup/process_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "project_imports/guard_stream_entry/guard_stream_entry.hpp"
#include "project_imports/source_import_runtime/source_import_runtime.hpp"
#include "project_imports/types/safe_text.hpp"
#include "run_fixture.hpp"

namespace caldermoss::project_imports::process_setup {
namespace {

namespace fs = std::filesystem;
using guard_stream_types::StreamEvent;
using EK = StreamEvent::Kind;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

// Prints how long the value it was given is, read through the provider's environment file.
const std::string kReadsKey = R"(. "$CLAUDE_ENV_FILE"; printf '{"t":"hi%s"}\n' "${#API_KEY}")";

class Setup : public ::testing::Test {
 protected:
  void SetUp() override { make_processes(); }

  // Each call its own processes root, so the same grant can be set up again.
  void make_processes() {
    // SetUp makes root 1; the table test below calls this once more per case and so uses roots 2,
    // 3 and 4.
    const fs::path root = work_.data() / ("project-imports-native-" + std::to_string(++roots_));
    fs::create_directories(root);
    grant_ = run_fixture::read_grant(work_.grant("/bin/sh", {"-c", kReadsKey}, {"API_KEY"}));
    auto material = work_.material();
    // The runtime is captured, written out and read back, and that pinned result goes to both the
    // guard directory and the processes. grant_ must be read first, since the guard is bound to
    // it.
    auto captured = source_import_runtime::NativeImportRuntime::capture_paths(
        material.root, material.git, material.gh, material.library_paths);
    auto pinned = source_guard::NativeImportRuntime::read(captured.value().write().value());
    auto owner = source_guard::GuardDirectory::create(
        root / "processes", process_grant::guard_binding(grant_), *pinned);
    ASSERT_TRUE(owner);
    processes_.emplace(std::move(*owner), *pinned, source_fault::make_cancel_flag());
    processes_->executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
  }

  // The context borrows grant_ and processes_ by pointer, so it must not outlive the fixture, and
  // a grant replaced before launch is the one launch sees.
  ProcessSetupContext context() {
    ProcessSetupContext c;
    c.material = work_.material();
    c.grant = &grant_;
    c.data_directory = work_.data();
    c.processes = &*processes_;
    c.values =
        [](const ProcessGrant&) -> std::expected<guard_stream_types::Environment, SourceFault> {
      guard_stream_types::Environment values;
      values.emplace("API_KEY", secret::SecretString::copy_of("s3cr3t"));
      return values;
    };
    c.snapshot = [](const ProcessGrant&) -> std::expected<void, SourceFault> { return {}; };
    return c;
  }

  // Finds the guard directory of child i by its marker. at() throws if no such child was recorded,
  // so the tests check the size of the list first.
  fs::path child_path(std::size_t i) {
    return processes_->owner.payload().value() / process_launch::kChildGuards /
           processes_->children.at(i).processGrant.markerRef;
  }

  test_support::TempDir scratch_;
  run_fixture::Workspaces work_{scratch_.path() / "data"};
  ProcessGrant grant_;
  std::optional<VerificationProcesses> processes_;
  int roots_ = 0;
};

TEST_F(Setup, ATaskProviderGetsItsApprovedValueThroughItsChannelOnly) {
  auto launched = launch(context());
  ASSERT_TRUE(launched) << source_fault::json_name(launched.error().kind());
  auto& driver = launched->driver;
  ASSERT_TRUE(driver.end(false));
  std::string out;
  std::optional<StreamEvent> last;
  // Output may come in several pieces, so they are joined until an exit or a fault arrives. A
  // receive that fails or brings nothing within 50 ms is tried again.
  ASSERT_TRUE(test_support::eventually([&] {
    auto item = driver.events().receive(
        async_runtime::Deadline::after(async_runtime::steady_clock(), 50ms));
    if (item && *item && ((*item)->kind == EK::stdout_data))
      out += (*item)->data;
    if (item && *item && ((*item)->kind == EK::exit || (*item)->kind == EK::fault))
      last = **item;
    return last.has_value();
  }));
  EXPECT_EQ(last->kind, EK::exit);
  // The shell prints the length of the key, and s3cr3t has 6 characters, hence hi6: the value
  // arrived whole without being printed.
  EXPECT_EQ(out, "{\"t\":\"hi6\"}\n");
  ASSERT_TRUE(driver.finish(10s));

  EXPECT_FALSE(launched->tracked_before);
  EXPECT_TRUE(types::uuid(launched->execution_receipt_ref));
  ASSERT_EQ(processes_->children.size(), 1u);
  EXPECT_EQ(launched->child, processes_->children[0]);
  EXPECT_FALSE(fs::exists(child_path(0) / kAdmissionFile));
  const fs::path payload = processes_->owner.payload().value();
  EXPECT_TRUE(fs::is_directory(payload / "home"));
  EXPECT_TRUE(fs::is_regular_file(payload / "tmp" / "openssl.cnf"));
  EXPECT_EQ(fs::file_size(payload / "tmp" / "openssl.cnf"), 0u);
  // The value went to the child in memory only.
  EXPECT_EQ(test_support::read_file(child_path(0) / guard_stream_entry::kIntentFile).find("s3cr3t"),
            std::string::npos);
}

TEST_F(Setup, APayloadThatAlreadyHasAHomeStartsNothing) {
  // A successful launch leaves a home in the payload, as the test above shows; one that is already
  // there has to stop it before a child is recorded.
  fs::create_directory(processes_->owner.payload().value() / "home");
  auto launched = launch(context());
  ASSERT_FALSE(launched);
  EXPECT_TRUE(processes_->children.empty());
}

TEST_F(Setup, LateFailuresCloseTheChildGuardWithoutStartingIt) {
  struct Case {
    const char* what;
    std::function<void(ProcessSetupContext&, VerificationProcesses&)> change;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"the values cannot be fetched",
       [](ProcessSetupContext& c, VerificationProcesses&) {
         c.values = [](const ProcessGrant&)
             -> std::expected<guard_stream_types::Environment, SourceFault> {
           return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
         };
       },
       Kind::EvidenceIncomplete},
      {"the secrets changed after the fetch",
       [](ProcessSetupContext& c, VerificationProcesses&) {
         c.snapshot = [](const ProcessGrant&) -> std::expected<void, SourceFault> {
           return std::unexpected(SourceFault(Kind::SourceChanged));
         };
       },
       Kind::SourceChanged},
      {"the job was revoked while the values were fetched",
       [](ProcessSetupContext& c, VerificationProcesses& p) {
         auto fetch = c.values;
         // The earlier fetch is copied because c.values is being replaced. It still returns good
         // values after the flag is set, so Cancelled can come only from a check of the flag, not
         // from a failed fetch.
         c.values = [fetch, flag = p.cancelled](const ProcessGrant& g) {
           flag->store(true);
           return fetch(g);
         };
       },
       Kind::Cancelled},
  };
  for (const auto& c : cases) {
    // Fresh processes give each case an empty children list, which the size check below relies on,
    // and an unset cancel flag.
    make_processes();
    auto ctx = context();
    c.change(ctx, *processes_);
    auto launched = launch(std::move(ctx));
    ASSERT_FALSE(launched) << c.what;
    EXPECT_EQ(launched.error().kind(), c.expected) << c.what;
    ASSERT_EQ(processes_->children.size(), 1u) << c.what;
    // The child is recorded but its intent file is absent. Its guard, loaded again from disk, must
    // already hold a settlement and not be left open.
    EXPECT_FALSE(fs::exists(child_path(0) / guard_stream_entry::kIntentFile)) << c.what;
    auto child = source_guard::GuardDirectory::load(child_path(0), processes_->children[0]);
    ASSERT_TRUE(child) << c.what;
    auto settled = child->read_settlement(false);
    ASSERT_TRUE(settled && *settled) << c.what;
  }
}

TEST_F(Setup, APreviewCheckoutWithAnApprovedKeyIsRefusedBeforeAnyClone) {
  const fs::path checkout = work_.data() / "project-previews" / "preview-one";
  fs::create_directories(checkout);
  auto g = work_.grant("/bin/true", {}, {"API_KEY"});
  // The path and identity belong to a real, empty directory, so files cloned into it before the
  // refusal would show in the is_empty check.
  g["target"] = {{"kind", "preview_checkout"},
                 {"planRef", nullptr},
                 {"previewId", grant_fixture::kWorktree},
                 {"sessionRef", grant_fixture::kActivation},
                 {"workspace",
                  {{"path", checkout.string()},
                   {"identity", run_fixture::identity_of(checkout)},
                   {"revision", std::string(40, 'a')},
                   {"cwd", "."}}}};
  grant_ = run_fixture::read_grant(g);
  auto launched = launch(context());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(fs::is_empty(checkout));
  EXPECT_TRUE(processes_->children.empty());
}

TEST_F(Setup, AdmissionRecordKeepsItsMembersInNameOrder) {
  const auto text = admission_record("9c1c2d3e-4b5a-4c6d-8e7f-000000000001", grant_, std::nullopt);
  // ordered_json keeps the order found in the text. The default json type sorts its members and
  // would report name order whatever was written.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    names.push_back(it.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"executionReceiptRef", "kind", "target", "trackedBefore"}));
  EXPECT_EQ(parsed["kind"], "local_preview_execution_v1");
  // With nullopt as the last argument the member is still there, as null.
  EXPECT_TRUE(parsed["trackedBefore"].is_null());
}

}  // namespace
}  // namespace caldermoss::project_imports::process_setup
