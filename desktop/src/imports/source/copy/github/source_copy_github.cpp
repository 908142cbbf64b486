/*
 * Turns an approved GitHub source into a reviewed local copy through two requests to the import
 * service: one reserves the copy, the other fetches the pinned commit. The callable from
 * github_preparation wraps the service client as a poster and runs prepare_github. There the
 * reservation read from the first reply supplies the plan, generation and nonce for the workspace,
 * and the second request carries the same generation and nonce. A reply's result must parse and
 * pass its valid() check before the copy goes on. Refusal codes become source faults through one
 * shared table.
 */
#include "imports/source/copy/github/source_copy_github.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "digest/digest.hpp"
#include "file_access/owned_directory.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "imports/source/selection/boundary/source_boundary.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "json/record.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_github::detail {
// An import service result kept as the JSON text it was, for the strict readers of this module.
struct ResultText {
  std::string text;
  bool valid() const { return true; }
};

struct ResultTextForm {
  using type = ResultText;
  // Has no failing branch: the value is dumped back to text whatever its shape, and a wrong shape
  // is turned down later by the strict reader that parses the text.
  static std::expected<source_copy_github::detail::ResultText, json::ReadError> read(
      const json::Value& v, std::string_view = {}) {
    return source_copy_github::detail::ResultText{v.dump()};
  }
  static void write(const source_copy_github::detail::ResultText& record, json::Value& out) {
    // The extra arguments mean no callback and no exceptions, so text that is not JSON yields
    // nlohmann's discarded value instead of a throw.
    out = json::Value::parse(record.text, nullptr, false);
  }
};
}  // namespace caldermoss::imports::source_copy_github::detail

namespace caldermoss::imports::source_copy_github {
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

// A code must pass two gates to become the fault of its name: it is listed in kCopyCodes, and its
// name resolves to a fault kind. request_conflict is not listed, so a fetch refused with it ends
// as the fallback, GithubUnavailable.
SourceFault copy_fault(ErrorCode code, SourceFault fallback) {
  if (std::find(kCopyCodes.begin(), kCopyCodes.end(), code) == kCopyCodes.end())
    return fallback;
  const auto kind = source_fault::fault_kind_from_name(named_enum::to_string(code));
  return kind ? SourceFault(*kind) : fallback;
}

// Members written in the byte order of their names.
json::Value sorted(const std::map<std::string, json::Value>& members) {
  // std::map iterates its keys in byte order, so the remote part of a fetch request comes out as
  // authConfigDirectory, baseSha, repositoryId, selectedSha, sourceOperationId, however the caller
  // lists them.
  json::Value out = json::Value::object();
  json::reserve_members(out, members.size());
  for (const auto& [name, value] : members)
    json::append_member(out, name, value);
  return out;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// A directory of the copy's root, made owner-only unless it is already there.
std::expected<void, SourceFault> ensure_directory(const file_access::SourceDirectory& root,
                                                  std::string_view name) {
  // Creation is tried first and opening second, which leaves no gap between a test for existence
  // and the creation. When neither works, the creation error is the one reported.
  auto made = file_access::owned_directory::create_directory(root, name);
  if (made)
    return {};
  if (file_access::SourceDirectory::open_place(root.path() / name))
    return {};
  return std::unexpected(made.error());
}

source_copy_review::ReviewGithub review_github(const source_github_check::GithubPins& pins) {
  using source_github_identity::PushPermission;
  source_copy_review::ReviewGithub github;
  github.repository = pins.identity.public_identity();
  std::tie(github.ref_options, github.refs_truncated) =
      pins.references.options(pins.selection, pins.identity.default_branch);
  github.selected_ref = pins.selection.name;
  // An unknown permission leaves the member unset, which keeps it distinct from a plain no.
  if (pins.identity.push != PushPermission::unknown)
    github.push_permission = pins.identity.push == PushPermission::yes;
  if (pins.base) {
    github.base_branch = pins.base->branch;
    github.observed_base_sha = pins.base->commit;
  }
  return github;
}

}  // namespace

// Two refusals are decided before the shared table because they concern the destination here:
// access_denied gives CopyDestinationUnavailable, while fetch_fault turns the same code into
// GithubUnavailable.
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

namespace {

namespace record = json::record;

// Describes the shape alone, with the plan handed to CopyPlan::from_json. Whether the contents
// agree is left to GithubCopyReservation::valid, so a caller needs both steps.
constexpr auto kReservation = record::fields<GithubCopyReservation>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("operationRef", &GithubCopyReservation::operationRef),
    record::required<record::Text>("nativeGeneration", &GithubCopyReservation::nativeGeneration),
    record::required<record::Text>("nonce", &GithubCopyReservation::nonce),
    record::required<record::Calls<&source_copy_types::CopyPlan::from_json>>(
        "plan", &GithubCopyReservation::plan));

}  // namespace

std::expected<GithubCopyReservation, json::ReadError> GithubCopyReservation::read(
    std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kReservation, value);
}

bool GithubCopyReservation::valid() const {
  // The reply names the operation twice and both must agree, since the workspace is created with
  // the plan's operationId and the fetch request carries operationRef. The nonce needs exactly 64
  // lowercase hex digits: 63 digits, or 64 with one capital A, are refused.
  return plan.valid() && operationRef == plan.operationId && safe_text::uuid(nativeGeneration) &&
         nonce.size() == 64 && digest::is_lower_hex(nonce);
}

std::expected<GithubCopyReservation, SourceFault> reserve(const ImportPoster& post,
                                                          const json::Value& request) {
  auto reply = post(kReservePath, request, kReserveTimeout);
  // Without a usable answer it stays unknown whether the service made the reservation, so a lost,
  // empty or malformed reply gives one and the same fault, while an explicit refusal keeps its own
  // meaning.
  if (!reply)
    return fault(Kind::ShutdownUnconfirmed);
  if (reply->error)
    return std::unexpected(reservation_fault(reply->error->code));
  if (!reply->result)
    return fault(Kind::ShutdownUnconfirmed);
  auto reservation = GithubCopyReservation::read(*reply->result);
  if (!reservation || !reservation->valid())
    return fault(Kind::ShutdownUnconfirmed);
  return std::move(*reservation);
}

CopyGithub CopyGithub::from(const source_github_check::GithubPins& pins,
                            GithubCopyReservation reservation) {
  // The initializer is positional and several neighbours are plain strings, so swapping two still
  // compiles; the order must follow the members of CopyGithub.
  return CopyGithub{
      pins.identity.repository_id, pins.identity.owner, pins.identity.name, pins.selection.commit,
      std::move(reservation),      pins.locator.text,   pins.base,          pins.gh_config_dir};
}

std::expected<json::Value, SourceFault> CopyGithub::fetch_request(
    const source_copy_git_execution::GitWorkspace& workspace, std::string_view operation_id) const {
  CALDERMOSS_TRY(tree, workspace.tree());
  const auto workspace_path = workspace.workspace_directory().path().string();
  const auto destination = tree.path().string();
  const auto auth = auth_config_directory
                        ? std::optional<std::string>(auth_config_directory->string())
                        : std::nullopt;
  // JSON strings must be UTF-8 and nlohmann throws by default when dumping other bytes, so a path
  // with such bytes is refused as a fault before the request is built.
  for (const auto* path : {&workspace_path, &destination}) {
    if (!text::is_valid_utf8(*path))
      return fault(Kind::UnsafePath);
  }
  if (auth && !text::is_valid_utf8(*auth))
    return fault(Kind::UnsafePath);
  // Two operations travel in one request: sourceOperationId is the caller's, while operationRef
  // further down is the reservation's.
  const json::Value remote = sorted(std::map<std::string, json::Value>{
      {"sourceOperationId", std::string(operation_id)},
      {"selectedSha", selected_commit},
      {"baseSha", base ? json::Value(base->commit) : json::Value(nullptr)},
      {"repositoryId", repository_id},
      {"authConfigDirectory", text_or_null(auth)},
  });
  // Generation and nonce go back just as the reservation gave them, the pair prepare_github also
  // created the workspace with. The source path gains a suffix: a locator ending in owner/name
  // becomes owner/name.git.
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

std::expected<void, SourceFault> CopyGithub::acquire(
    const ImportPoster& post, const source_copy_git_execution::GitWorkspace& workspace,
    std::string_view operation_id, const InspectionControl& control) const {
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
  auto confirmed = types::read_json<source_worker_http::GitReplyForm>(*reply->result);
  if (!confirmed || !confirmed->valid())
    return fault(Kind::ShutdownUnconfirmed);
  // Only the success of this call counts; the directory it returns is dropped. The tree was last
  // looked at in fetch_request, and the service has filled it since. The control is asked once
  // more because the fetch may have taken long.
  CALDERMOSS_CHECK(workspace.tree());
  return control.check();
}

// The mode follows from the base alone: without one the copy stays local, with one the record
// names the target branch and the base commit that was observed.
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

ImportPoster poster(const source_worker_http::NativeImportHttp& client) {
  // The client is captured by reference and must outlive the returned poster.
  return [&client](std::string_view path, const json::Value& body,
                   std::chrono::seconds) -> std::expected<ServiceReply, std::string> {
    auto reply = client.post<detail::ResultTextForm>(path, body);
    // Three outcomes stay apart: a failed call becomes the unexpected text, a refusal fills only
    // error and an answer fills only result. reserve and acquire test them in that order.
    if (!reply)
      return std::unexpected(std::move(reply.error()));
    if (const auto* error = reply->error())
      return ServiceReply{std::nullopt, *error};
    return ServiceReply{reply->result()->text, std::nullopt};
  };
}

std::expected<void, SourceFault> prepare_github(
    const source_actions::NativeCopyImports& service,
    std::unique_ptr<source_copy_manager::ReviewHolding>& review,
    source_actions::EntryGithubCheck& check, const source_actions::GithubApproval& approval,
    const source_actions::NativeImportRuntime& runtime, const ImportPoster& post,
    const InspectionControl& control) {
  const auto& input = approval.approval;
  // The fetch brings in a commit and nothing uncommitted, so another content choice, or even a
  // single entry ref, ends here before any request is posted.
  if (!input.valid() || input.content_choice != source_review_input::ContentChoice::committed ||
      !input.entry_refs.empty())
    return fault(Kind::EvidenceIncomplete);
  if (!service.selections())
    return fault(Kind::PolicyUnavailable);
  CALDERMOSS_TRY(generation, service.selections()->current_generation());
  CALDERMOSS_TRY(private_root, service.private_root());
  // Pinning comes before the reservation, so a failure here leaves nothing to hand back.
  CALDERMOSS_TRY(pins, check.check().pins(approval.source, input.inspection_ref, input.pr_base,
                                          runtime, control));
  CALDERMOSS_CHECK(control.check());

  // The review starts from the check's own directory; the fetched tree becomes its boundary
  // once the agent service has filled it.
  CALDERMOSS_TRY(picked, file_access::SourceDirectory::open_matching(
                             check.check().workspace().path(), file_access::identities_equal));
  CALDERMOSS_TRY(made, source_copy_review::CopyReview::new_local(
                           approval.source, std::move(picked), runtime, private_root,
                           source_copy_review::LocalMode::full, std::nullopt, control));
  // The caller's holder is filled before the reservation is requested, so there is a place to
  // record the reservation as soon as it arrives. The cast below relies on this line having just
  // stored an EntryReview.
  review = std::make_unique<source_actions::EntryReview>(std::move(made));
  auto& held = static_cast<source_actions::EntryReview&>(*review);

  CALDERMOSS_TRY(reservation, reserve(post, sorted(std::map<std::string, json::Value>{
                                                {"importRef", approval.source.import_ref},
                                                {"expectedRevision", approval.source.revision},
                                                {"operationId", input.operation_id},
                                                {"nativeGeneration", generation},
                                                {"inspectionRef", input.inspection_ref},
                                                {"projectName", approval.project_name},
                                                {"workspaceRootId", approval.workspace_root_id},
                                            })));
  // The empty fields are filled as the copy advances. `reserved` refers into the review, so
  // neither the review nor its github_copy may be replaced while this function still writes
  // through it.
  auto& reserved = held.github_copy().emplace(source_actions::ReservedGithubCopy{
      reservation.operationRef, reservation.nativeGeneration, reservation.nonce, {}, {}, {}});

  CALDERMOSS_TRY(owned, source_copy::OwnedCopy::create(reservation.plan));
  CALDERMOSS_TRY(scratch, owned.scratch());
  // Every Git command run for this copy keeps its home and temporary files here.
  CALDERMOSS_CHECK(ensure_directory(scratch, "home"));
  CALDERMOSS_CHECK(ensure_directory(scratch, "tmp"));
  // scratch is moved away here, so both directories have to be made before this line.
  reserved.root.emplace(std::move(scratch));

  CALDERMOSS_TRY(workspace, source_copy_git_execution::GitWorkspace::create(
                                owned, reservation.plan.operationId, reservation.nativeGeneration,
                                reservation.nonce, control));
  CALDERMOSS_TRY(tree, workspace.tree());
  const CopyGithub copy = CopyGithub::from(pins, reservation);
  CALDERMOSS_CHECK(copy.acquire(post, workspace, input.operation_id, control));
  // Written only after acquire succeeded, so a recorded commit means the fetch was confirmed and
  // the workspace checked again.
  reserved.selected_commit = copy.selected_commit;
  reserved.publishing = copy.publishing().dump();

  // Discovery has to follow the fetch, because until acquire returns the tree has no confirmed
  // content.
  CALDERMOSS_TRY(boundary, source_boundary::discover(tree.path(), control));
  auto& copy_review = held.review();
  copy_review.set_boundary(std::move(boundary));
  // The review reads the pinned commit itself, whatever names the fetch left in the tree.
  copy_review.set_selected_ref(copy.selected_commit);
  copy_review.set_github(review_github(pins));
  // The refresh comes last, once boundary, commit and GitHub details are set, so that it works
  // from the fetched tree and not from the check's directory.
  return copy_review.refresh(control);
}

source_actions::PrepareGithub github_preparation() {
  return [](const source_actions::NativeCopyImports& service,
            std::unique_ptr<source_copy_manager::ReviewHolding>& review,
            source_actions::EntryGithubCheck& check, const source_actions::GithubApproval& approval,
            const source_actions::NativeImportRuntime& runtime,
            const source_worker_http::NativeImportHttp& client, const InspectionControl& control) {
    // The poster is built for this one call and not kept by prepare_github, so its reference does
    // not outlast the client.
    return prepare_github(service, review, check, approval, runtime, poster(client), control);
  };
}

}  // namespace caldermoss::imports::source_copy_github
