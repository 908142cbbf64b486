/*
 * Builds stream commands, passes them to into_launch with a guard and secret values, and checks
 * what the launch records and which states refuse it. Launching sets up a workspace, a runtime
 * captured from a fixture tree and a guard bound to that runtime, under temporary directories. Its
 * command() opens the workspace at the moment of the call, so a test that alters the disk
 * afterwards leaves the command holding the earlier directory.
 */
#include "imports/process/run/stream_command/process_stream_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../../../source/guard/guard_fixture.hpp"
#include "digest/digest.hpp"
#include "git_fixture/git_fixture.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "safe_text/safe_text.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_stream_command {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using secret::SecretString;

// A guard with a real pinned runtime and a workspace to run in.
struct Launching {
  Launching() {
    // Canonical, because the launch's target root is compared with this path as a string, and a
    // temporary directory reached through a symbolic link would have two spellings.
    base = fs::canonical(temp.path());
    workspace = base / "workspace";
    fs::create_directories(workspace);
    auto captured = source_import_runtime::NativeImportRuntime::capture_paths(
        tree.root(), tree.git(), tree.gh(), {tree.library()});
    auto runtime = *source_guard::NativeImportRuntime::read(captured.value().write().value());
    auto created = GuardDirectory::create(base / "processes", guard_fixture::binding(), runtime);
    // Googletest's ASSERT macros cannot be used in a constructor, so a throw fails the test before
    // the empty guard could be dereferenced.
    if (!created)
      throw std::runtime_error("guard not created");
    guard.emplace(std::move(*created));
  }

  // With no directory given the command runs in the fixture's workspace; a test passes another to
  // change only the place. The directory must exist, since the result of open_matching is
  // dereferenced unchecked.
  EnvironmentStreamCommand command(StreamTargetKind kind = StreamTargetKind::preview,
                                   const std::optional<fs::path>& in = std::nullopt) const {
    EnvironmentStreamCommand c{
        .timeout_ms = 30000,
        .maximum_output = std::nullopt,
        .program = "/bin/echo",
        .args = {"a", "b"},
        .environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/h"}},
        .workspace =
            *SourceDirectory::open_matching(in.value_or(workspace), file_access::identities_equal),
        .cwd = ".",
        .output_mode = OutputMode::json_lines,
        .target_kind = kind,
        .provider = std::nullopt,
    };
    return c;
  }

  test_support::TempDir temp;
  git_fixture::RuntimeTree tree;
  fs::path base, workspace;
  std::optional<GuardDirectory> guard;
};

Environment values(std::string_view value) {
  Environment e;
  e.emplace("API_KEY", SecretString::copy_of(value));
  return e;
}

TEST(EnvironmentStreamCommand, BecomesALaunchThatPinsCommandAndWorkspace) {
  Launching l;
  auto launch = into_launch(l.command(), *l.guard, values("s3cr3t"));
  ASSERT_TRUE(launch.has_value()) << launch.error().user_text();
  const auto& intent = launch->intent;
  EXPECT_TRUE(safe_text::uuid(intent.launchRef));
  // The hashed text is the compact pair of program and arguments, 23 bytes.
  const std::string hashed = R"(["/bin/echo",["a","b"]])";
  ASSERT_EQ(hashed.size(), 23u);
  EXPECT_EQ(intent.commandDigest, digest::sha256_hex(hashed).value());
  EXPECT_EQ(intent.target.kind, StreamTargetKind::preview);
  EXPECT_EQ(intent.target.root, l.workspace.string());
  const auto identity = *file_access::FileIdentity::at(l.workspace);
  EXPECT_EQ(intent.target.device, identity.device);
  EXPECT_EQ(intent.target.inode, identity.inode);
  EXPECT_EQ(intent.target.cwd, ".");
  EXPECT_EQ(intent.timeoutMs, 30000u);
  EXPECT_EQ(intent.outputMode, OutputMode::json_lines);
  EXPECT_EQ(launch->program, "/bin/echo");
  EXPECT_TRUE(launch->environment.at("HOME").equals("/h"));
  EXPECT_TRUE(launch->projectEnvironment.at("API_KEY").equals("s3cr3t"));

  // The digest is of the command alone: other values or environment leave it as it was.
  auto other = l.command();
  other.environment["EXTRA"] = "1";
  auto again = into_launch(std::move(other), *l.guard, values("different"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->intent.commandDigest, intent.commandDigest);
  EXPECT_NE(again->intent.launchRef, intent.launchRef);
}

TEST(EnvironmentStreamCommand, ASettledGuardNeverLaunchesAgain) {
  Launching l;
  ASSERT_TRUE(l.guard->finish_stopped().has_value());
  EXPECT_EQ(into_launch(l.command(), *l.guard, values("v")).error(),
            SourceFault(Kind::EvidenceIncomplete));
}

TEST(EnvironmentStreamCommand, ACodingAgentMayNotRunInItsGuardsPayload) {
  Launching l;
  // Both calls below use the same directory and differ only in target kind, so the refusal hangs
  // on task and not on the place alone.
  const fs::path payload = l.guard->payload().value();
  EXPECT_EQ(into_launch(l.command(StreamTargetKind::task, payload), *l.guard, values("v")).error(),
            SourceFault(Kind::UnsafePath));
  EXPECT_TRUE(into_launch(l.command(StreamTargetKind::preview, payload), *l.guard, values("v"))
                  .has_value());
}

TEST(EnvironmentStreamCommand, AReplacedWorkspaceOrChangedRuntimeStopsTheLaunch) {
  Launching l;
  auto command = l.command();
  // The command was built first and holds the old directory. After the rename a new directory
  // stands at the same path with another inode; a command built now would open that one and match.
  fs::rename(l.workspace, l.base / "moved");
  fs::create_directories(l.workspace);
  EXPECT_EQ(into_launch(std::move(command), *l.guard, values("v")).error(),
            SourceFault(Kind::SourceChanged));

  Launching changed;
  // The guard was made with the former git in its runtime, so rewriting that file must stop the
  // launch. Only the failure is checked here, not its kind.
  test_support::write_file(changed.tree.git(), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(into_launch(changed.command(), *changed.guard, values("v")).has_value());
}

TEST(EnvironmentStreamCommand, AProgramThatIsNotTextCannotBeDigested) {
  Launching l;
  auto command = l.command();
  // The byte 0xff occurs nowhere in valid UTF-8, so the pair of program and arguments has no JSON
  // text to hash.
  command.program = "/bin/ech\xff";
  EXPECT_EQ(into_launch(std::move(command), *l.guard, values("v")).error(),
            SourceFault(Kind::EvidenceIncomplete));
}

}  // namespace
}  // namespace caldermoss::imports::process_stream_command
