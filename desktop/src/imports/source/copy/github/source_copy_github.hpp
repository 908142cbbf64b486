#pragma once

// A GitHub copy: the agent service reserves a copy operation, the desktop makes the copy's Git
// workspace, and the agent service fetches exactly the pinned commit into it. The desktop never
// fetches and never sends a token; it names the repository, the commits, the directories to fill
// and where gh keeps its sign-in, and afterwards checks that the workspace is still its own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/copy/git/execution/source_copy_git_execution.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "imports/source/github/check/source_github_check.hpp"
#include "imports/source/review/actions/source_actions.hpp"
#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::source_copy_github {

using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kReservePath = "/project-imports/workflow/github-reserve";
inline constexpr std::string_view kFetchPath = "/project-imports/workflow/copy-git";
inline constexpr std::chrono::seconds kReserveTimeout{5};
inline constexpr std::chrono::seconds kFetchTimeout{910};

// What the import service answered: its result record (JSON text), or its refusal.
struct ServiceReply {
  std::optional<std::string> result;
  std::optional<types::SafeError> error;
};
// Posts a body to the import service; a text when it could not be delivered or answered.
using ImportPoster = std::function<std::expected<ServiceReply, std::string>(
    std::string_view path, const json::Value& body, std::chrono::seconds timeout)>;

struct GithubCopyReservation {
  std::string operationRef;
  std::string nativeGeneration;
  std::string nonce;
  // The plan of the owned copy this reservation makes.
  source_copy_types::CopyPlan plan;

  // Exactly these four members, in any order; the plan's other members are its own.
  static std::expected<GithubCopyReservation, json::ReadError> read(std::string_view text);
  // The plan, then its operation, the generation and the nonce.
  bool valid() const;
};

struct CopyGithub {
  std::string repository_id;
  std::string owner;
  std::string name;
  std::string selected_commit;
  GithubCopyReservation reservation;
  std::string locator;
  std::optional<source_github_check::GithubBase> base;
  std::optional<std::filesystem::path> auth_config_directory;

  static CopyGithub from(const source_github_check::GithubPins& pins,
                         GithubCopyReservation reservation);

  // The fetch request for `workspace` (its tree freshly checked) on behalf of `operation_id`.
  std::expected<json::Value, SourceFault> fetch_request(
      const source_copy_git_execution::GitWorkspace& workspace,
      std::string_view operation_id) const;
  // Has the agent service fetch the pinned commit into the workspace; the workspace must still be
  // its own afterwards.
  std::expected<void, SourceFault> acquire(const ImportPoster& post,
                                           const source_copy_git_execution::GitWorkspace& workspace,
                                           std::string_view operation_id,
                                           const InspectionControl& control) const;
  // How the finished copy may be published.
  json::Value publishing() const;
};

// The reservation of a copy; any failure to deliver or to read the answer is
// ShutdownUnconfirmed, a refusal the fault of its code.
std::expected<GithubCopyReservation, SourceFault> reserve(const ImportPoster& post,
                                                          const json::Value& request);

// A refusal of the reservation / of the fetch as a source fault.
SourceFault reservation_fault(types::ErrorCode code);
SourceFault fetch_fault(types::ErrorCode code);

// The import service client as a poster; it keeps its own deadline for each path.
ImportPoster poster(const source_worker_http::NativeImportHttp& client);

// Prepares the copy of an approved GitHub source: pins the reviewed version again, reserves the
// copy, makes the owned copy and its Git workspace, has the agent service fetch into it, and
// leaves a refreshed review of the fetched tree in `review`. Each step keeps what it made in
// `review` before the next starts, so a failure leaves the reservation there to be handed back.
std::expected<void, SourceFault> prepare_github(
    const source_actions::NativeCopyImports& service,
    std::unique_ptr<source_copy_manager::ReviewHolding>& review,
    source_actions::EntryGithubCheck& check, const source_actions::GithubApproval& approval,
    const source_actions::NativeImportRuntime& runtime, const ImportPoster& post,
    const InspectionControl& control);
// prepare_github as the source actions call it, through their import service client.
source_actions::PrepareGithub github_preparation();

}  // namespace caldermoss::imports::source_copy_github
