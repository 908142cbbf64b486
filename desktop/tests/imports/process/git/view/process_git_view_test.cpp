/*
 * Checks a small bare repository through which git can read a project's objects without reading
 * the project's configuration. Project makes a real committed repository and an owner-only parent;
 * create builds a view in that parent, verify reports a project that has changed since, and
 * cleanup removes the view only if that check passes. Some tests run the machine's own git through
 * the view with the options from arguments, and the last two check those options and the shell
 * quoting without a view.
 */
#include "imports/process/git/view/process_git_view.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "git_fixture/git_fixture.hpp"
#include "process/process.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_git_view {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using test_support::read_file;
using test_support::write_file;

InspectionControl control() {
  return *InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{});
}

SourceDirectory open(const fs::path& path) {
  return *SourceDirectory::open_matching(path, file_access::identities_equal);
}

// Comparing the whole set of names makes a test fail on an extra entry as well as on a missing
// one.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// A committed project and a private parent for its views.
struct Project {
  explicit Project(const std::vector<std::string>& init = {}) {
    base = fs::canonical(temp.path());
    root = base / "project";
    parent = base / "payload";
    // The second argument makes the new directory take its attributes from base; the next call
    // then sets it to owner-only, whatever was taken over.
    fs::create_directory(parent, base);
    fs::permissions(parent, fs::perms::owner_all);
    fs::create_directories(root);
    // The branch is named here so that the result does not depend on the default branch configured
    // on the machine.
    std::vector<std::string> args = {"init", "-q", "-b", "main"};
    args.insert(args.end(), init.begin(), init.end());
    git_fixture::git(root, args);
    git_fixture::commit_files(root, {{"a.txt", "a\n"}}, "first");
    commit = git_fixture::git(root, {"rev-parse", "HEAD"});
    // rev-parse ends its output with a newline. Without it commit is exactly the id, 40 digits for
    // SHA-1 or 64 for SHA-256, and tests add the newline again where a file needs one.
    commit.pop_back();
  }
  // Each call opens both directories again and makes a separate view, so several views of one
  // project can exist side by side.
  std::expected<VerificationGitView, SourceFault> view() const {
    return VerificationGitView::create(open(parent), open(root), control());
  }

  test_support::TempDir temp;
  fs::path base, root, parent;
  std::string commit;
};

// This machine's git against the view, with the view's locked-down options.
std::string view_git(const VerificationGitView& view, const std::vector<std::string>& extra) {
  auto args = *arguments(view.path(), std::nullopt, extra);
  process::LaunchOptions o;
  o.executable = fs::path("/usr/bin/git");
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // HOME leads nowhere and the two GIT_CONFIG variables shut out the system and user files, which
  // leaves the view's config and the command line as the sources of settings.
  o.environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_CONFIG_GLOBAL=/dev/null"};
  o.out = process::Stdio::pipe();
  o.err = process::Stdio::pipe();
  auto r = process::run(std::move(o), {.time_limit = std::chrono::seconds(30)});
  // A launch that fails and a git that exits with an error both fail the test, but the function
  // still returns: an empty string if there was no result, otherwise whatever git had printed.
  EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_text : r.error().message);
  return r ? r->stdout_text : "";
}

TEST(VerificationGitView, HoldsItsOwnMinimalRepositoryAtTheProjectsCommit) {
  Project p;
  auto view = p.view();
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->name().starts_with("git-view-"));
  EXPECT_EQ(view->path(), p.parent / view->name());
  EXPECT_EQ(entries(view->path()),
            (std::set<std::string>{"HEAD", "config", "index", "objects", "refs"}));
  // HEAD holds the commit id itself and not a branch name, which is why refs can stay empty.
  EXPECT_EQ(read_file(view->path() / "HEAD"), p.commit + "\n");
  EXPECT_EQ(read_file(view->path() / "config"), "[core]\nrepositoryformatversion=0\nbare=true\n");
  // The objects are not copied. Git finds them through the alternates file, so the view is of use
  // only while the project's object directory is in place.
  EXPECT_EQ(read_file(view->path() / "objects/info/alternates"),
            (p.root / ".git/objects").string() + "\n");
  EXPECT_TRUE(entries(view->path() / "refs").empty());
  EXPECT_EQ(read_file(view->path() / "index"), read_file(p.root / ".git/index"));
  struct stat st {};
  ASSERT_EQ(::stat(view->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((view->path() / "HEAD").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Git reads the project's objects through it, and nothing of the project's configuration.
  write_file(p.root / ".git/config", "[core]\n\tbare = false\n[alias]\n\tboom = !false\n");
  EXPECT_EQ(view_git(*view, {"cat-file", "-t", "HEAD"}), "commit\n");
  // The project's config now says bare = false and defines an alias; neither may appear in this
  // list.
  EXPECT_EQ(view_git(*view, {"config", "--list", "--local"}),
            "core.repositoryformatversion=0\ncore.bare=true\n");
}

TEST(VerificationGitView, ASha256RepositoryGetsTheSha256Configuration) {
  Project p({"--object-format=sha256"});
  // 64 digits prove that git really made a SHA-256 repository; with a 40-digit id the rest of the
  // test would show nothing about it.
  ASSERT_EQ(p.commit.size(), 64u);
  auto view = p.view();
  ASSERT_TRUE(view.has_value());
  // Git accepts the objectformat extension only with repositoryformatversion 1, so the two
  // settings have to change together.
  EXPECT_EQ(read_file(view->path() / "config"),
            "[core]\nrepositoryformatversion=1\nbare=true\n[extensions]\nobjectformat=sha256\n");
  EXPECT_EQ(view_git(*view, {"cat-file", "-t", "HEAD"}), "commit\n");
}

TEST(VerificationGitView, CopiesShallowAndLeavesOutWhatTheProjectLacks) {
  Project p;
  // Without an index the view is still created; it just has no index either.
  fs::remove(p.root / ".git/index");
  auto bare = p.view();
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(fs::exists(bare->path() / "index"));
  EXPECT_FALSE(fs::exists(bare->path() / "shallow"));

  write_file(p.root / ".git/shallow", p.commit + "\n");
  auto shallow = p.view();
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(read_file(shallow->path() / "shallow"), p.commit + "\n");

  // Either file appearing later is a change of what the view stands for.
  write_file(p.root / ".git/index", "x");
  // This view was made with neither an index nor a shallow file, and the project now has both.
  EXPECT_EQ(bare->verify().error(), SourceFault(Kind::SourceChanged));
  fs::remove(p.root / ".git/shallow");
  // This view holds a copy of a shallow file that the project no longer has, and the index it was
  // made without has appeared.
  EXPECT_EQ(shallow->verify().error(), SourceFault(Kind::SourceChanged));
}

TEST(VerificationGitView, RefusesProjectsItCannotViewSafely) {
  struct Case {
    const char* what;
    void (*change)(const Project&);
    Kind expected;
  };
  // A commondir file marks a worktree whose shared data lies elsewhere, and an alternates file
  // names a second object store, so both would lead out of the project's own .git. The two head
  // cases are faults of form: a detached id has to be complete and in lower case.
  const Case cases[] = {
      {"linked worktree",
       [](const Project& p) { write_file(p.root / ".git/commondir", "../main/.git\n"); },
       Kind::UnsafePath},
      {"borrowed objects",
       [](const Project& p) { write_file(p.root / ".git/objects/info/alternates", "/x\n"); },
       Kind::PolicyUnavailable},
      {"upper-case detached head",
       [](const Project& p) {
         // Changing only the case keeps the length and the number, so an id with ab12 in it now
         // has AB12 and is refused for its spelling alone.
         std::string id = p.commit;
         for (auto& c : id)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(p.root / ".git/HEAD", id + "\n");
       },
       Kind::EvidenceIncomplete},
      {"short head", [](const Project& p) { write_file(p.root / ".git/HEAD", "abc123\n"); },
       Kind::EvidenceIncomplete},
  };
  for (const auto& c : cases) {
    Project p;
    c.change(p);
    auto view = p.view();
    ASSERT_FALSE(view.has_value()) << c.what;
    EXPECT_EQ(view.error(), SourceFault(c.expected)) << c.what;
  }
}

TEST(VerificationGitView, CleanupRemovesTheViewOnlyWhileTheProjectIsUnchanged) {
  Project p;
  auto kept = p.view();
  auto removed = p.view();
  ASSERT_TRUE(kept && removed);
  // The path is copied first because cleanup takes over the view, and a moved-from view should not
  // be asked for it.
  const auto removed_path = removed->path();
  ASSERT_TRUE(VerificationGitView::cleanup(std::move(*removed), control()).has_value());
  EXPECT_FALSE(fs::exists(removed_path));

  const auto kept_path = kept->path();
  write_file(p.root / ".git/objects/info/alternates", "/elsewhere\n");
  EXPECT_EQ(kept->verify().error(), SourceFault(Kind::SourceChanged));
  // Cleanup makes the same check before it deletes. It has consumed the view object even when it
  // fails, but the directory stays on disk.
  EXPECT_EQ(VerificationGitView::cleanup(std::move(*kept), control()).error(),
            SourceFault(Kind::SourceChanged));
  EXPECT_TRUE(fs::exists(kept_path / "HEAD")) << "a failed check leaves the view";
}

TEST(VerificationGitView, AReplacedGitDirectoryFailsVerification) {
  Project p;
  auto view = p.view();
  ASSERT_TRUE(view.has_value());
  // The link leads to the very same directory with the same contents, so comparing files through
  // it would show no difference. The view must notice that .git itself is no longer that
  // directory.
  fs::rename(p.root / ".git", p.base / "moved-git");
  fs::create_directory_symlink(p.base / "moved-git", p.root / ".git");
  EXPECT_EQ(view->verify().error(), SourceFault(Kind::SourceChanged));
}

TEST(GitViewArguments, LockDownEveryCommandBeforeTheCallersArguments) {
  // Git takes its global options only before the subcommand, so this list has to come first. It
  // turns off hooks, the file system monitor, the user's attributes file and optional locks, and
  // prints unusual path names unquoted.
  const std::vector<std::string> common = {"--no-optional-locks",           "-c",
                                           "core.hooksPath=/dev/null",      "-c",
                                           "core.fsmonitor=false",          "-c",
                                           "core.attributesFile=/dev/null", "-c",
                                           "core.quotePath=false",          "--git-dir=/v/.git"};
  auto bare = arguments("/v/.git", std::nullopt, {"ls-files", "-z"});
  auto with_tree = arguments("/v/.git", fs::path("/v"), {"checkout"});
  ASSERT_TRUE(bare && with_tree);
  auto expected = common;
  // Without a work tree the list ends in --bare; with one, --work-tree takes its place.
  expected.insert(expected.end(), {"--bare", "ls-files", "-z"});
  EXPECT_EQ(*bare, expected);
  expected = common;
  expected.insert(expected.end(), {"--work-tree=/v", "checkout"});
  EXPECT_EQ(*with_tree, expected);
  // The byte 0xff cannot occur in UTF-8, so this path is refused instead of being passed on in
  // some altered form.
  EXPECT_EQ(arguments("/v\xff", std::nullopt, {}).error(), SourceFault(Kind::UnsafePath));
}

TEST(GitViewArguments, AQuotedProgramIsOneWordForTheShell) {
  const fs::path program = "/opt/it's here/git";
  auto quoted = quote_program(program);
  ASSERT_TRUE(quoted.has_value());
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, an
  // escaped quote is added and the text is opened again.
  EXPECT_EQ(*quoted, "'/opt/it'\\''s here/git' upload-pack");
  process::LaunchOptions o;
  o.executable = fs::path("/bin/sh");
  // printf repeats its format for each argument, so the bars show how the shell split the text.
  // Two words give two bars; if the space in the path had split it, there would be a third.
  o.argv = {"sh", "-c", "printf '%s|' " + *quoted};
  o.environment = {"PATH=/usr/bin:/bin"};
  o.out = process::Stdio::pipe();
  auto r = process::run(std::move(o), {.time_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, program.string() + "|upload-pack|");
  EXPECT_EQ(quote_program("/x\xff").error(), SourceFault(Kind::UnsafePath));
}

}  // namespace
}  // namespace caldermoss::imports::process_git_view
