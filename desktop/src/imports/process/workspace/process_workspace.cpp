/*
 * Clones a verified copy into a destination, checks out one exact commit there, and digests a
 * workspace's tracked state so that two moments can be compared. Git reads the copy or workspace
 * through a `VerificationGitView` built from it for that one run; only the checkout works on the
 * destination's own `.git`. `tracked_state` reaches Git through `git`, then reads the working
 * files itself. Calls run in sequence and stop at the first failure, which comes back as a
 * `SourceFault`.
 */
#include "imports/process/workspace/process_workspace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "digest/digest.hpp"
#include "file_access/path.hpp"
#include "imports/process/git/view/process_git_view.hpp"
#include "imports/source/copy/verification/source_copy_verification.hpp"
#include "imports/source/files/manifest/source_manifest.hpp"
#include "imports/source/git/records/source_git_records.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::imports::process_workspace {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using process_git_view::VerificationGitView;

constexpr std::string_view kSha1WorkConfig = "[core]\nrepositoryformatversion=0\nbare=false\n";
// Git honours `objectformat` only under repository format version 1, so a repository with 64-digit
// ids needs both settings.
constexpr std::string_view kSha256WorkConfig =
    "[core]\nrepositoryformatversion=1\nbare=false\n[extensions]\nobjectformat=sha256\n";

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// A nonzero exit counts as failure just like a fault, which lets `diff --quiet` report a
// difference through its exit code alone.
bool ended_cleanly(const GitRun& run) {
  return !run.fault && run.code == 0;
}

// Payloads, the copy and the workspaces a command runs in are written by the user, the command
// and Git itself; what they hold is judged by their files and by Git, not by their times.
std::expected<SourceDirectory, SourceFault> open(const fs::path& path) {
  return SourceDirectory::open_place(path);
}

// A retained child may still read the view, so it stays until the run's cleanup.
std::expected<void, SourceFault> release(const GitChildren& children, VerificationGitView view,
                                         const InspectionControl& control) {
  // Verified before the retained check, so a view that fails verification fails the call even when
  // its cleanup is put off.
  CALDERMOSS_CHECK(view.verify());
  if (children.retained())
    return {};
  return VerificationGitView::cleanup(std::move(view), control);
}

// The clone's configuration replaced whole: its remote and branch settings go with it.
std::expected<void, SourceFault> minimal_config(const fs::path& destination, bool sha256) {
  auto work = open(destination);
  if (!work)
    return fault(Kind::AccessDenied);
  auto git_dir = work->directory(".git");
  if (!git_dir)
    return fault(Kind::AccessDenied);
  // Without `O_CREAT` the file must already exist, so the clone has to come first. `O_NOFOLLOW`
  // refuses a symbolic link in its place, which would otherwise send the truncation and the write
  // elsewhere.
  unique_fd::UniqueFd config(
      ::openat(git_dir->fd(), "config", O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!config)
    return fault(Kind::AccessDenied);
  const std::string_view text = sha256 ? kSha256WorkConfig : kSha1WorkConfig;
  std::size_t written = 0;
  // A write may take only part of the text, so the loop resumes at `written`. An interrupted call
  // is retried; any other error, or a write of zero bytes, fails instead of looping forever.
  while (written < text.size()) {
    const ssize_t n = ::write(config.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return fault(Kind::AccessDenied);
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(config.get()) != 0)
    return fault(Kind::AccessDenied);
  return {};
}

// Splits `ls-files -z` output: "a\0b\0" gives "a" and "b". Empty parts are dropped, and a last
// part without its NUL is kept. The results point into `bytes`, which must outlive them.
std::vector<std::string_view> nul_separated(std::string_view bytes) {
  std::vector<std::string_view> parts;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    const auto part = bytes.substr(0, end);
    if (!part.empty())
      parts.push_back(part);
    if (end == std::string_view::npos)
      break;
    bytes.remove_prefix(end + 1);
  }
  return parts;
}

}  // namespace

// `expected` is the full commit id in hex; its length also selects the object format, 64 digits
// meaning SHA-256. The order matters: clone without checkout, replace the configuration, then
// check out, so that the checkout reads the minimal configuration and not the one the clone wrote.
std::expected<void, SourceFault> clone_into(const GitChildren& children,
                                            const VerificationRuntime& runtime,
                                            const Environment& environment,
                                            const SourceDirectory& copy, std::string_view expected,
                                            const fs::path& destination,
                                            const InspectionControl& control) {
  CALDERMOSS_TRY(payload_path, children.payload());
  CALDERMOSS_TRY(payload, open(payload_path));
  CALDERMOSS_TRY(view, VerificationGitView::create(payload, copy, control));
  // Checked before Git runs, so a copy standing at another commit leaves the destination
  // untouched.
  if (view.commit() != expected)
    return fault(Kind::SourceChanged);
  const fs::path& program = runtime.tools().git.resolved;
  CALDERMOSS_TRY(upload_pack, process_git_view::quote_program(program));
  CALDERMOSS_TRY(view_path, file_access::path_text(view.path()));
  CALDERMOSS_TRY(destination_path, file_access::path_text(destination));
  CALDERMOSS_TRY(git, file_access::path_text(program));
  // `--no-local` makes Git use its normal transport even though the source is a path, so objects
  // are transferred rather than copied or linked as files.
  const std::vector<std::string> args = {"-c",
                                         "core.hooksPath=/dev/null",
                                         "-c",
                                         "init.templateDir=",
                                         "clone",
                                         "--no-local",
                                         "--no-hardlinks",
                                         "--no-checkout",
                                         "--upload-pack=" + upload_pack,
                                         "--",
                                         view_path,
                                         destination_path};
  CALDERMOSS_TRY(cloned, children.run(git, args, environment, payload_path, kCloneTimeLimitMs));
  // Released before the exit is judged, so a failed clone still gives up its view, and a view that
  // fails verification is reported ahead of the clone's own failure.
  CALDERMOSS_CHECK(release(children, std::move(view), control));
  if (!ended_cleanly(cloned))
    return fault(Kind::EvidenceIncomplete);

  CALDERMOSS_CHECK(minimal_config(destination, expected.size() == 64));
  // `--detach` puts HEAD on the commit itself, with no branch needed. The trailing `--` keeps the
  // id from being read as a path.
  CALDERMOSS_TRY(checkout_args, process_git_view::arguments(
                                    destination / ".git", destination,
                                    {"checkout", "--detach", std::string(expected), "--"}));
  CALDERMOSS_TRY(checked_out,
                 children.run(git, checkout_args, environment, payload_path, kGitTimeLimitMs));
  if (!ended_cleanly(checked_out))
    return fault(Kind::PolicyUnavailable);
  return {};
}

// Returns stdout exactly as written, line ends and NULs included. Any unclean end becomes
// `SourceChanged`, whatever the reason. Each call builds and releases its own view, so
// `tracked_state` goes through three of them, or four when verifying.
std::expected<std::string, SourceFault> git(const GitChildren& children, const fs::path& program,
                                            const Environment& environment,
                                            const fs::path& workspace,
                                            const std::vector<std::string>& args) {
  CALDERMOSS_TRY(payload_path, children.payload());
  // A control of its own: the view's copies are bounded whatever the caller's limits are.
  CALDERMOSS_TRY(control,
                 InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{}));
  CALDERMOSS_TRY(payload, open(payload_path));
  CALDERMOSS_TRY(work, open(workspace));
  CALDERMOSS_TRY(view, VerificationGitView::create(payload, work, control));
  CALDERMOSS_TRY(full_args, process_git_view::arguments(view.path(), std::nullopt, args));
  CALDERMOSS_TRY(program_text, file_access::path_text(program));
  CALDERMOSS_TRY(ran,
                 children.run(program_text, full_args, environment, payload_path, kGitTimeLimitMs));
  CALDERMOSS_CHECK(release(children, std::move(view), control));
  if (!ended_cleanly(ran))
    return fault(Kind::SourceChanged);
  return std::move(ran.stdout_bytes);
}

// The digest covers HEAD, the staged listing, then one record per tracked path in Git's order:
// path, NUL, executable byte, link target or content digest, NUL. Untracked files don't count.
// `verify` adds checks but feeds nothing extra into the digest, so results with and without it are
// comparable.
std::expected<std::string, SourceFault> tracked_state(
    const GitChildren& children, const fs::path& program, const Environment& environment,
    const TrackedWorkspace& workspace, const InspectionControl& control, bool verify) {
  const auto run = [&](std::vector<std::string> args) {
    return git(children, program, environment, workspace.path, args);
  };
  CALDERMOSS_TRY(head_output, run({"rev-parse", "--verify", "HEAD"}));
  // `rev-parse` ends its output with a newline; untrimmed, the id would not equal `expected`, and
  // the length test for 64 digits below would fail.
  const std::string head(text::trim(head_output));
  if (verify) {
    if (head != workspace.expected)
      return fault(Kind::SourceChanged);
    // The output is unused: a staged difference from HEAD makes Git exit with 1, which `git` turns
    // into `SourceChanged`.
    CALDERMOSS_CHECK(
        run({"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv", "HEAD", "--"}));
  }
  CALDERMOSS_TRY(tracked, run({"ls-files", "-z"}));
  CALDERMOSS_TRY(root, open(workspace.path));
  digest::Sha256 state;
  state.update(head);
  CALDERMOSS_TRY(listing, run({"ls-files", "--stage", "-z"}));
  if (verify) {
    CALDERMOSS_TRY(entries, source_git_records::index(listing));
    source_copy_verification::FileListing files;
    for (auto& [path, entry] : entries)
      files.emplace(path, source_git_records::TreeFile{entry.object_id, entry.mode, 0});
    // The index was just found equal to HEAD, and HEAD to `expected`, so checking the files
    // against index entries ties them to the expected commit.
    CALDERMOSS_CHECK(
        source_copy_verification::verify_tracked_files(root, files, head.size() == 64, control));
  }
  // Modes and object ids from the index enter the digest, so staging a change alters the result
  // even if the working files stay the same.
  state.update(listing);

  const auto& limits = control.limits();
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  for (const auto path : nul_separated(tracked)) {
    CALDERMOSS_CHECK(control.check());
    // Exactly `max_entries` paths pass; with a limit of 2, the third fails.
    if (++count > limits.max_entries)
      return fault(Kind::LimitExceeded);
    CALDERMOSS_CHECK(source_manifest::portable_path(path));
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Holds the opened parent for as long as the reference below uses it. For "bin/run" the parent
    // is "bin" and the name "run"; a path without a slash is looked up in `root`.
    std::optional<SourceDirectory> nested;
    if (slash != std::string_view::npos) {
      CALDERMOSS_TRY(parent, root.relative_directory(path.substr(0, slash)));
      nested.emplace(std::move(parent));
    }
    const SourceDirectory& parent = nested ? *nested : root;
    CALDERMOSS_TRY(entry, parent.metadata(name));
    // A path that is still in the index but gone from the workspace is a fault, not a state to
    // digest.
    if (!entry)
      return fault(Kind::SourceChanged);
    state.update(path);
    state.update(std::string_view("\0", 1));
    // Any execute bit gives 1, so 0755 gives 1 and 0644 gives 0; other permission changes don't
    // show here.
    state.update((entry->mode & 0111) != 0 ? std::string_view("\x01", 1)
                                           : std::string_view("\0", 1));
    // A link is recorded by its target text and is not followed, so what it points to has no
    // effect.
    if (entry->is_link()) {
      CALDERMOSS_TRY(target, parent.read_link(name));
      if (!text::is_valid_utf8(target))
        return fault(Kind::UnsafePath);
      state.update(target);
    } else {
      CALDERMOSS_TRY(content, parent.stream(name, limits.max_file_bytes, control));
      // Summed after each file is read, with `max_file_bytes` bounding the single read. Links add
      // nothing to the total.
      total += content.identity.bytes;
      if (total > limits.max_total_bytes)
        return fault(Kind::LimitExceeded);
      auto raw = digest::from_hex(content.digest);
      if (!raw)
        return fault(Kind::EvidenceIncomplete);
      state.update(std::span<const std::byte>(*raw));
    }
    // Closes the record, so a link target cannot run into the next path; neither can contain a
    // NUL.
    state.update(std::string_view("\0", 1));
  }
  auto finished = state.finish();
  if (!finished)
    return fault(Kind::EvidenceIncomplete);
  return digest::hex(std::span<const unsigned char>(*finished));
}

}  // namespace caldermoss::imports::process_workspace
