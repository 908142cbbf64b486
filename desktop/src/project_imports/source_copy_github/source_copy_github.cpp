/*
 * Fetches a GitHub source into a managed copy's workspace by asking an agent service to run Git,
 * in two posted steps. reserve() obtains a reservation, from() joins it to the pinned repository,
 * commit and optional base, and acquire() sends the fetch and reads the confirmation. The
 * reservation's reference, generation and nonce from the first reply are repeated in the second
 * request, so reserve() has to come first. A refusal from the service maps to a specific fault,
 * while a missing or unreadable reply becomes ShutdownUnconfirmed. publishing() uses the same
 * optional base to describe how work on the copy may go back.
 */
#include "project_imports/source_copy_github/source_copy_github.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "named_enum/named_enum.hpp"
#include "project_imports/types/safe_text.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::source_copy_github {
namespace {

using Kind = SourceFault::Kind;
using types::ErrorCode;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// The codes the copy's own faults share their names with.
constexpr std::array kCopyCodes = {
    ErrorCode::unsafe_path,
    ErrorCode::source_changed,
    ErrorCode::limit_exceeded,
    ErrorCode::copy_deadline_exceeded,
    ErrorCode::copy_command_timed_out,
    ErrorCode::copy_output_limit_exceeded,
    ErrorCode::copy_history_limit_exceeded,
    ErrorCode::copy_history_depth_exceeded,
    ErrorCode::copy_git_unavailable,
    ErrorCode::copy_git_access_denied,
    ErrorCode::copy_git_revision_unavailable,
    ErrorCode::copy_git_network_failed,
    ErrorCode::copy_git_storage_failed,
    ErrorCode::copy_git_connection_untrusted,
    ErrorCode::copy_git_failed,
    ErrorCode::cancelled,
};

// Translates by name, but only for codes in kCopyCodes; anything else becomes the caller's
// fallback. For example, access_denied is not in the list, so fetch_fault() turns it into
// GithubUnavailable.
SourceFault copy_fault(ErrorCode code, SourceFault fallback) {
  if (std::find(kCopyCodes.begin(), kCopyCodes.end(), code) == kCopyCodes.end())
    return fallback;
  // The lookup goes through the code's text, so a listed code whose name has no matching fault
  // kind also ends in the fallback. Renaming either enumerator changes the result without a
  // compile error.
  const auto kind = source_fault::fault_kind_from_name(named_enum::to_string(code));
  return kind ? SourceFault(*kind) : fallback;
}

// Members written in the byte order of their names.
json::Value sorted(const std::map<std::string, json::Value>& members) {
  json::Value out = json::Value::object();
  for (const auto& [name, value] : members)
    out[name] = value;
  return out;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// The two codes tested first are not in kCopyCodes, so without these branches they would both
// collapse into DependencyUnavailable.
SourceFault reservation_fault(ErrorCode code) {
  if (code == ErrorCode::request_conflict)
    return Kind::CopyDestinationConflict;
  if (code == ErrorCode::access_denied)
    return Kind::CopyDestinationUnavailable;
  return copy_fault(code, Kind::DependencyUnavailable);
}

SourceFault fetch_fault(ErrorCode code) {
  return copy_fault(code, Kind::GithubUnavailable);
}

// Checks shape only and leaves the values to valid(); reserve() calls both before it lets a
// reservation out.
std::expected<GithubCopyReservation, json::ReadError> GithubCopyReservation::read(
    std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  GithubCopyReservation reservation;
  CALDERMOSS_TRY_ASSIGN(reservation.operationRef, r.string("operationRef"));
  CALDERMOSS_TRY_ASSIGN(reservation.nativeGeneration, r.string("nativeGeneration"));
  CALDERMOSS_TRY_ASSIGN(reservation.nonce, r.string("nonce"));
  CALDERMOSS_TRY(plan, r.object("plan"));
  // The plan belongs to the copy pipeline; only what this copy relies on is read here.
  auto& p = reservation.plan;
  // Each pair ties a member name to the field it fills, and the first missing or mistyped member
  // returns its error from the whole function.
  for (auto [name, slot] :
       {std::pair{"kind", &p.kind}, std::pair{"operationId", &p.operationId},
        std::pair{"importRef", &p.importRef}, std::pair{"projectId", &p.projectId},
        std::pair{"workspaceGrantId", &p.workspaceGrantId}}) {
    CALDERMOSS_TRY_ASSIGN(*slot, plan.string(name));
  }
  // Only the outer object is finished. The plan's reader is not, so plan members beyond the five
  // read above are left unjudged.
  CALDERMOSS_CHECK(r.finish());
  return reservation;
}

// The operation reference must equal the plan's operation id, which ties the reservation to one
// plan and makes the reference a UUID as well. The nonce is exactly 64 lowercase hex digits.
bool GithubCopyReservation::valid() const {
  const bool plan_ok = plan.kind == "import_copy" && types::uuid(plan.operationId) &&
                       types::uuid(plan.importRef) && types::uuid(plan.projectId) &&
                       types::uuid(plan.workspaceGrantId);
  return plan_ok && operationRef == plan.operationId && types::uuid(nativeGeneration) &&
         nonce.size() == 64 && digest::is_lower_hex(nonce);
}

// Only an explicit error in the reply is passed through reservation_fault(). No reply, a reply
// with neither error nor result, and a result that cannot be read or is not valid all give
// ShutdownUnconfirmed, since none of them tells what the service did.
std::expected<GithubCopyReservation, SourceFault> reserve(const ImportPoster& post,
                                                          const json::Value& request) {
  auto reply = post(kReservePath, request, kReserveTimeout);
  if (!reply)
    return fault(Kind::ShutdownUnconfirmed);
  if (reply->error)
    return std::unexpected(reservation_fault(reply->error->code));
  if (!reply->result)
    return fault(Kind::ShutdownUnconfirmed);
  auto reservation = GithubCopyReservation::read(*reply->result);
  if (!reservation || !reservation->valid())
    return fault(Kind::ShutdownUnconfirmed);
  // The read result carries a different error type from this function's, so the reservation itself
  // is moved out into a new expected.
  return std::move(*reservation);
}

// The initialiser is positional and must follow the member order of CopyGithub. Several neighbours
// are strings, so a swapped pair could still compile.
CopyGithub CopyGithub::from(const source_github_check::GithubPins& pins,
                            GithubCopyReservation reservation) {
  return CopyGithub{
      pins.identity.repository_id, pins.identity.owner, pins.identity.name, pins.selection.commit,
      std::move(reservation),      pins.locator.text,   pins.base,          pins.gh_config_dir};
}

// Builds the request without sending it. It fails if the workspace cannot give its tree, or with
// UnsafePath if a path cannot be carried as JSON text.
std::expected<json::Value, SourceFault> CopyGithub::fetch_request(
    const source_copy_git_execution::GitWorkspace& workspace, std::string_view operation_id) const {
  CALDERMOSS_TRY(tree, workspace.tree());
  const auto workspace_path = workspace.workspace_directory().path().string();
  const auto destination = tree.path().string();
  const auto auth = auth_config_directory
                        ? std::optional<std::string>(auth_config_directory->string())
                        : std::nullopt;
  // JSON strings have to be UTF-8, while a file system path may hold other bytes. Testing here
  // gives a clear fault before the paths enter a JSON value.
  for (const auto* path : {&workspace_path, &destination}) {
    if (!text::is_valid_utf8(*path))
      return fault(Kind::UnsafePath);
  }
  if (auth && !text::is_valid_utf8(*auth))
    return fault(Kind::UnsafePath);
  // Optional parts are sent as explicit nulls: baseSha when there is no base, authConfigDirectory
  // when no directory was configured.
  const json::Value remote = sorted(std::map<std::string, json::Value>{
      {"sourceOperationId", std::string(operation_id)},
      {"selectedSha", selected_commit},
      {"baseSha", base ? json::Value(base->commit) : json::Value(nullptr)},
      {"repositoryId", repository_id},
      {"authConfigDirectory", text_or_null(auth)},
  });
  // The source path is the locator with ".git" appended, so a locator ending in "owner/name" is
  // sent as "owner/name.git".
  return sorted(std::map<std::string, json::Value>{
      {"operationRef", reservation.operationRef},
      {"nativeGeneration", reservation.nativeGeneration},
      {"nonce", reservation.nonce},
      {"sourcePath", locator + ".git"},
      {"workspacePath", workspace_path},
      {"destinationPath", destination},
      {"remote", remote},
  });
}

// Success means that the service confirmed shutdown, the workspace still yields its tree, and the
// control raised nothing before or after the fetch.
std::expected<void, SourceFault> CopyGithub::acquire(
    const ImportPoster& post, const source_copy_git_execution::GitWorkspace& workspace,
    std::string_view operation_id, const InspectionControl& control) const {
  // Checked before posting, so work that is already stopped sends no request.
  CALDERMOSS_CHECK(control.check());
  CALDERMOSS_TRY(request, fetch_request(workspace, operation_id));
  auto reply = post(kFetchPath, request, kFetchTimeout);
  if (!reply)
    return fault(Kind::ShutdownUnconfirmed);
  if (reply->error)
    return std::unexpected(fetch_fault(reply->error->code));
  if (!reply->result)
    return fault(Kind::ShutdownUnconfirmed);
  // Only the agent service's word that its Git processes ended lets anything read the tree.
  auto value = json::parse(*reply->result);
  if (!value)
    return fault(Kind::ShutdownUnconfirmed);
  auto r = json::ObjectReader::over(*value);
  if (!r)
    return fault(Kind::ShutdownUnconfirmed);
  // A missing or non-boolean member, a failed finish() and an explicit false are treated alike.
  // The first test also guards the dereference in the last one.
  auto confirmed = r->boolean("shutdownConfirmed");
  if (!confirmed || !r->finish() || !*confirmed)
    return fault(Kind::ShutdownUnconfirmed);
  // The tree is asked for again because another process has worked in the workspace since
  // fetch_request() resolved it; a failure here fails the whole call.
  CALDERMOSS_CHECK(workspace.tree());
  // The post can take long, so a stop raised meanwhile is still reported although the fetch itself
  // succeeded.
  return control.check();
}

// The base decides the mode: without one the copy stays local_only, with one it names the
// repository, branch and observed commit. Both modes keep review_before_merge.
json::Value CopyGithub::publishing() const {
  if (!base)
    return sorted(std::map<std::string, json::Value>{{"mode", "local_only"},
                                                     {"integration", "review_before_merge"}});
  json::Value out = json::Value::object();
  out["mode"] = "existing_source_pr";
  out["repositoryId"] = repository_id;
  out["owner"] = owner;
  out["name"] = name;
  out["baseBranch"] = base->branch;
  out["observedBaseSha"] = base->commit;
  out["access"] = "write";
  out["integration"] = "review_before_merge";
  return out;
}

}  // namespace caldermoss::project_imports::source_copy_github
