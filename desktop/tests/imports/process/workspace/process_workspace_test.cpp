/*
 * Runs real Git on a small repository to check how a verified copy is cloned into a work directory
 * and how the tracked content of that clone is reduced to a digest. Prepared builds the copy, the
 * runtime and the GitChildren callbacks; its clone() and state() then call the functions under
 * test with them. Git is started through a wrapper that records its calls, so tests can check the
 * exact arguments and whether Git ran at all. Temporary views named git-view- appear in the
 * payload directory and must be gone afterwards unless a child is retained. The last test checks
 * guarded(), which builds the same callbacks from a processes object.
 */
#include "imports/process/workspace/process_workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_workspace {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::read_file;
using test_support::write_file;

InspectionControl control() {
  // A default stop token has no stop source behind it, so this control cannot be cancelled. Limits
  // stay at their defaults.
  return *InspectionControl::create(std::stop_token{}, {});
}

std::string head_of(const fs::path& repo) {
  auto id = git_fixture::git(repo, {"rev-parse", "HEAD"});
  // Git ends the id with a newline, which would break comparisons and arguments. The output must
  // not be empty here.
  id.pop_back();
  return id;
}

bool holds_view(const fs::path& dir) {
  // Looks at the direct entries only, which is where the views are made.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("git-view-"))
      return true;
  }
  return false;
}

// The pinned runtime (its Git a recording wrapper of this machine's), a verified copy, and a
// payload directory. Git children run directly here; their guards are the launch's own tests.
struct Prepared {
  explicit Prepared(const std::vector<std::string>& init = {}) {
    base = fs::canonical(temp.path());
    payload = base / "payload";
    fs::create_directory(payload);
    fs::permissions(payload, fs::perms::owner_all);
    fs::create_directories(base / "home");
    fs::create_directories(base / "tmp");
    fs::create_directories(tree.root() / "node/bin");
    // The modes are set with chmod below because those given at creation are narrowed by the
    // umask.
    write_file(tree.root() / "node/bin/node", "#!/bin/sh\n");
    ::chmod((tree.root() / "node/bin/node").c_str(), 0755);
    ::chmod((tree.root() / "node/bin").c_str(), 0755);
    ::chmod((tree.root() / "node").c_str(), 0755);
    process_environment::RuntimeLaunchMaterial m;
    m.root = tree.root();
    m.git = tree.git();
    m.gh = tree.gh();
    m.node = tree.root() / "node/bin/node";
    m.library_paths = {tree.library()};
    runtime.emplace(*process_environment::VerificationRuntime::capture_tools(m));
    environment = *runtime->environment(base / "home", base / "tmp");

    copy = base / "copy";
    fs::create_directories(copy);
    // Extra arguments for init come last, such as the object format of the SHA-256 test.
    std::vector<std::string> args = {"init", "-q", "-b", "main"};
    args.insert(args.end(), init.begin(), init.end());
    git_fixture::git(copy, args);
    git_fixture::commit_files(copy, {{"a.txt", "a\n"}, {"dir/b.sh", "#!/bin/sh\n"}}, "first");
    // Sets the executable bit in the index without touching the file in the copy. The next commit
    // records it, so the clone gets an executable dir/b.sh although the copy's own file is not.
    git_fixture::git(copy, {"update-index", "--chmod=+x", "dir/b.sh"});
    git_fixture::git(copy, {"commit", "-q", "-m", "exec"});
    // Nothing of the copy's own configuration or hooks may take part.
    git_fixture::git(copy, {"config", "core.hooksPath", (base / "hooks").string()});
    // Another setting that has to be absent from the clone, whose configuration is compared in
    // full.
    git_fixture::git(copy, {"remote", "add", "origin", "https://example.invalid/x.git"});
    fs::create_directories(base / "hooks");
    write_file(base / "hooks/post-checkout",
               "#!/bin/sh\ntouch '" + (base / "hooked").string() + "'\n");
    ::chmod((base / "hooks/post-checkout").c_str(), 0755);
    // Read after the last commit. A test that commits to the copy again has to set it anew, or the
    // clone is refused.
    expected = head_of(copy);

    // The callbacks capture this object's address, so a Prepared must not be copied or moved after
    // construction. A command that ends with a nonzero code is still a result here, with the code
    // and no fault; only a failure to run it at all gives DependencyUnavailable. Judging the code
    // is left to the caller.
    children.run = [this](const std::string& program, const std::vector<std::string>& a,
                          const Environment& env, const fs::path& cwd,
                          std::uint64_t limit) -> std::expected<GitRun, SourceFault> {
      process::LaunchOptions o;
      o.executable = fs::path(program);
      o.argv = {program};
      o.argv.insert(o.argv.end(), a.begin(), a.end());
      for (const auto& [name, value] : env)
        o.environment.push_back(name + "=" + value);
      o.working_directory = cwd;
      o.out = process::Stdio::pipe();
      o.err = process::Stdio::pipe();
      auto r = process::run(std::move(o), {.time_limit = std::chrono::milliseconds(limit)});
      if (!r)
        return std::unexpected(SourceFault(Kind::DependencyUnavailable));
      // Kept for the failure messages of the tests, as GitRun does not carry it here.
      last_stderr = r->stderr_text;
      return GitRun{r->stdout_text, std::nullopt, r->status.code};
    };
    children.retained = [this] { return retained; };
    children.payload = [this] { return std::expected<fs::path, SourceFault>(payload); };
  }

  std::expected<void, SourceFault> clone(const fs::path& destination) {
    // The copy is opened as a directory and passed on in that form, together with the commit it is
    // expected to be at.
    auto held = SourceDirectory::open_matching(copy, file_access::identities_equal);
    return clone_into(children, *runtime, environment, *held, expected, destination, control());
  }
  std::expected<std::string, SourceFault> state(const fs::path& work, bool verify) {
    return tracked_state(children, tree.git(), environment, {work, expected}, control(), verify);
  }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  test_support::TempDir temp;
  git_fixture::RuntimeTree tree;
  fs::path base, payload, copy;
  std::optional<process_environment::VerificationRuntime> runtime;
  Environment environment;
  std::string expected;
  GitChildren children;
  bool retained = false;
  std::string last_stderr;
};

TEST(VerificationWorkspace, ClonesTheCopyDetachedAtItsCommitWithAMinimalConfiguration) {
  Prepared s;
  const auto work = s.base / "work";
  auto cloned = s.clone(work);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().user_text() << s.last_stderr;
  EXPECT_EQ(read_file(work / "a.txt"), "a\n");
  // A bare commit id in HEAD means that no branch is checked out.
  EXPECT_EQ(read_file(work / ".git/HEAD"), s.expected + "\n");
  // The whole file is compared, so a remote, a hooks path or any other setting that came along
  // would show.
  EXPECT_EQ(read_file(work / ".git/config"), "[core]\nrepositoryformatversion=0\nbare=false\n");
  EXPECT_FALSE(fs::exists(s.base / "hooked")) << "the copy's hooks ran";
  EXPECT_FALSE(holds_view(s.payload));

  // The Git commands of the fixture are not in this list, since they do not go through the
  // recording wrapper.
  const auto calls = s.tree.git_calls();
  // The clone, the upload-pack it starts through the quoted program, the checkout.
  ASSERT_EQ(calls.size(), 3u);
  // The eight arguments fill indexes 0 to 7, which puts the upload-pack option at index 8 below.
  // The size check before it keeps these accesses in range.
  const std::vector<std::string> clone_head = {
      "-c",         "core.hooksPath=/dev/null", "-c",           "init.templateDir=", "clone",
      "--no-local", "--no-hardlinks",           "--no-checkout"};
  ASSERT_GE(calls[0].args.size(), clone_head.size() + 4);
  EXPECT_TRUE(std::equal(clone_head.begin(), clone_head.end(), calls[0].args.begin()));
  // Git hands this value to a shell, so the program path stands in single quotes.
  EXPECT_EQ(calls[0].args[8], "--upload-pack='" + s.tree.git().string() + "' upload-pack");
  EXPECT_EQ(calls[0].args.back(), work.string());
  EXPECT_EQ(calls[0].environment.at("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(calls[0].environment.at("GIT_TERMINAL_PROMPT"), "0");
  ASSERT_FALSE(calls[1].args.empty());
  EXPECT_EQ(calls[1].args[0], "upload-pack");
  // The last argument is the repository being served, and it is a view rather than the copy
  // itself.
  EXPECT_TRUE(calls[1].args.back().find("/git-view-") != std::string::npos);
  const auto& checkout = calls[2].args;
  // The closing double dash makes Git take the id as a commit and not as a path.
  EXPECT_EQ(std::vector<std::string>(checkout.end() - 4, checkout.end()),
            (std::vector<std::string>{"checkout", "--detach", s.expected, "--"}));
}

TEST(VerificationWorkspace, ASha256CopyGetsTheSha256Configuration) {
  Prepared s({"--object-format=sha256"});
  // A SHA-256 id has 64 hexadecimal digits, against 40 for SHA-1.
  ASSERT_EQ(s.expected.size(), 64u);
  const auto work = s.base / "work";
  auto cloned = s.clone(work);
  ASSERT_TRUE(cloned.has_value()) << cloned.error().user_text() << s.last_stderr;
  // Git honours the object format extension from repository format version 1 on, so both settings
  // must change together.
  EXPECT_EQ(read_file(work / ".git/config"),
            "[core]\nrepositoryformatversion=1\nbare=false\n[extensions]\nobjectformat=sha256\n");
  EXPECT_EQ(head_of(work), s.expected);
  auto before = s.state(work, true);
  EXPECT_TRUE(before.has_value()) << before.error().user_text() << s.last_stderr;
}

TEST(VerificationWorkspace, ACopyAtAnotherCommitIsNotCloned) {
  Prepared s;
  // Has the form of a commit id but is not the copy's. The mismatch is found before any Git
  // command runs, as the empty call list shows.
  s.expected = std::string(40, 'a');
  EXPECT_EQ(s.clone(s.base / "work").error(), SourceFault(Kind::SourceChanged));
  EXPECT_TRUE(s.tree.git_calls().empty());
}

TEST(VerificationWorkspace, ViewsStayWhileAChildIsRetained) {
  Prepared s;
  // Stands for a child that could not be let go. The clone itself still succeeds, but its views
  // are not removed.
  s.retained = true;
  ASSERT_TRUE(s.clone(s.base / "work").has_value());
  EXPECT_TRUE(holds_view(s.payload));
}

TEST(TrackedState, ChangesOfTrackedContentModeOrLinksChangeTheDigest) {
  Prepared s;
  const auto work = s.base / "work";
  ASSERT_TRUE(s.clone(work).has_value());
  auto before = s.state(work, true);
  ASSERT_TRUE(before.has_value()) << before.error().user_text() << s.last_stderr;
  EXPECT_EQ(before->size(), 64u);
  // The last argument adds checks but does not change the digest, so states taken with and without
  // it can be compared.
  EXPECT_EQ(s.state(work, false).value(), *before);
  EXPECT_FALSE(holds_view(s.payload));

  write_file(work / "untracked.txt", "x");
  EXPECT_EQ(s.state(work, false).value(), *before) << "untracked files do not count";

  // The new content has the same length as the old, so the size alone would not show the change.
  write_file(work / "a.txt", "b\n");
  const auto edited = s.state(work, false).value();
  EXPECT_NE(edited, *before);
  EXPECT_FALSE(s.state(work, true).has_value()) << "the files no longer match the index";
  write_file(work / "a.txt", "a\n");
  // The file was written twice since the first digest, so equal content gives an equal digest
  // whatever the file times are.
  EXPECT_EQ(s.state(work, false).value(), *before);

  ::chmod((work / "dir/b.sh").c_str(), 0644);
  // The bytes are unchanged; losing the executable bit alone changes the digest.
  EXPECT_NE(s.state(work, false).value(), *before);
}

TEST(TrackedState, LinkTargetsAreHashedAndADeletedFileFails) {
  Prepared s;
  fs::create_symlink("a.txt", s.copy / "link");
  git_fixture::commit_files(s.copy, {}, "link");
  // The commit for the link moved the head of the copy, so the expected commit has to follow.
  s.expected = head_of(s.copy);
  const auto work = s.base / "work";
  ASSERT_TRUE(s.clone(work).has_value()) << s.last_stderr;
  const auto before = s.state(work, true).value();
  fs::remove(work / "link");
  fs::create_symlink("dir/b.sh", work / "link");
  EXPECT_NE(s.state(work, false).value(), before);
  fs::remove(work / "a.txt");
  // A tracked file that is gone is an error even without verification, not just another digest.
  EXPECT_EQ(s.state(work, false).error(), SourceFault(Kind::SourceChanged));
}

TEST(TrackedState, TheVerifiedStateMustBeAtTheExpectedCommitWithAMatchingIndex) {
  Prepared s;
  const auto work = s.base / "work";
  ASSERT_TRUE(s.clone(work).has_value());
  s.expected = std::string(40, 'b');
  // The clone itself is untouched; only the expectation is wrong, and only the verifying call
  // compares it.
  EXPECT_EQ(s.state(work, true).error(), SourceFault(Kind::SourceChanged));
  EXPECT_TRUE(s.state(work, false).has_value()) << "after the command no commit is expected";

  s.expected = head_of(work);
  // Takes the file out of the index but leaves it on disk and in the commit. HEAD matches again,
  // so the index is what makes verification fail.
  git_fixture::git(work, {"rm", "-q", "--cached", "a.txt"});
  EXPECT_EQ(s.state(work, true).error(), SourceFault(Kind::SourceChanged));
}

TEST(TrackedState, AFailingGitCommandIsAChangedSource) {
  Prepared s;
  const auto work = s.base / "work";
  ASSERT_TRUE(s.clone(work).has_value());
  // The command runs and ends with a nonzero code, which git() turns into SourceChanged. The view
  // is removed on this path too.
  EXPECT_EQ(
      git(s.children, s.tree.git(), s.environment, work, {"rev-parse", "--verify", "nope"}).error(),
      SourceFault(Kind::SourceChanged));
  EXPECT_FALSE(holds_view(s.payload));
}

TEST(TrackedState, TheWalkKeepsToTheControlsLimitsAndCancellation) {
  Prepared s;
  const auto work = s.base / "work";
  ASSERT_TRUE(s.clone(work).has_value());
  struct Case {
    const char* what;
    source_fault::InspectionLimits limits;
    bool cancel;
    Kind expected;
  };
  // The clone tracks a.txt and dir/b.sh, one path more than allowed here.
  source_fault::InspectionLimits one_entry;
  one_entry.max_entries = 1;
  source_fault::InspectionLimits two_bytes;
  // The file a.txt has 2 bytes and dir/b.sh has 10, so the total of 12 passes this limit.
  two_bytes.max_total_bytes = 2;
  const Case cases[] = {
      {"more tracked paths than entries allowed", one_entry, false, Kind::LimitExceeded},
      {"more tracked bytes than allowed", two_bytes, false, Kind::LimitExceeded},
      {"cancelled", {}, true, Kind::Cancelled},
  };
  for (const auto& c : cases) {
    // Each case has its own stop source, so the cancelled case cannot affect another. The stop is
    // requested before the call, which must then end without a digest.
    std::stop_source flag;
    auto limited = *InspectionControl::create(flag.get_token(), c.limits);
    if (c.cancel)
      flag.request_stop();
    auto state =
        tracked_state(s.children, s.tree.git(), s.environment, {work, s.expected}, limited, false);
    ASSERT_FALSE(state.has_value()) << c.what;
    EXPECT_EQ(state.error(), SourceFault(c.expected)) << c.what;
  }
}

// The shape of the run's verification processes: what `guarded` adapts.
struct FakeProcesses {
  struct Output {
    std::string stdout_bytes;
    std::optional<SourceFault> fault;
    std::optional<std::int32_t> code;
  };
  struct Owner {
    std::expected<fs::path, SourceFault> payload() const { return fs::path("/payload"); }
  };
  std::expected<Output, SourceFault> plain(const std::string& program,
                                           const std::vector<std::string>& args,
                                           guard_stream_types::Environment environment,
                                           const fs::path& working_directory,
                                           std::uint64_t time_limit_ms) {
    // Joins what arrived into one string, so a single comparison covers the program, first
    // argument, HOME, directory and time limit. It needs at least one argument and a HOME in the
    // environment.
    seen = program + " " + args.at(0) + " " + std::string(environment.at("HOME").reveal()) + " " +
           working_directory.string() + " " + std::to_string(time_limit_ms);
    // Fault and code are both set so that the test can see each of them passed back.
    return Output{"out", SourceFault(Kind::ShutdownUnconfirmed), 7};
  }
  // Only whether it is empty matters to the test; the numbers carry no meaning.
  std::vector<int> retained;
  Owner owner;
  std::string seen;
};

TEST(GuardedChildren, PassesCommandsToTheProcessesAndTheirEndsBack) {
  FakeProcesses processes;
  const GitChildren children = guarded(processes);
  auto ran = children.run("/git", {"status"}, {{"HOME", "/h"}}, "/cwd", 30000);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(processes.seen, "/git status /h /cwd 30000");
  EXPECT_EQ(ran->stdout_bytes, "out");
  EXPECT_EQ(ran->fault, SourceFault(Kind::ShutdownUnconfirmed));
  EXPECT_EQ(ran->code, 7);
  EXPECT_FALSE(children.retained());
  // The entry is added after guarded() was called, so the callback has to look at the processes
  // each time and not at a state taken earlier.
  processes.retained.push_back(1);
  EXPECT_TRUE(children.retained());
  EXPECT_EQ(children.payload().value(), fs::path("/payload"));
}

}  // namespace
}  // namespace caldermoss::imports::process_workspace
