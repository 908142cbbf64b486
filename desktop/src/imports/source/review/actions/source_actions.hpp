#pragma once

// The native work of the import wizard's source steps: inspect the picked source, confirm the
// boundary the inspection proposed, approve the reviewed content. Each runs on a blocking thread
// while its run holds the import, and keeps the review (or, for GitHub, the repository check) in
// the import's entry for the later steps and the copy.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/review/actions/entry_review.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::source_actions {

using source_copy_manager::CopyEntry;
using source_copy_manager::NativeCopyImports;
using source_import_runtime::NativeImportRuntime;
using source_review_types::SourceInspection;
using source_review_types::SourceReviewReceipt;
using source_types::StoredSource;

// One workflow action as the source steps read it.
struct SourceAction {
  std::string import_ref;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::string action;  // "inspect", "confirm_boundary" or "approve_source"
  json::Value payload = json::Value::object();
  std::optional<source_acquisition_types::ReviewedDestination> destination;
};

struct GithubApproval {
  StoredSource source;
  source_review_input::ApproveInput approval;
  std::string project_name;
  std::string workspace_root_id;
};

// Reserves a GitHub copy, has its history fetched into the private root and puts the review of
// that copy into `review`.
using PrepareGithub = std::function<std::expected<void, SourceFault>(
    const NativeCopyImports& service, std::unique_ptr<source_copy_manager::ReviewHolding>& review,
    EntryGithubCheck& check, const GithubApproval& approval, const NativeImportRuntime& runtime,
    const source_worker_http::NativeImportHttp& client, const InspectionControl& control)>;

struct ActionServices {
  // The selection policy of this machine now.
  std::function<std::expected<source_selection_policy::SourceSelectionPolicy, SourceFault>()>
      policy;
  // Unset where GitHub copies cannot be prepared: a GitHub approval then reports it.
  PrepareGithub prepare_github;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

struct ActionResult {
  SourceInspection inspection;
  std::optional<SourceReviewReceipt> receipt;  // approvals only
};

// Blocks for the whole action; call it off the runtime's workers with the import claimed.
std::expected<ActionResult, SourceFault> perform_source_action(
    const NativeCopyImports& service, CopyEntry& entry, const ActionServices& services,
    StoredSource source, const SourceAction& action, NativeImportRuntime runtime,
    const source_worker_http::NativeImportHttp& client);

// What a source action reports in place of a result when `fault` ended it.
std::expected<SourceInspection, SourceFault> blocked(const StoredSource& begin,
                                                     const SourceFault& fault);

}  // namespace caldermoss::imports::source_actions
