/*
 * Finds which paths of a folder Git's ignore rules exclude by walking it one level at a time. For
 * each directory, visit copies its .gitignore into the skeleton and queues its entries;
 * check_batch sends the queue through the query, collects the ignored paths and passes the
 * remaining directories on to the next level. A directory's rules must be in the skeleton before
 * its entries are queried. files_only_query supplies a query that runs Git through files_only_run,
 * while scan accepts any function of that shape.
 */
#include "imports/source/git/read_view/skeleton.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "file_access/owned_directory.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/git/command/source_git_command.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "source_sensitive/source_sensitive.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/ascii.hpp"

namespace caldermoss::imports::source_git_read_view {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using file_access::FileIdentity;
using source_fault::SourceLimit;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

std::string child_path(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

struct Level {
  std::string path;  // "" for the root
  FileIdentity identity;
};

// A queued entry waiting for Git's answer. A generated directory is still put to the query, but is
// neither entered nor counted when Git does not list it.
struct Candidate {
  enum class Kind { descend, leaf, generated };
  std::string path;  // a directory with its trailing "/"
  FileIdentity identity;
  Kind kind;
};

// Good for one run: the counters keep adding up and run moves the result out. The control and the
// query are held by reference and must outlive the scan.
class IgnoreScan {
 public:
  // A batch never exceeds the entry limit: a limit of 100 gives batches of 100, a limit of 10000
  // gives batches of 4096.
  IgnoreScan(const InspectionControl& control, const skeleton::IgnoreQuery& query)
      : control_(control),
        query_(query),
        limit_(control.limits().max_entries),
        capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(limit_, kIgnoreBatch))) {}

  std::expected<std::set<std::string>, SourceFault> run(const SourceDirectory& root,
                                                        const SourceDirectory& skeleton) {
    // A limit of zero fails even for an empty folder, before the batch capacity of zero derived
    // from it is used.
    if (limit_ == 0)
      return std::unexpected(SourceFault::bound_exceeded(SourceLimit::Entries, 0, 1));
    std::vector<Level> current{{"", root.identity()}};
    for (std::uint64_t level = 0; !current.empty(); ++level) {
      CALDERMOSS_CHECK(control_.check());
      // The root is level 0, so a max_depth of 2 permits levels 0, 1 and 2. A directory queued for
      // level 3 fails the scan instead of being left out.
      if (level > control_.limits().max_depth) {
        return std::unexpected(
            SourceFault::bound_exceeded(SourceLimit::Depth, control_.limits().max_depth, level));
      }
      for (const auto& directory : current)
        CALDERMOSS_CHECK(visit(root, skeleton, directory));
      // The last, partly filled batch may still hold directories to enter, so it has to be
      // answered before next_ becomes the current level.
      CALDERMOSS_CHECK(check_batch());
      current = std::move(next_);
      next_.clear();
    }
    return std::move(ignored_);
  }

 private:
  std::expected<void, SourceFault> visit(const SourceDirectory& root,
                                         const SourceDirectory& skeleton, const Level& level) {
    CALDERMOSS_TRY(directory, root.relative_directory(level.path));
    // The identity was recorded when the parent was listed. A directory replaced since then fails
    // the scan.
    if (directory.identity() != level.identity)
      return fault(Kind::SourceChanged);
    // Comes before any entry is queued, because a full batch is sent to Git from inside the loop
    // below.
    CALDERMOSS_CHECK(copy_gitignore(directory, skeleton, level.path));

    // Listed up to the fixed ceiling, not the caller's entry limit: that limit applies in
    // check_batch, where ignored entries are already left out.
    CALDERMOSS_TRY(names, directory.names(source_fault::kMaxEntriesCeiling, control_));
    for (const auto& name : names) {
      CALDERMOSS_CHECK(control_.check());
      // Compared without regard to case and at every level, so ".GIT" in a nested folder is
      // skipped too.
      if (text::ascii_iequals(name, ".git"))
        continue;
      const auto path = child_path(level.path, name);
      CALDERMOSS_CHECK(source_manifest::portable_path(path));
      CALDERMOSS_TRY(entry, directory.metadata(name));
      // The name was listed a moment ago, so missing metadata means the folder changed during the
      // walk.
      if (!entry)
        return fault(Kind::SourceChanged);
      Candidate candidate{path, *entry, Candidate::Kind::leaf};
      if (entry->is_directory()) {
        // A pattern such as "build/" matches directories only; the slash marks the path as one
        // even if the skeleton has no such directory.
        candidate.path += '/';
        candidate.kind =
            source_sensitive::classify(path) == source_sensitive::SensitivityClass::generated
                ? Candidate::Kind::generated
                : Candidate::Kind::descend;
      }
      batch_.push_back(std::move(candidate));
      if (batch_.size() >= capacity_)
        CALDERMOSS_CHECK(check_batch());
    }
    // Done last, so that the check comes after the listing and all the metadata reads.
    return directory.revalidate();
  }

  std::expected<void, SourceFault> copy_gitignore(const SourceDirectory& directory,
                                                  const SourceDirectory& skeleton,
                                                  const std::string& path) {
    // A .gitignore that is absent or not a regular file adds no rules and is not an error.
    CALDERMOSS_TRY(entry, directory.metadata(".gitignore"));
    if (!entry || !entry->is_regular())
      return {};
    // The copy keeps its relative place, since Git applies a .gitignore to the directory it lies
    // in: the rules of "src/app" go to "src/app/.gitignore".
    CALDERMOSS_TRY(
        place, file_access::owned_directory::parent_for(skeleton, child_path(path, ".gitignore")));
    CALDERMOSS_TRY(copy,
                   file_access::owned_directory::create_file(place.first, place.second, false));
    CALDERMOSS_TRY(streamed, directory.stream(".gitignore", control_.limits().max_file_bytes,
                                              control_, copy.get()));
    // A write error that only shows up here still fails the scan before Git reads the copy.
    if (::fsync(copy.get()) != 0)
      return fault(Kind::AccessDenied);
    // Ties the copied bytes to the entry examined above; a file swapped between the two steps is
    // refused.
    if (streamed.identity != *entry)
      return fault(Kind::SourceChanged);
    return {};
  }

  // Returns early on an empty batch, because files_only_run accepts "nothing ignored" only for a
  // query that had input.
  std::expected<void, SourceFault> check_batch() {
    if (batch_.empty())
      return {};
    std::string input;
    for (const auto& c : batch_) {
      // NUL cannot occur in a path, so "a" and "b/" are sent unambiguously as "a\0b/\0".
      input += c.path;
      input += '\0';
    }
    CALDERMOSS_TRY(output, query_(input));
    CALDERMOSS_TRY(listed, nul_path_list(output.reveal()));
    for (const auto& path : listed) {
      // Summed over all batches, with one byte per path for its separator, so the bound covers the
      // whole scan and not a single answer.
      output_total_ += path.size() + 1;
      if (output_total_ > kIgnoreOutputBytes) {
        return std::unexpected(SourceFault::bound_exceeded(SourceLimit::OutputBytes,
                                                           kIgnoreOutputBytes, output_total_));
      }
    }
    for (auto& c : batch_) {
      if (listed.contains(c.path))
        continue;
      if (c.kind == Candidate::Kind::descend) {
        // Directories and files are counted apart, so each may reach the limit. With a limit of
        // 10, the eleventh directory that is not ignored fails.
        if (++directories_ > limit_)
          return std::unexpected(
              SourceFault::bound_exceeded(SourceLimit::Entries, limit_, directories_));
        // Level paths carry no trailing slash; keeping it would make child_path build "src//a".
        c.path.pop_back();
        next_.push_back(Level{std::move(c.path), c.identity});
      } else if (c.kind == Candidate::Kind::leaf && !c.path.ends_with('/')) {
        if (++files_ > limit_)
          return std::unexpected(SourceFault::bound_exceeded(SourceLimit::Entries, limit_, files_));
      }
    }
    // merge takes the paths out of listed, so it must follow the loop that looks them up there.
    ignored_.merge(listed);
    batch_.clear();
    return {};
  }

  const InspectionControl& control_;
  const skeleton::IgnoreQuery& query_;
  std::uint64_t limit_;
  std::size_t capacity_;
  // The directories of the next level, filled by check_batch and taken over by run once the
  // current level is finished.
  std::vector<Level> next_;
  std::vector<Candidate> batch_;
  std::uint64_t directories_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t output_total_ = 0;
  std::set<std::string> ignored_;
};

}  // namespace

// The status tested at the end is a raw wait status, in which exit code 1 appears as 256 (1 << 8).
std::expected<secret::SecretBuffer, SourceFault> files_only_run(
    const NativeImportRuntime& runtime, GitProcess& process, const InspectionWorkspace& workspace,
    const FilesOnlyRepository& repository, const std::vector<std::string>& arguments,
    std::string_view input, const InspectionControl& control) {
  CALDERMOSS_TRY(git, source_git_command::environment(runtime, workspace.path()));
  // Every location is named outright, so Git does not go looking for a repository of its own.
  git.env("GIT_DIR", repository.git_dir.string())
      .env("GIT_COMMON_DIR", repository.common_dir.string())
      .env("GIT_WORK_TREE", repository.work_tree.string())
      .env("GIT_INDEX_FILE", repository.index.string())
      .env("GIT_OBJECT_DIRECTORY", (repository.common_dir / "objects").string());
  for (const auto& a : arguments)
    git.arg(a);
  CALDERMOSS_TRY(work_tree, SourceDirectory::open_matching(repository.work_tree,
                                                           file_access::identities_equal));
  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(git), workspace.path()));
  CALDERMOSS_CHECK(source_git_command::anchor(supervised.command, work_tree));
  // The shorter of the caller's deadline and the fixed Git time limit applies.
  const auto limit = std::min<std::chrono::nanoseconds>(control.limits().deadline,
                                                        std::chrono::seconds(kGitTimeLimitSeconds));
  auto run = source_sensitive_process::run_sensitive_inner(
      process, std::move(supervised.command),
      {kIgnoreOutputBytes, source_sensitive_process::kStderrCeiling, limit}, control, input);
  // Released as soon as the run is over, before its result is examined, so failures release it
  // too.
  supervised.watch.reset();
  if (!run)
    return std::unexpected(run.error());
  // Only a query with input may answer 1 (check-ignore: nothing ignored). Any other end means Git
  // could not read what it was given, which is the folder's metadata.
  if (run->status != 0 && !(run->status == 256 && !input.empty()))
    return fault(Kind::UnsupportedGitMetadata);
  return std::move(run->stdout_bytes);
}

namespace skeleton {

std::expected<std::set<std::string>, SourceFault> scan(const SourceDirectory& root,
                                                       const SourceDirectory& skeleton,
                                                       const InspectionControl& control,
                                                       const IgnoreQuery& query) {
  IgnoreScan scan(control, query);
  return scan.run(root, skeleton);
}

IgnoreQuery files_only_query(const NativeImportRuntime& runtime, GitProcess& process,
                             const InspectionWorkspace& workspace,
                             const FilesOnlyRepository& repository,
                             const InspectionControl& control) {
  // Only the repository is captured by value. The runtime, process, workspace and control must
  // outlive the returned query.
  return [&runtime, &process, &workspace, repository, &control](std::string_view input) {
    // --no-index applies the rules without consulting the index; -z with --stdin matches the NUL
    // framing check_batch writes and reads.
    return files_only_run(runtime, process, workspace, repository,
                          {"check-ignore", "--no-index", "-z", "--stdin"}, input, control);
  };
}

}  // namespace skeleton
}  // namespace caldermoss::imports::source_git_read_view
