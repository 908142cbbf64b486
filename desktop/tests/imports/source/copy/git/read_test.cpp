/*
 * Runs git through the fixture's reader on real repositories and checks both the answer and what
 * the child process was given. The pinned git of the runtime tree records its calls, so a test can
 * read back the environment and the argument list afterwards. The boundary is discovered on the
 * first use of the reader and kept, which is why the repository is made before that. One test
 * needs no repository and hands raw bytes straight to the parser of NUL-separated paths.
 */
#include <stdlib.h>

#include <atomic>

#include "imports/source/copy/git/metadata.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "reader_fixture.hpp"
#include "stepping_clock/ticking_clock.hpp"

namespace caldermoss::imports::reader_fixture {
namespace {

using source_fault::SourceLimit;

class GitReadTest : public RepositoryTest {};

TEST_F(GitReadTest, GitSeesExactlyTheLockedDownEnvironment) {
  git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  ::setenv("GIT_DIR", "/nonexistent/user-repository", 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.pager=evil'", 1);
  // The two stray variables are in force both while the reader is built and while git runs. They
  // are removed before the first assertion that can leave the test, so a failure here does not
  // carry them into later tests.
  auto out = reader().read({"rev-parse", "--git-dir"}, 4096, control());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(out) << out.error().user_text();
  EXPECT_EQ(out->reveal(), git_dir().string() + "\n");

  const auto calls = tree_.git_calls();
  // Neither discovering the boundary nor building the reader may run the recorded git, so the
  // single call at index 0 is the read itself.
  ASSERT_EQ(calls.size(), 1u);
  const auto& env = calls[0].environment;
  const auto& ws = workspace_->path();
  const std::map<std::string, std::string> expected = {
      {"HOME", (ws / "home").string()},
      {"XDG_CONFIG_HOME", (ws / "home").string()},
      {"PATH", tree_.git().parent_path().string() + ":" + tree_.gh().parent_path().string()},
      {"GIT_EXEC_PATH", (tree_.root() / "source-control/libexec/git-core").string()},
      {"GIT_SSL_CAINFO", tree_.ca().string()},
      {"TMPDIR", (ws / "tmp").string()},
      {"LC_ALL", "C"},
      {"GIT_DIR", git_dir().string()},
      {"GIT_COMMON_DIR", git_dir().string()},
      {"GIT_WORK_TREE", repo_.string()},
      {"GIT_INDEX_FILE", (git_dir() / "index").string()},
      {"GIT_OBJECT_DIRECTORY", (git_dir() / "objects").string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_SYSTEM", "/dev/null"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_COUNT", "0"},
      {"GIT_ATTR_NOSYSTEM", "1"},
      {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_NO_LAZY_FETCH", "1"},
      {"GIT_NO_REPLACE_OBJECTS", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_PROTOCOL_FROM_USER", "0"},
      {"GIT_ALLOW_PROTOCOL", ""},
      {std::string(source_git_command::kLibraryPathVariable), tree_.library().string()},
      // Set by the watchdog shell itself: the directory the child was anchored in.
      {"PWD", repo_.string()},
  };
  // The whole map is compared, so an extra variable fails the test just as a missing or changed
  // one does. A variable newly passed to the child has to be added to the list above.
  EXPECT_EQ(env, expected);
  // Two plain options and ten -c pairs make 22 arguments. A new fixed option changes both this
  // count and the list below.
  const std::vector<std::string> args(calls[0].args.begin(), calls[0].args.begin() + 22);
  EXPECT_EQ(args,
            (std::vector<std::string>{
                "--no-pager", "--no-optional-locks",        "-c", "gc.auto=0",
                "-c",         "maintenance.auto=false",     "-c", "fetch.writeCommitGraph=false",
                "-c",         "core.hooksPath=/dev/null",   "-c", "core.fsmonitor=false",
                "-c",         "core.untrackedCache=false",  "-c", "core.attributesFile=/dev/null",
                "-c",         "core.autocrlf=false",        "-c", "protocol.allow=never",
                "-c",         "core.excludesFile=/dev/null"}));
  EXPECT_EQ(calls[0].args.back(), "--git-dir");
}

TEST_F(GitReadTest, ConfigurationIsReadWithTheRepositoryOutOfSight) {
  git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  auto out = reader().read({"config", "--file", (git_dir() / "config").string(), "--list"}, 65536,
                           control());
  ASSERT_TRUE(out) << out.error().user_text();
  const auto call = tree_.git_calls().at(0);
  // Any one of these five would lead git back to the repository, while this read names its file by
  // an absolute path and needs none of them.
  for (const char* hidden :
       {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"})
    EXPECT_FALSE(call.environment.contains(hidden)) << hidden;
  EXPECT_EQ(call.environment.at("GIT_CEILING_DIRECTORIES"), workspace_->path().string());
  EXPECT_EQ(call.environment.at("PWD"), workspace_->path().string());
}

TEST_F(GitReadTest, DeclaredFilterDriversAreSwitchedOffInEveryCommand) {
  git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  auto& r = reader();
  // The names are added out of order on purpose: lfs goes in first, yet crypt comes first in the
  // expected arguments, because the reader keeps its drivers in a sorted set.
  r.add_filter_driver("lfs");
  r.add_filter_driver("crypt");
  ASSERT_TRUE(r.read({"ls-files"}, 4096, control()));
  const auto args = tree_.git_calls().at(0).args;
  const auto at = std::find(args.begin(), args.end(), "core.excludesFile=/dev/null");
  ASSERT_NE(at, args.end());
  // Each driver takes four -c pairs, and they stand before ls-files because git accepts -c only
  // ahead of the subcommand. The pair required=false goes with the emptied commands, since git
  // treats a required filter that cannot run as an error.
  const std::vector<std::string> after(at + 1, args.end());
  EXPECT_EQ(after, (std::vector<std::string>{
                       "-c", "filter.crypt.clean=", "-c", "filter.crypt.smudge=", "-c",
                       "filter.crypt.process=", "-c", "filter.crypt.required=false", "-c",
                       "filter.lfs.clean=", "-c", "filter.lfs.smudge=", "-c",
                       "filter.lfs.process=", "-c", "filter.lfs.required=false", "ls-files"}));
}

TEST_F(GitReadTest, OnlyACleanExitCountsExceptShowRefWithoutRefs) {
  git_fixture::make_repository(repo_);
  auto& r = reader();
  // With no commit and no ref, show-ref prints nothing and exits with a failure status. For this
  // form of the command that means an empty list, so the read succeeds with zero bytes.
  auto no_refs = r.read({"show-ref", "--head"}, 4096, control());
  ASSERT_TRUE(no_refs) << no_refs.error().user_text();
  EXPECT_EQ(no_refs->size(), 0u);
  // Plain show-ref finds nothing in the same repository and is still refused, so the exception
  // does not cover the subcommand as a whole. The rev-parse call fails because HEAD has no commit
  // to resolve to.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show-ref"}, {"rev-parse", "--verify", "HEAD"}}) {
    auto failed = r.read(args, 4096, control());
    ASSERT_FALSE(failed) << args[0];
    EXPECT_EQ(failed.error().kind(), Kind::DependencyUnavailable) << args[0];
  }
}

TEST_F(GitReadTest, AGitCommandOverItsTimeLimitIsABoundOfThirtySeconds) {
  git_fixture::make_repository(repo_);
  auto& r = reader();
  // Thirty seconds pass at once.
  const test_support::TickingClock clock;
  InspectionLimits limits;
  limits.stop_grace = std::chrono::seconds(10);
  auto ticking = InspectionControl::create(std::stop_token{}, limits, clock).value();
  auto out =
      r.read({"status", std::string(git_fixture::RuntimeTree::kHangArgument)}, 4096, ticking);
  ASSERT_FALSE(out);
  // With the default deadline, the limit on a single command is reached first. Both the maximum
  // and the amount reported are 30000 milliseconds.
  EXPECT_EQ(out.error(), SourceFault::bound_exceeded(SourceLimit::ElapsedMillis, 30000, 30000));
  // The hanging child must be gone from the process slot by the time the fault is returned,
  // because the next read uses the same slot.
  EXPECT_TRUE(slot_.empty());

  // An inspection deadline shorter than the thirty seconds takes over as the bound: 10.5 seconds
  // give a maximum of 10500, not 30000.
  limits.deadline = std::chrono::milliseconds(10500);
  auto shorter = InspectionControl::create(std::stop_token{}, limits, clock).value();
  auto cut =
      r.read({"status", std::string(git_fixture::RuntimeTree::kHangArgument)}, 4096, shorter);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().bound(), SourceLimit::ElapsedMillis);
  EXPECT_EQ(cut.error().max(), 10500u);
}

TEST_F(GitReadTest, AReplacedRepositoryDirectoryIsNoticed) {
  git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  // The reader has to exist before the swap, since it holds the boundary of the first directory.
  // The second repository has the same path and the same file, so only the identity of the
  // directory gives it away.
  auto& r = reader();
  fs::rename(repo_, base_ / "moved");
  git_fixture::make_repository(repo_, {{"a.txt", "a\n"}});
  auto out = r.read({"ls-files"}, 4096, control());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), Kind::SourceChanged);
  // The change is found before a child is started, so no git call is recorded.
  EXPECT_TRUE(tree_.git_calls().empty());
}

TEST_F(GitReadTest, IgnoredUntrackedPathsKeepTheSlashOfWhollyIgnoredDirectories) {
  git_fixture::make_repository(repo_, {{".gitignore", "build/\n*.log\n"}, {"src/a.c", "x"}});
  test_support::write_file(repo_ / "a.log", "log");
  fs::create_directories(repo_ / "build/deep");
  test_support::write_file(repo_ / "build/deep/out.o", "o");
  test_support::write_file(repo_ / "untracked.txt", "u");
  auto ignored = reader().ignored_paths(control());
  ASSERT_TRUE(ignored) << ignored.error().user_text();
  // Everything under build/ is ignored, so the directory stands for build/deep/out.o and keeps its
  // slash. The file untracked.txt is untracked but matches no pattern, so it is left out.
  EXPECT_EQ(*ignored, (std::set<std::string>{"a.log", "build/"}));
}

TEST(NulPathList, ReadsPortablePathsAndRefusesTheRest) {
  using source_git_read_view::nul_path_list;
  // The length of 15 takes in the literal's own terminator, so three NULs follow a/c. The empty
  // pieces between them add no path.
  auto good = nul_path_list(std::string_view("b\0build/\0a/c\0\0", 15));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::set<std::string>{"a/c", "b", "build/"}));
  // These four bytes end in a lone UTF-8 lead byte and have no closing NUL.
  EXPECT_EQ(nul_path_list("caf\xc3").error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(nul_path_list(std::string_view("../x\0", 5)).error().kind(), Kind::UnsafePath);
  EXPECT_EQ(nul_path_list(std::string_view("/abs\0", 5)).error().kind(), Kind::UnsafePath);
}

TEST_F(GitReadTest, NothingTheRepositoryConfiguresIsStarted) {
  const auto marker = base_ / "started";
  const auto program = base_ / "program";
  // The script writes its name and arguments to the marker and then passes its input through, so
  // it would work as a filter and leave a trace if git ever started it.
  test_support::write_file(program,
                           "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(program, fs::perms::owner_all);
  // The commit is made before the driver is configured, so the setup itself cannot start the
  // program and create the marker.
  git_fixture::make_repository(repo_,
                               {{".gitattributes", "* filter=evil diff=evil\n"}, {"a.txt", "a\n"}});
  append(git_dir() / "config",
         "[core]\n\tfsmonitor = " + program.string() + "\n\thooksPath = " + base_.string() +
             "\n[filter \"evil\"]\n\tclean = " + program.string() +
             "\n\tsmudge = " + program.string() + "\n\tprocess = " + program.string() +
             "\n\trequired = true\n[diff \"evil\"]\n\ttextconv = " + program.string() +
             "\n[diff]\n\texternal = " + program.string() + "\n");
  // A changed file makes status compare contents, which is where git would run the clean filter.
  test_support::write_file(repo_ / "a.txt", "changed\n");
  auto& r = reader();
  // Reading the metadata comes first, so that the driver named in the config is known to the
  // reader and switched off in the commands that follow.
  auto vetted = source_copy_git::metadata(r, control());
  ASSERT_TRUE(vetted) << vetted.error().user_text();
  EXPECT_EQ(r.filter_drivers(), std::set<std::string>{"evil"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--porcelain"}, {"ls-files", "--stage", "-z"}}) {
    auto out = r.read(args, 1 << 20, control());
    EXPECT_TRUE(out) << args[0] << ": " << out.error().user_text();
  }
  // With --batch, cat-file takes object names from standard input, which is what the last argument
  // supplies.
  auto blob = r.read({"cat-file", "--batch"}, 1 << 20, control(), std::string_view("HEAD:a.txt\n"));
  EXPECT_TRUE(blob) << blob.error().user_text();
  // On failure the marker's text is printed and tells which setting started the program and with
  // what arguments.
  EXPECT_FALSE(fs::exists(marker)) << test_support::read_file(marker);
}

}  // namespace
}  // namespace caldermoss::imports::reader_fixture
