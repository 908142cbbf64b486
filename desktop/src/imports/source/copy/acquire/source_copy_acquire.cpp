/*
 * Turns an admitted grant and its review into a repository whose files and commit are both
 * compared with the review's listing before promotion. Content is built in a Git workspace:
 * history for a local repository, checkout or init, approved changes, then a commit if one is
 * needed. Publication, the marker, the completion record and promotion follow in that order, and a
 * failing step ends the run with its fault, apart from the optional scratch proof. The copy, its
 * scratch directory, the workspace and the control carry the state from step to step. The
 * functions that take a JSON plan look for the operation directory before they open a copy.
 */
#include "imports/source/copy/acquire/source_copy_acquire.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"
#include "imports/source/copy/git/metadata.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/git/read_view/inspection.hpp"
#include "imports/source/git/read_view/read_view.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_copy_acquire {
namespace {

namespace owned = file_access::owned_directory;
namespace execution = source_copy_git_execution;
using source_copy::OwnedCopy;
using source_copy_git::CopyGitFacts;
using Kind = SourceFault::Kind;

// Already compact and with its keys in order, so it enters the record as it stands, while a GitHub
// policy goes through canonical() first.
constexpr std::string_view kLocalPublishing =
    R"({"integration":"review_before_merge","mode":"local_only"})";

// One path is the other or lies inside it, whole components compared.
bool contains_either(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Only as many components as the shorter path has are compared: /a/b and /a/b/c overlap, while
  // /a/b and /a/bc differ in their last component and do not. An empty component list leaves
  // nothing to compare and counts as an overlap.
  const auto pa = source_copy_types::path_components(a);
  const auto pb = source_copy_types::path_components(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  return std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(n), pb.begin());
}

std::expected<void, SourceFault> ensure_directory(const SourceDirectory& parent,
                                                  std::string_view name) {
  // An entry already under this name is left as it is, so the call also works on a scratch
  // directory that was set up earlier.
  CALDERMOSS_TRY(existing, parent.metadata(name));
  if (!existing)
    CALDERMOSS_CHECK(owned::create_directory(parent, name));
  return {};
}

std::expected<json::Value, SourceFault> parse_json(std::string_view text) {
  // The parser's own error is dropped; callers see unreadable JSON as incomplete evidence.
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*value);
}

std::expected<std::string, SourceFault> path_text(const std::filesystem::path& path) {
  // The JSON writer serves only as a test here: the path must be text that a request can carry.
  // The plain native string is returned, not its quoted JSON form.
  if (!json::write(json::Value(path.native())))
    return std::unexpected(Kind::UnsafePath);
  return path.native();
}

// A reader over the repository built in `tree`, with the layout it must have.
struct BuiltRepository {
  source_boundary::SourceBoundary boundary;
  source_git_read_view::InspectionWorkspace workspace;
};

std::expected<BuiltRepository, SourceFault> built_repository(const SourceDirectory& tree,
                                                             const SourceDirectory& scratch) {
  // The default stop token can never report a stop, so discovery runs under a control of its own
  // rather than the caller's.
  auto control = InspectionControl::create(std::stop_token{}, {});
  if (!control)
    return std::unexpected(control.error());
  CALDERMOSS_TRY(boundary, source_boundary::discover(tree.path(), *control));
  if (boundary.kind() != source_boundary::SourceBoundary::Kind::repository)
    return std::unexpected(Kind::EvidenceIncomplete);
  // The inspection workspace goes into the scratch directory's "tmp", which acquire() makes before
  // the first reader is built.
  CALDERMOSS_TRY(workspace,
                 source_git_read_view::InspectionWorkspace::create(scratch.path() / "tmp"));
  return BuiltRepository{std::move(boundary), std::move(workspace)};
}

// Builds a fresh reader for one call of `read`, after the repository's metadata could be read
// through it. The boundary and workspace behind the reader are locals that end with this call, so
// `read` must return values that do not refer to the reader.
template <class F>
auto with_reader(const SourceDirectory& tree, const SourceDirectory& scratch,
                 ApprovedReview& review, const InspectionControl& control, F&& read)
    -> decltype(read(std::declval<source_git_read_view::CopyGitReader&>())) {
  CALDERMOSS_TRY(built, built_repository(tree, scratch));
  source_git_read_view::CopyGitReader reader(*built.boundary.repository(), review.runtime(),
                                             review.git_process(), built.workspace);
  CALDERMOSS_CHECK(source_copy_git::metadata(reader, control));
  return read(reader);
}

std::expected<void, SourceFault> copy_history(const AcquisitionGrant& grant, ApprovedReview& review,
                                              const OwnedCopy& copy,
                                              const execution::GitWorkspace& workspace,
                                              const InspectionControl& control) {
  // The import service is given a view made over the held source root, not the root itself. The
  // view is bound to the workspace before the exchange and checked again after it, so a source
  // that moved or changed meanwhile is noticed before its history is used.
  CALDERMOSS_TRY(root, review.held_root());
  CALDERMOSS_TRY(view, source_git_read_view::GitReadView::create(workspace.workspace_directory(),
                                                                 root, control));
  CALDERMOSS_TRY(view_directory,
                 SourceDirectory::open_matching(view.path(), file_access::identities_equal));
  CALDERMOSS_CHECK(workspace.bind_source(copy, view_directory, control));
  CALDERMOSS_TRY(tree, workspace.tree());
  json::Value request = json::Value::object();
  CALDERMOSS_TRY(source_path, path_text(view.path()));
  CALDERMOSS_TRY(workspace_path, path_text(workspace.workspace_directory().path()));
  CALDERMOSS_TRY(destination_path, path_text(tree.path()));
  request["sourcePath"] = source_path;
  // The flags arrive as JSON text and are parsed, so the request nests them as a value instead of
  // a quoted string. A review that read no flags sends an explicit null.
  if (auto metadata = review.git_metadata()) {
    CALDERMOSS_TRY(value, parse_json(*metadata));
    request["metadata"] = std::move(value);
  } else {
    request["metadata"] = nullptr;
  }
  request["workspacePath"] = workspace_path;
  request["destinationPath"] = destination_path;
  // Calling an empty std::function would throw, so a grant without the exchange becomes an
  // ordinary fault.
  if (!grant.history)
    return std::unexpected(Kind::DependencyUnavailable);
  CALDERMOSS_CHECK(grant.history(request));
  // Both checks must follow the exchange and come before cleanup, which takes the view over by
  // move and leaves nothing to compare.
  CALDERMOSS_CHECK(view.verify());
  CALDERMOSS_CHECK(workspace.verify_source(copy, view_directory, control));
  return source_git_read_view::GitReadView::cleanup(std::move(view),
                                                    workspace.workspace_directory(), control);
}

// Runs one Git command in `tree` and hands back its output. Most callers use only its success; the
// HEAD lookup in acquire() also needs the text.
std::expected<std::string, SourceFault> git_line(const execution::CopyContext& context,
                                                 const SourceDirectory& tree,
                                                 std::vector<std::string> arguments,
                                                 const InspectionControl& control) {
  return execution::owned_git(context, tree, arguments, control);
}

std::expected<std::string, SourceFault> marker_bytes(
    const AcquisitionGrant& grant, const ApprovedReview& review, const std::string& baseline,
    const std::string& branch, const std::string& content_digest, const std::string& receipt_ref,
    const std::optional<source_copy_scratch::ScratchProof>& proof) {
  // Ties the copy to its operation, import, revision and approved content. The canonical form
  // matters because acquire() hashes these same bytes into the record's marker digest. A missing
  // scratch proof is written as null, so the key is there either way.
  json::Value marker = json::Value::object();
  marker["baselineSha"] = baseline;
  marker["contentDigest"] = content_digest;
  marker["copyOperationId"] = grant.plan.operationId;
  marker["importRef"] = grant.plan.importRef;
  marker["kind"] = "project_import_copy";
  marker["managedBranch"] = branch;
  marker["markerNonce"] = grant.plan.markerNonce;
  marker["scratch"] = proof ? proof->to_json() : json::Value(nullptr);
  marker["sourceReceiptRef"] = receipt_ref;
  marker["sourceRevision"] = review.stored_source().source_revision;
  marker["version"] = 1;
  auto bytes = json::write_canonical(marker);
  if (!bytes)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*bytes);
}

std::expected<std::string, SourceFault> canonical(std::string_view text) {
  // Parsing and writing again removes differences of spacing from the given text.
  CALDERMOSS_TRY(value, parse_json(text));
  auto bytes = json::write_canonical(value);
  if (!bytes)
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*bytes);
}

std::expected<CopyPlan, SourceFault> read_plan(const json::Value& value) {
  // Reading and validity are separate steps: a plan can parse and still be refused by valid().
  // Both end in the same fault.
  auto plan = CopyPlan::from_json(value);
  if (!plan || !plan->valid())
    return std::unexpected(Kind::EvidenceIncomplete);
  return std::move(*plan);
}

std::expected<bool, SourceFault> operation_present(const CopyPlan& plan) {
  // Looks for the operation's last path component inside the plan's root. A root that cannot be
  // reached is a fault, not "absent", so callers do not mistake an error for a copy that is gone.
  CALDERMOSS_TRY(root, source_copy::plan_root(plan));
  CALDERMOSS_TRY(operation_name, source_copy::leaf(plan.operationPath));
  CALDERMOSS_TRY(present, root.metadata(operation_name));
  return present.has_value();
}

}  // namespace

// "refs/heads/feature/x" gives "feature/x". Null facts, a ref outside refs/heads/ and the bare
// prefix with no name after it give "main".
std::string managed_branch(const CopyGitFacts* facts) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (facts != nullptr && facts->selected_ref.size() > kHeads.size() &&
      facts->selected_ref.starts_with(kHeads))
    return facts->selected_ref.substr(kHeads.size());
  return "main";
}

std::expected<OwnedImportCopy, SourceFault> acquire(const AcquisitionGrant& grant,
                                                    ApprovedReview& review,
                                                    const InspectionControl& control) {
  const CopyPlan& plan = grant.plan;
  // Admission: nothing is made on disk for a grant that is not this review's to copy.
  CALDERMOSS_CHECK(control.check());
  // Recovery is refused here as well: this path only builds new copies, and finished ones are
  // resumed elsewhere.
  if (grant.stop_requested || grant.cancelled || grant.recovery)
    return std::unexpected(Kind::SourceChanged);
  const auto receipt = review.receipt();
  // The references must agree in both directions. With a receipt, a grant that names another
  // review or none fails; without one, a grant that names any review fails.
  if (receipt ? grant.review_ref != receipt->review_ref : grant.review_ref.has_value())
    return std::unexpected(Kind::SourceChanged);
  const auto& stored = review.stored_source();
  std::optional<std::string> selection;
  if (stored.selection)
    selection = stored.selection->selection_ref;
  // Both selections are optional, so two absent ones are equal, while one present and one absent
  // count as a change.
  if (stored.import_ref != plan.importRef || stored.source_revision != plan.sourceRevision ||
      selection != grant.selection_ref)
    return std::unexpected(Kind::SourceChanged);
  const auto source_root = review.boundary_root();
  if (!source_root)
    return std::unexpected(Kind::EvidenceIncomplete);
  // Checked before the copy is opened or created, because a destination inside the source, or
  // around it, would mix the two trees.
  if (contains_either(*source_root, plan.projectPath))
    return std::unexpected(Kind::DestinationOverlapsSource);

  const CopyGitFacts* facts = review.git_facts();
  const auto github = review.github_publishing();
  // Facts alone do not mean a local repository, since a GitHub copy can have them too. This flag
  // decides whether history is copied below and is passed on to the scratch proof.
  const bool local_repository = facts != nullptr && !github;

  // The owned copy, its scratch and the Git workspace.
  CALDERMOSS_TRY(copy, github ? OwnedCopy::open(plan, control) : OwnedCopy::create(plan));
  CALDERMOSS_TRY(scratch, copy.scratch());
  CALDERMOSS_CHECK(ensure_directory(scratch, "home"));
  CALDERMOSS_CHECK(ensure_directory(scratch, "tmp"));
  CALDERMOSS_TRY(review_scratch, copy.scratch());
  // The review gets a handle of its own by move; `scratch` stays here for the Git context, the
  // readers and the proof.
  review.replace_scratch(std::move(review_scratch));
  CALDERMOSS_TRY(workspace,
                 execution::GitWorkspace::create(copy, plan.operationId, grant.native_generation,
                                                 grant.nonce, control));
  const std::set<std::string>& approved = review.approved_paths();
  // The flag tells the review whether any path was approved. The check comes before history or
  // files are taken from the source.
  CALDERMOSS_CHECK(review.verify_source(!approved.empty(), control));

  // The copied history must contain the reviewed commit with the reviewed tree. Comparing the tree
  // ids before checkout stops a repository that differs from the facts before any of its files are
  // written out.
  if (local_repository) {
    CALDERMOSS_CHECK(copy_history(grant, review, copy, workspace, control));
    CALDERMOSS_TRY(tree, workspace.tree());
    CALDERMOSS_TRY(tree_id, with_reader(tree, scratch, review, control, [&](auto& reader) {
                     return source_copy_git::tree_sha(reader, facts->commit, control);
                   }));
    if (tree_id != facts->tree)
      return std::unexpected(Kind::SourceChanged);
  }

  // The managed branch and the first content.
  const std::string branch = managed_branch(facts);
  const execution::CopyContext git{review.runtime(), scratch, review.git_process()};
  CALDERMOSS_TRY(work_tree, workspace.tree());
  // With facts, local or GitHub, the work tree starts from the selected commit. A plain folder
  // starts as an empty repository whose initial branch "main" matches what managed_branch()
  // returns for null facts.
  if (facts != nullptr) {
    CALDERMOSS_CHECK(
        source_copy::checkout_filtered(git, facts, work_tree, branch, facts->commit, control));
  } else {
    CALDERMOSS_CHECK(git_line(
        git, work_tree,
        {"init", "--quiet", "--template=", "--object-format=sha1", "--initial-branch=main"},
        control));
  }
  // Approved changes are laid over the checkout, so this has to follow it. With none approved, the
  // source root is not opened here.
  if (!approved.empty()) {
    CALDERMOSS_TRY(root, review.held_root());
    CALDERMOSS_CHECK(
        source_copy::copy_entries(root, review.changed_entries(), approved, work_tree, control));
  }

  // The baseline: the selected commit itself when the copy holds exactly its files.
  CALDERMOSS_TRY(expected, review.expected_files(control));
  // A folder has no commit to reuse and keeps this true. With facts it turns false only if the
  // commit's files equal the expected listing; one approved edit is enough to need a new commit.
  bool own_commit = true;
  if (facts != nullptr) {
    CALDERMOSS_TRY(same,
                   source_copy_verification::git_files_match(facts->files, expected, control));
    own_commit = !same;
  }
  if (own_commit) {
    // --force stages approved files that an ignore rule would leave out, and --all also records
    // removals.
    CALDERMOSS_CHECK(git_line(git, work_tree, {"add", "--all", "--force", "--", "."}, control));
    // Identity and signing are set on the command line, so the commit does not depend on the
    // user's Git configuration. --allow-empty lets a folder without any files still get a baseline
    // commit.
    CALDERMOSS_CHECK(
        git_line(git, work_tree,
                 {"-c", "user.name=Caldermoss", "-c", "user.email=" + std::string(kCommitterEmail),
                  "-c", "commit.gpgSign=false", "commit", "--quiet", "--no-gpg-sign",
                  "--allow-empty", "-m", std::string(kCommitMessage)},
                 control));
  }
  CALDERMOSS_TRY(head, git_line(git, work_tree, {"rev-parse", "--verify", "HEAD"}, control));
  // Git ends the name with a newline: 41 characters of output become a 40-character name. Output
  // of nothing but whitespace becomes an empty string, which the next check is there to refuse.
  const auto end = head.find_last_not_of(" \t\r\n");
  const std::string baseline = end == std::string::npos ? "" : head.substr(0, end + 1);
  if (!source_copy_types::git_object_name(baseline))
    return std::unexpected(Kind::EvidenceIncomplete);
  // A SHA-256 object name has 64 hexadecimal digits and a SHA-1 name 40, so the length tells
  // verify_files which hash to use.
  const bool sha256 = baseline.size() == 64;

  // The built repository holds exactly the approved bytes, in its files and in its commit.
  {
    // When this condition is false, the files get their check after publication, where
    // verify_files runs in every case.
    CALDERMOSS_TRY(owned_tree, copy.tree());
    if (workspace.copies_to(owned_tree))
      CALDERMOSS_CHECK(
          source_copy_verification::verify_files(work_tree, expected, sha256, control));
  }
  std::string expected_tree;
  // Fills `expected_tree` for the record as a side effect while it returns the commit's listing,
  // so both come from the same reader.
  auto read_commit =
      [&](source_git_read_view::CopyGitReader& reader) -> std::expected<FileListing, SourceFault> {
    CALDERMOSS_TRY_ASSIGN(expected_tree, source_copy_git::tree_sha(reader, baseline, control));
    return source_copy_git::tree_files(reader, baseline, control);
  };
  auto listed = with_reader(work_tree, scratch, review, control, read_commit);
  CALDERMOSS_TRY(committed, std::move(listed));
  // Checks the commit, not the work tree: attributes or filters can make Git store other bytes
  // than the files on disk hold.
  CALDERMOSS_TRY(matches, source_copy_verification::git_files_match(committed, expected, control));
  if (!matches)
    return std::unexpected(Kind::GitAttributesMismatch);

  // Publication.
  CALDERMOSS_CHECK(review.held_root());
  // Read just before publishing, so publish() learns the current state of the Git processes and
  // not an earlier one.
  const bool processes_stopped = review.git_process().empty();
  CALDERMOSS_TRY(published, workspace.publish(copy, processes_stopped, control));
  // Runs on the published directory, since the earlier check saw only the workspace's tree.
  CALDERMOSS_CHECK(source_copy_verification::verify_files(published, expected, sha256, control));

  // The marker inside the copy's .git.
  CALDERMOSS_TRY(receipt_ref, source_fault::new_ref());
  if (!receipt)
    return std::unexpected(Kind::EvidenceIncomplete);
  // What the tree holds now is the copy's own; a discard after promotion removes only that.
  CALDERMOSS_CHECK(source_copy_scratch::record_tree(scratch, published, control));
  std::optional<source_copy_scratch::ScratchProof> proof;
  // The proof is optional: with Git processes still present, or when the capture fails, the marker
  // carries null and the copy goes on.
  if (review.git_process().empty()) {
    auto captured = source_copy_scratch::ScratchProof::capture(scratch, local_repository, control);
    if (captured)
      proof = std::move(*captured);
  }
  CALDERMOSS_TRY(marker, marker_bytes(grant, review, baseline, branch, receipt->content_digest,
                                      receipt_ref, proof));
  // The marker is written after the last file check and inside .git, so it is not part of the
  // committed content.
  CALDERMOSS_TRY(git_directory, published.directory(".git"));
  CALDERMOSS_CHECK(
      owned::write_new(git_directory, source_process_sources::kCopyMarkerName, marker));

  // The record of the finished copy.
  OwnedImportCopy record;
  record.kind = "owned_import_copy";
  record.importRef = plan.importRef;
  record.copyOperationId = plan.operationId;
  record.sourceRevision = stored.source_revision;
  record.sourceReceiptRef = receipt_ref;
  // GitHub is tested first because such a copy may also have Git facts and would otherwise be
  // recorded as "local_git".
  record.sourceKind = github ? "github" : facts != nullptr ? "local_git" : "local_folder";
  if (facts != nullptr) {
    record.selectedSha = facts->commit;
    record.selectedRef = facts->selected_ref;
  }
  record.baselineSha = baseline;
  record.expectedTreeSha = expected_tree;
  record.managedBranch = branch;
  record.contentDigest = receipt->content_digest;
  // Hashes the very bytes written to the marker file, which lets the record be matched with the
  // marker later.
  auto marker_digest = digest::sha256_hex(marker);
  if (!marker_digest)
    return std::unexpected(Kind::DependencyUnavailable);
  record.markerDigest = std::move(*marker_digest);
  record.gitDirectoryIdentity = file_access::StageIdentity::capture(git_directory);
  // Pairs the final project path with the identity of the directory as published, taken before
  // promotion moves it there.
  record.workspace = {plan.projectPath, file_access::StageIdentity::capture(published)};
  // A GitHub copy keeps its publishing only when its content is the selected commit itself.
  if (github && !own_commit) {
    CALDERMOSS_TRY_ASSIGN(record.publishing, canonical(*github));
  } else {
    record.publishing = std::string(kLocalPublishing);
  }

  // A stop that came after the last check still keeps the copy from completing.
  CALDERMOSS_CHECK(control.check());
  // The record is completed before the workspace is discarded and the copy promoted. If one of
  // those later steps fails, the completion is already recorded and owned_completed() can report
  // it.
  CALDERMOSS_CHECK(copy.complete(plan, record));
  CALDERMOSS_CHECK(execution::discard_workspace(copy, plan.operationId, control));
  return copy.promote(plan, control);
}

std::expected<bool, SourceFault> owned_completed(const json::Value& plan_value,
                                                 const InspectionControl& control) {
  CALDERMOSS_TRY(plan, read_plan(plan_value));
  CALDERMOSS_TRY(present, operation_present(plan));
  // Opening is skipped when the operation directory is absent, so a copy that was never made or is
  // already gone answers false instead of a fault.
  if (!present)
    return false;
  CALDERMOSS_TRY(copy, OwnedCopy::open(plan, control));
  CALDERMOSS_TRY(record, copy.completed(control));
  return record.has_value();
}

std::expected<void, SourceFault> owned_discard(const json::Value& plan_value,
                                               const InspectionControl& control) {
  CALDERMOSS_TRY(plan, read_plan(plan_value));
  CALDERMOSS_TRY(present, operation_present(plan));
  // Nothing of this operation is left to remove.
  if (!present)
    return {};
  // Because an absent directory returns early, a discard can be repeated after it has succeeded.
  CALDERMOSS_TRY(copy, OwnedCopy::open(plan, control));
  return copy.discard(plan, control);
}

}  // namespace caldermoss::imports::source_copy_acquire
