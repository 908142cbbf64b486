/*
 * Launches granted programs under a guard and checks what reaches the child, what is written to
 * disk and what remains after a refusal. make_processes() reads the grant, pins the runtime and
 * creates the owner guard; context() then points into those members, so it belongs after that call
 * and before the next one. A successful launch is driven in a fixed order: end() for the input,
 * drain() up to the exit or fault, then finish(). Refusals are judged by their error kind and by
 * the children registered in processes_.
 */
#include "imports/process/run/setup/process_setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "imports/guard/entry/guard_stream_entry.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "run_fixture.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::process_setup {
namespace {

namespace fs = std::filesystem;
using guard_stream_types::StreamEvent;
using EK = StreamEvent::Kind;
using Kind = SourceFault::Kind;
using namespace std::chrono_literals;

using run_fixture::kReadsKey;

class Setup : public ::testing::Test {
 protected:
  void SetUp() override { make_processes(); }

  // Each call its own processes root, so the same grant can be set up again.
  void make_processes() { make_processes(work_.grant("/bin/sh", {"-c", kReadsKey}, {"API_KEY"})); }
  void make_processes(const run_fixture::Json& grant) {
    // SetUp already took number 1, so a test that calls this again works below
    // project-imports-native-2.
    const fs::path root = work_.data() / ("project-imports-native-" + std::to_string(++roots_));
    fs::create_directories(root);
    grant_ = run_fixture::read_grant(grant);
    auto material = work_.material();
    // The captured runtime passes through its written form, so the pinned one is what read() makes
    // of that text and not the object in memory.
    auto captured = source_import_runtime::NativeImportRuntime::capture_paths(
        material.root, material.git, material.gh, material.library_paths);
    auto pinned = source_guard::NativeImportRuntime::read(captured.value().write().value());
    auto owner = source_guard::GuardDirectory::create(
        root / "processes", process_grant::guard_binding(grant_), *pinned);
    ASSERT_TRUE(owner);
    // A requested stop cannot be withdrawn, so each set of processes gets a source of its own.
    revoke_ = std::stop_source();
    // emplace destroys the previous set, so the checks on the number of children concern this set
    // alone.
    processes_.emplace(std::move(*owner), *pinned, revoke_.get_token());
    processes_->executable = fs::path(CALDERMOSS_BIN_DIR) / "app";
  }

  ProcessSetupContext context() {
    ProcessSetupContext c;
    c.material = work_.material();
    // The grant and the processes are passed as pointers to the fixture's members. A later change
    // to grant_ shows through a context already made.
    c.grant = &grant_;
    c.data_directory = work_.data();
    c.processes = &*processes_;
    c.values =
        [](const ProcessGrant& g) -> std::expected<guard_stream_types::Environment, SourceFault> {
      guard_stream_types::Environment values;
      // An approved key of whatever name yields the one value API_KEY, and a grant without
      // approved keys gets an empty environment.
      if (!g.authority.projectEnvironment.approvedKeys.empty())
        values.emplace("API_KEY", secret::SecretString::copy_of("s3cr3t"));
      return values;
    };
    c.snapshot = [](const ProcessGrant&) -> std::expected<void, SourceFault> { return {}; };
    return c;
  }

  fs::path child_path(std::size_t i) { return child_path(processes_->children.at(i)); }
  fs::path child_path(const source_guard::GuardBinding& child) {
    // Child guards lie inside the owner's payload, each in a directory named by its marker.
    return processes_->owner.payload().value() / process_launch::kChildGuards /
           child.processGrant.markerRef;
  }

  // The child's standard output until its last event, and that event.
  static std::pair<std::string, std::optional<StreamEvent>> drain(StreamDriver& driver) {
    std::string out;
    std::optional<StreamEvent> last;
    // One receive waits 50 ms at most. A round without an event returns false and is tried again,
    // and if no exit or fault comes in time the returned event is empty, so callers assert on it
    // before they read it.
    EXPECT_TRUE(test_support::eventually([&] {
      auto item = driver.events().receive(
          async_runtime::Deadline::after(async_runtime::steady_clock(), 50ms));
      // Output can arrive in several pieces, so they are joined in order. Events other than
      // output, exit and fault are dropped.
      if (item && *item && ((*item)->kind == EK::stdout_data))
        out += (*item)->data;
      if (item && *item && ((*item)->kind == EK::exit || (*item)->kind == EK::fault))
        last = **item;
      return last.has_value();
    }));
    return {out, last};
  }

  test_support::TempDir scratch_;
  // Declared after scratch_ because it lives below that directory: it is built later and destroyed
  // earlier.
  run_fixture::Workspaces work_{scratch_.path() / "data"};
  ProcessGrant grant_;
  std::optional<VerificationProcesses> processes_;
  std::stop_source revoke_;  // the job's stop, given to the processes
  int roots_ = 0;
};

TEST_F(Setup, ATaskProviderGetsItsApprovedValueThroughItsChannelOnly) {
  auto launched = launch(context());
  ASSERT_TRUE(launched) << source_fault::json_name(launched.error().kind());
  auto& driver = launched->driver;
  // The program ends with a cat that waits for the end of its input, so without this call drain()
  // would see no exit.
  ASSERT_TRUE(driver.end(false));
  auto [out, last] = drain(driver);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, EK::exit);
  // The program prints the length of API_KEY and not the value: "s3cr3t" has 6 characters, which
  // gives hi6.
  EXPECT_EQ(out, "{\"t\":\"hi6\"}\n");
  ASSERT_TRUE(driver.finish(10s));

  // A task provider has neither a state recorded before the launch nor an admission file; a
  // preview has both.
  EXPECT_FALSE(launched->tracked_before);
  EXPECT_TRUE(safe_text::uuid(launched->execution_receipt_ref));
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
  // The launch makes this directory itself, and one that is already there stops it before a child
  // is registered.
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
       [this](ProcessSetupContext& c, VerificationProcesses&) {
         auto fetch = c.values;
         // The copied source shares its stop state with the token that processes_ holds, so the
         // change has to be applied after make_processes(). The fetch itself still succeeds, which
         // leaves the stop as the only cause of Cancelled.
         c.values = [fetch, revoke = revoke_](const ProcessGrant& g) mutable {
           revoke.request_stop();
           return fetch(g);
         };
       },
       Kind::Cancelled},
  };
  for (const auto& c : cases) {
    // A fresh set for each case gives it an unused payload and an empty list of children, on which
    // the count of one below depends.
    make_processes();
    auto ctx = context();
    c.change(ctx, *processes_);
    auto launched = launch(std::move(ctx));
    ASSERT_FALSE(launched) << c.what;
    EXPECT_EQ(launched.error().kind(), c.expected) << c.what;
    // The child's guard is registered before the values are fetched, so it is there even though
    // the launch failed. The absent intent file shows that the failure came before the launch was
    // written down.
    ASSERT_EQ(processes_->children.size(), 1u) << c.what;
    EXPECT_FALSE(fs::exists(child_path(0) / guard_stream_entry::kIntentFile)) << c.what;
    // The guard is opened again from disk with its own binding, so the settlement is read from
    // what was stored and not from the objects of the launch.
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
  g["target"] = {{"kind", "preview_checkout"},
                 {"planRef", nullptr},
                 {"previewId", grant_fixture::kWorktree},
                 {"sessionRef", grant_fixture::kActivation},
                 {"workspace",
                  {{"path", checkout.string()},
                   {"identity", run_fixture::identity_of(checkout)},
                   {"revision", std::string(40, 'a')},
                   {"cwd", "."}}}};
  // Replacing grant_ is enough, since context() points at it; the processes from SetUp stay as
  // they are.
  grant_ = run_fixture::read_grant(g);
  auto launched = launch(context());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind(), Kind::EvidenceIncomplete);
  // A clone would have left files here, so an empty directory shows that the refusal came first.
  EXPECT_TRUE(fs::is_empty(checkout));
  EXPECT_TRUE(processes_->children.empty());
}

// What a program was started with, as its shell wrote it to `file` ("NAME=value" lines).
std::map<std::string, std::string> environment_in(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream lines(test_support::read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    // The split is at the first equals sign, so A=b=c gives A the value b=c. A line without one
    // becomes a name with an empty value, and a value that contains a line break would spill over
    // into a further name.
    const auto eq = line.find('=');
    out[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return out;
}

std::set<std::string> names_of(const std::map<std::string, std::string>& environment) {
  std::set<std::string> names;
  for (const auto& [name, value] : environment)
    names.insert(name);
  return names;
}

// The locked-down environment every runtime command starts from, with the mark of its guard's
// job by which whatever it leaves running is found.
const std::set<std::string> kBaseNames = {"CALDERMOSS_JOB_MARK",
                                          "GIT_CONFIG_GLOBAL",
                                          "GIT_CONFIG_NOSYSTEM",
                                          "GIT_EXEC_PATH",
                                          "GIT_LFS_SKIP_SMUDGE",
                                          "GIT_TERMINAL_PROMPT",
                                          "HOME",
                                          "LANG",
                                          "LC_ALL",
                                          "NODE_OPTIONS",
                                          "NO_COLOR",
                                          "PATH",
                                          "TEMP",
                                          "TMP",
                                          "TMPDIR",
                                          "XDG_CONFIG_HOME"};

TEST_F(Setup, APreviewGetsItsApprovedValueItsListenAddressAndNothingElseOfTheLaunch) {
  // Four of these seven reach the preview as given. NODE_ENV is dropped, while PATH and HOME are
  // present with values of the runtime's choosing.
  const std::map<std::string, std::string> launch_environment = {
      {"HOST", "127.0.0.1"},    {"PORT", "4173"},           {"PREVIEW_HOST", "localhost"},
      {"PREVIEW_PORT", "4174"}, {"NODE_ENV", "production"}, {"PATH", "/launch/bin"},
      {"HOME", "/launch/home"}};
  for (const std::string kind : {"preview", "preview_qa"}) {
    SCOPED_TRACE(kind);
    const fs::path written = scratch_.path() / ("environment-" + kind);
    // /proc/$$/environ holds what the shell was started with, separated by zero bytes, which tr
    // turns into lines. Variables that the shell sets for itself do not appear there, so the exact
    // comparison below is possible.
    make_processes(work_.preview_grant(
        kind, "/bin/sh", {"-c", "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " + written.string()},
        {"API_KEY"}, launch_environment));
    auto launched = launch(context());
    ASSERT_TRUE(launched) << source_fault::json_name(launched.error().kind());
    ASSERT_TRUE(launched->driver.end(false));
    auto [out, last] = drain(launched->driver);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->kind, EK::exit);
    ASSERT_TRUE(launched->driver.finish(10s));

    const auto seen = environment_in(written);
    // The names are compared for equality, so a variable added to the launch must also be added to
    // kBaseNames or to this list.
    std::set<std::string> expected = kBaseNames;
    expected.insert({// the preview's own
                     "GIT_SSL_CAINFO", "NPM_CONFIG_CACHE", "XDG_CACHE_HOME", "PIP_CACHE_DIR",
                     "POETRY_CACHE_DIR", "UV_CACHE_DIR", "GOPATH", "GOMODCACHE", "GOCACHE",
                     "CARGO_HOME", "RUSTUP_HOME", "COREPACK_HOME", "BUN_INSTALL", "PREVIEW_TOOLS",
                     "PIP_REQUIRE_VIRTUALENV",
                     // from the launch
                     "HOST", "PORT", "PREVIEW_HOST", "PREVIEW_PORT",
                     // the approved project value
                     "API_KEY"});
    EXPECT_EQ(names_of(seen), expected);
    EXPECT_EQ(seen.at("API_KEY"), "s3cr3t");
    EXPECT_EQ(seen.at("HOST"), "127.0.0.1");
    EXPECT_EQ(seen.at("PORT"), "4173");
    EXPECT_EQ(seen.at("PREVIEW_HOST"), "localhost");
    EXPECT_EQ(seen.at("PREVIEW_PORT"), "4174");
    // The tools keep their homes and caches inside the preview, not where the launch said.
    const fs::path tools = work_.preview_tree() / ".caldermoss-preview";
    EXPECT_EQ(seen.at("PREVIEW_TOOLS"), tools.string());
    EXPECT_EQ(seen.at("HOME"), (tools / "home").string());
    EXPECT_EQ(seen.at("NPM_CONFIG_CACHE"), (tools / "cache/npm").string());
    EXPECT_TRUE(fs::is_directory(tools / "cache/npm"));
    EXPECT_EQ(seen.at("TMPDIR"), (processes_->owner.payload().value() / "tmp").string());
    EXPECT_EQ(seen.at("GIT_SSL_CAINFO"), fs::canonical(work_.runtime().ca()).string());
    // The order is the point: the project's virtual environment, then the preview's tools, then
    // the directory of the runtime's git. The closing colon makes the last entry match as a whole,
    // and what follows it is left open.
    const std::string path_head =
        (work_.preview_tree() / ".venv/bin").string() + ":" + (tools / "bin").string() + ":" +
        (tools / "node/node_modules/.bin").string() + ":" + (tools / "python/bin").string() + ":" +
        (tools / "go/bin").string() + ":" + (tools / "cargo/bin").string() + ":" +
        (tools / "bun/bin").string() + ":" + work_.runtime().git().parent_path().string() + ":";
    EXPECT_TRUE(seen.at("PATH").starts_with(path_head)) << seen.at("PATH");
    EXPECT_EQ(seen.at("PATH").find("/launch/bin"), std::string::npos);

    // The admission record names this launch and the state the preview started from.
    const fs::path child = child_path(launched->child);
    const auto admission =
        nlohmann::ordered_json::parse(test_support::read_file(child / kAdmissionFile));
    EXPECT_EQ(admission["executionReceiptRef"], launched->execution_receipt_ref);
    EXPECT_EQ(admission["kind"], "local_preview_execution_v1");
    EXPECT_EQ(admission["target"]["kind"], kind);
    EXPECT_EQ(admission["target"]["workspace"]["path"], work_.preview_tree().string());
    // Asserted first because the next line dereferences it.
    ASSERT_TRUE(launched->tracked_before);
    EXPECT_EQ(admission["trackedBefore"], *launched->tracked_before);
    // The mask drops the bits beyond the nine for owner, group and others; those nine must be
    // exactly 0600.
    EXPECT_EQ(fs::status(child / kAdmissionFile).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test_support::read_file(child / guard_stream_entry::kIntentFile).find("s3cr3t"),
              std::string::npos);
  }
}

TEST_F(Setup, AVerifiedGitLfsIsOfferedToAPreviewAndAnAlteredOneIsNot) {
  // The pinned release laid out below the data directory, as the lock of this build names it.
  const fs::path fixture = fs::path(CALDERMOSS_SOURCE_DIR) / "testing/fixtures/git-lfs";
  const fs::path lfs = work_.data() / "managed-tools/git-lfs/3.8.0/linux-x64";
  fs::create_directories(lfs);
  // The walk goes from linux-x64 up to the data directory itself and stops before its parent.
  // Setting 0755 on each keeps the umask out of the result: a umask of 002 would leave 0775, the
  // very mode that the second round uses to have the tool turned down.
  for (auto p = lfs; p != work_.data().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  test_support::write_file(lfs / "git-lfs", test_support::read_file(fixture / "git-lfs"));
  ::chmod((lfs / "git-lfs").c_str(), 0755);
  test_support::write_file(lfs / "LICENSE.md", test_support::read_file(fixture / "LICENSE.md"));
  ::chmod((lfs / "LICENSE.md").c_str(), 0644);
  const std::string tools = work_.runtime().gh().parent_path().string();

  // The unaltered round has to come first, because the changed mode is not put back.
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered ? "group-writable" : "as pinned");
    // Only the 3.8.0 directory above the tool changes; the program and its licence keep their
    // bytes and modes. A group-writable parent is thus enough to keep the tool out.
    if (altered)
      ::chmod(lfs.parent_path().c_str(), 0775);
    const fs::path written = scratch_.path() / (altered ? "altered" : "pinned");
    make_processes(work_.preview_grant(
        "preview", "/bin/sh", {"-c", "printf %s \"$PATH\" > " + written.string()}, {}, {}));
    auto launched = launch(context());
    ASSERT_TRUE(launched) << source_fault::json_name(launched.error().kind());
    ASSERT_TRUE(launched->driver.end(false));
    auto [out, last] = drain(launched->driver);
    ASSERT_TRUE(last);
    ASSERT_TRUE(launched->driver.finish(10s));
    const std::string path = test_support::read_file(written);
    // The launch succeeds in both rounds: a tool that is turned down is left off the PATH and does
    // not stop the preview.
    if (altered) {
      EXPECT_EQ(path.find("managed-tools"), std::string::npos) << path;
    } else {
      // After the runtime's own entries, before those the application inherited.
      EXPECT_NE(path.find(":" + tools + ":" + lfs.string() + ":"), std::string::npos) << path;
    }
  }
}

TEST_F(Setup, APreviewThatWouldMoveAToolLocationStartsNothing) {
  // These names are approved as project keys here, which refuses the launch. A HOME in the launch
  // environment is merely overridden, as the environment test above shows.
  for (const char* key : {"HOME", "NPM_CONFIG_CACHE", "PREVIEW_TOOLS", "BUN_INSTALL"}) {
    SCOPED_TRACE(key);
    make_processes(work_.preview_grant("preview", "/bin/true", {}, {key}, {}));
    auto launched = launch(context());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().kind(), Kind::PolicyUnavailable);
    // The refusal comes before a child guard is registered, so there is nothing to settle.
    EXPECT_TRUE(processes_->children.empty());
  }
}

TEST_F(Setup, APreviewCheckoutClonesTheCopysCommitAndOnlyStartsTheRuntimesNode) {
  make_processes(work_.checkout_grant());
  auto launched = launch(context());
  ASSERT_TRUE(launched) << source_fault::json_name(launched.error().kind());
  ASSERT_TRUE(launched->driver.end(false));
  auto [out, last] = drain(launched->driver);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->kind, EK::exit);
  ASSERT_TRUE(launched->driver.finish(10s));

  const fs::path checkout = work_.checkout_directory();
  EXPECT_EQ(test_support::read_file(checkout / "README.md"), "copy\n");
  // The grant took its revision from the head of the owned copy, so equal heads mean that the very
  // commit was checked out, and not just a file with the same text.
  EXPECT_EQ(run_fixture::Workspaces::head(checkout), grant_.common.target.workspace().revision);
  EXPECT_TRUE(launched->tracked_before);
  // A checkout reports the state before the launch but writes no admission record, unlike a
  // preview.
  EXPECT_FALSE(fs::exists(child_path(launched->child) / kAdmissionFile));

  // The grant's program is not what runs: the runtime's Node, started with the base environment.
  const auto calls = work_.runtime().node_calls();
  // The runtime's Node records its calls. One call, with arguments that do nothing but exit with
  // 0, shows that /bin/true from the grant was replaced.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", "process.exit(0)"}));
  // Equality with the base names means that none of the tool locations given to a preview are
  // added for a checkout.
  EXPECT_EQ(names_of(calls[0].environment), kBaseNames);
  EXPECT_EQ(calls[0].environment.at("HOME"),
            (processes_->owner.payload().value() / "home").string());
}

TEST_F(Setup, AdmissionRecordKeepsItsMembersInNameOrder) {
  const auto text = admission_record("9c1c2d3e-4b5a-4c6d-8e7f-000000000001", grant_, std::nullopt);
  // ordered_json keeps the members in the order of the text. The plain json type sorts them by
  // name and would pass a record written in another order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    names.push_back(it.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"executionReceiptRef", "kind", "target", "trackedBefore"}));
  EXPECT_EQ(parsed["kind"], "local_preview_execution_v1");
  // A missing state is written as null and not left out, so the record has the same four members
  // either way.
  EXPECT_TRUE(parsed["trackedBefore"].is_null());
}

}  // namespace
}  // namespace caldermoss::imports::process_setup
