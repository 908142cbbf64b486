/*
 * Inspects a GitHub repository's refs for a stored source and later pins the chosen version.
 * inspect reads the repository's identity and refs through read_fresh, or reuses the kept
 * snapshot, and records the selection under a new inspection ref. pins accepts only that latest
 * ref and reads the identity again with a newly read token. If that read fails, or shows another
 * repository or missing push permission, the snapshot is spent: pins and matches then refuse it,
 * and the next inspect reads everything afresh.
 */
#include "imports/source/github/check/source_github_check.hpp"

#include <algorithm>

#include "imports/source/github/auth/source_github_auth.hpp"
#include "imports/source/github/command/source_github_command.hpp"
#include "imports/source/github/http/source_github_http.hpp"
#include "result/try.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_github_check {
namespace {

using Kind = SourceFault::Kind;
using source_github_identity::PushPermission;
using source_review_input::RepositoryAccess;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

RepositoryAccess::Push push_of(PushPermission push) {
  switch (push) {
    case PushPermission::yes:
      return RepositoryAccess::Push::allowed;
    case PushPermission::no:
      return RepositoryAccess::Push::denied;
    case PushPermission::unknown:
      break;
  }
  return RepositoryAccess::Push::unknown;
}

}  // namespace

// Decides whether the snapshot still describes the given source. The plain revision field is not
// compared, so a change in it alone does not discard the snapshot. Two sources without a selection
// count as equal in that respect.
bool GithubSnapshot::matches(const StoredSource& other) const {
  const bool selection_same =
      source.selection.has_value() == other.selection.has_value() &&
      (!source.selection || source.selection->selection_ref == other.selection->selection_ref);
  return source.import_ref == other.import_ref && source.source_revision == other.source_revision &&
         selection_same && source.suggested_github_locator == other.suggested_github_locator;
}

std::expected<GithubSourceCheck, SourceFault> GithubSourceCheck::create(
    const std::filesystem::path& parent) {
  CALDERMOSS_TRY(workspace, source_git_read_view::InspectionWorkspace::create(parent));
  return GithubSourceCheck(std::move(workspace));
}

// Returns the output whatever the exit status was; read_token and read_fresh each judge the status
// in their own way.
std::expected<source_sensitive_process::SensitiveOutput, SourceFault> GithubSourceCheck::run(
    source_git_process::Command command, std::uint64_t stdout_limit,
    const InspectionControl& control) {
  const auto& path = workspace_.path();
  // Keeps Git's search for a repository from climbing above the workspace.
  command.env("GIT_CEILING_DIRECTORIES", path.string());
  CALDERMOSS_TRY(supervised, source_git_process::supervise_read(std::move(command), path));
  CALDERMOSS_TRY(handle, workspace_.directory().handle());
  // The child enters the directory through an open handle, so it lands in the same directory even
  // if the path has come to name another.
  supervised.command.pre_exec(process::ChildStep::enter(std::move(handle)));
  // A deadline of 10 seconds stays 10 seconds; one of two minutes is cut to 30 seconds.
  const auto limit =
      std::min<std::chrono::nanoseconds>(control.limits().deadline, std::chrono::seconds(30));
  auto result = source_sensitive_process::run_sensitive_inner(
      process_, std::move(supervised.command),
      {stdout_limit, source_sensitive_process::kStderrCeiling, limit}, control, std::nullopt);
  // Released once the command has ended, whether or not the run succeeded.
  supervised.watch.reset();
  return result;
}

// An empty optional means that the command failed and the caller goes on without a token. Output
// that is not an acceptable token is an AuthRequired fault instead.
std::expected<std::optional<GithubToken>, SourceFault> GithubSourceCheck::read_token(
    const NativeImportRuntime& runtime, const source_import_auth::NativeGithubAuthRoots& roots,
    const InspectionControl& control) {
  CALDERMOSS_TRY(lookup,
                 source_github_command::token_lookup(
                     runtime, workspace_, source_github_auth::GithubAuthPaths::from(roots)));
  CALDERMOSS_TRY(output, run(std::move(lookup), kTokenOutputBytes, control));
  // gh ends with a failure when nobody is signed in: then there is simply no token.
  if (output.status != 0)
    return std::optional<GithubToken>();
  output.stderr_bytes.clear();
  auto text = output.stdout_bytes.reveal();
  // The command's output ends in a line break, which is not part of the token.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (!GithubToken::acceptable(text))
    return fault(Kind::AuthRequired);
  // Only the end was trimmed, so the token is a prefix of the output: for "abc\n" the first three
  // bytes are taken.
  secret::SecretBuffer token(output.stdout_bytes.bytes().first(text.size()));
  return std::optional<GithubToken>(GithubToken(secret::SecretString(std::move(token))));
}

// Assigns snapshot_ only as its last step, so a failure on the way leaves the earlier snapshot as
// it was.
std::expected<void, SourceFault> GithubSourceCheck::read_fresh(const StoredSource& source,
                                                               const NativeImportRuntime& runtime,
                                                               const InspectionControl& control) {
  if (!source.suggested_github_locator)
    return fault(Kind::EvidenceIncomplete);
  CALDERMOSS_TRY(locator, GithubLocator::parse(*source.suggested_github_locator));
  CALDERMOSS_TRY(roots, source_import_auth::NativeGithubAuthRoots::capture());
  CALDERMOSS_TRY(token, read_token(runtime, roots, control));
  // Without a token the identity is requested anonymously, through a null pointer.
  CALDERMOSS_TRY(metadata, source_github_http::read_identity(
                               runtime, locator, token ? &*token : nullptr, true, control));
  // A token GitHub refused never reaches Git.
  const GithubToken* for_git = metadata.authenticated && token ? &*token : nullptr;
  CALDERMOSS_TRY(listing, source_github_command::remote(runtime, workspace_, locator, for_git));
  CALDERMOSS_TRY(output, run(std::move(listing), kListingOutputBytes, control));
  if (output.status != 0)
    return fault(Kind::GithubUnavailable);
  CALDERMOSS_TRY(references, GithubReferences::parse(output.out(), control));
  // The new snapshot starts unspent and without a selection; inspect adds the selection
  // afterwards.
  snapshot_ = GithubSnapshot{source,       std::move(locator),    std::move(metadata.identity),
                             std::nullopt, std::move(references), false};
  return {};
}

std::expected<GithubVersionInspection, SourceFault> GithubSourceCheck::inspect(
    const StoredSource& source, const NativeImportRuntime& runtime,
    const std::optional<std::string>& requested, const InspectionControl& control) {
  if (!source.selection || source.selection->mode != source_types::SourceMode::github)
    return fault(Kind::SourceChanged);
  // Another version of a repository already read is answered from what was kept.
  const bool reuse =
      snapshot_ && snapshot_->matches(source) && !snapshot_->spent &&
      (!requested || !snapshot_->selection || *requested != snapshot_->selection->second.name);
  // Asking again for the version already selected forces a fresh read. With "main" selected, a
  // request for another name is answered from the snapshot, as is a request that names none, but a
  // request for "main" contacts GitHub again.
  if (!reuse)
    CALDERMOSS_CHECK(read_fresh(source, runtime, control));

  // Holds a value on both paths: reuse required one, and read_fresh has just stored one.
  auto& snapshot = *snapshot_;
  const auto& default_branch = snapshot.identity.default_branch;
  CALDERMOSS_TRY(selection, snapshot.references.select(requested, default_branch));
  CALDERMOSS_TRY(inspection_ref, source_fault::new_ref());
  auto [options, truncated] = snapshot.references.options(selection, default_branch);
  CALDERMOSS_TRY(inspected_at, source_fault::now());

  GithubVersionInspection inspection;
  inspection.import_ref = source.import_ref;
  inspection.revision = source.revision;
  inspection.inspection_ref = inspection_ref;
  inspection.selection_ref = source.selection->selection_ref;
  inspection.source_revision = source.source_revision;
  inspection.inspected_at = std::move(inspected_at);
  inspection.complete = false;
  // Reading is known to be allowed, because the refs in the snapshot could be listed.
  inspection.identity.access = {RepositoryAccess::Read::allowed, push_of(snapshot.identity.push)};
  inspection.identity.ref_options = std::move(options);
  inspection.identity.refs_truncated = truncated;
  inspection.identity.repository = snapshot.identity.public_identity();
  inspection.identity.selected_ref = selection.name;
  inspection.identity.captured_sha = selection.commit;
  // Replaces the previous selection, so an earlier inspection ref is no longer accepted by pins or
  // matches. It comes last because it moves from values used above, and a failure before it keeps
  // the earlier selection.
  snapshot.selection.emplace(std::move(inspection_ref), std::move(selection));
  return inspection;
}

std::expected<GithubPins, SourceFault> GithubSourceCheck::pins(
    const StoredSource& source, std::string_view inspection_ref,
    const std::optional<std::string>& base, const NativeImportRuntime& runtime,
    const InspectionControl& control) {
  // Only the latest inspection of an unspent snapshot can be pinned, and only while the source
  // still matches it.
  if (!snapshot_ || snapshot_->spent || !snapshot_->matches(source) || !snapshot_->selection ||
      snapshot_->selection->first != inspection_ref) {
    return fault(Kind::SourceChanged);
  }
  auto& snapshot = *snapshot_;
  const auto& selection = snapshot.selection->second;
  std::optional<GithubBase> pinned_base;
  if (base) {
    // The base is looked up in the refs already kept; the remote is not listed again.
    CALDERMOSS_TRY(branch, snapshot.references.branch(*base));
    // Ids of 40 and 64 characters come from different hash formats, so the base and the selected
    // commit must agree in length.
    if (branch.second.size() != selection.commit.size())
      return fault(Kind::EvidenceIncomplete);
    pinned_base = GithubBase{std::move(branch.first), std::move(branch.second)};
  }
  // The sign-in is captured again, since it may have changed since the inspection.
  CALDERMOSS_TRY(roots, source_import_auth::NativeGithubAuthRoots::capture());
  CALDERMOSS_TRY(token, read_token(runtime, roots, control));
  // The result is kept instead of returned at once on error, because a failure must first drop the
  // token and mark the snapshot as spent.
  auto metadata = source_github_http::read_identity(
      runtime, snapshot.locator, token ? &*token : nullptr, !base.has_value(), control);
  token.reset();
  if (!metadata) {
    snapshot.spent = true;
    return std::unexpected(metadata.error());
  }
  // The same locator may by now lead to a different repository, for which the kept refs say
  // nothing.
  if (!metadata->identity.same_repository(snapshot.identity)) {
    snapshot.spent = true;
    return fault(Kind::SourceChanged);
  }
  // Push permission matters only when a base is given, and unknown counts as not permitted. The
  // fault tells an account without the right from a request that was not authenticated.
  if (base && metadata->identity.push != PushPermission::yes) {
    snapshot.spent = true;
    return fault(metadata->authenticated ? Kind::GithubAccessDenied : Kind::AuthRequired);
  }
  // Stays empty for an unauthenticated read. An authenticated one needs a configuration location,
  // and lacking it fails without spending the snapshot.
  std::optional<std::filesystem::path> gh_config;
  if (metadata->authenticated) {
    gh_config = source_github_auth::GithubAuthPaths::from(roots).gh_configuration();
    if (!gh_config)
      return fault(Kind::AuthRequired);
  }
  // Carries the identity just read, not the one from the inspection. Success does not spend the
  // snapshot, so the same inspection can be pinned again.
  return GithubPins{snapshot.locator,       std::move(metadata->identity), selection,
                    std::move(pinned_base), std::move(gh_config),          snapshot.references};
}

// Compares identifiers only, without the selection ref and locator that pins also checks through
// the snapshot. It is false until an inspection has succeeded.
bool GithubSourceCheck::matches(std::string_view import_ref, std::uint64_t source_revision,
                                std::string_view inspection_ref) const {
  return snapshot_ && !snapshot_->spent && snapshot_->source.import_ref == import_ref &&
         snapshot_->source.source_revision == source_revision && snapshot_->selection &&
         snapshot_->selection->first == inspection_ref;
}

}  // namespace caldermoss::imports::source_github_check
