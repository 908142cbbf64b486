/*
 * Supplies fixed inputs for copy tests: a control, a plan whose paths all lie below the given
 * projects folder, and the record of a finished copy. The plan comes first, since make_record()
 * takes its import, operation and project path from it and reads the identities from the copy.
 */
#pragma once

// A plan for a project beside a temporary folder, and the record of its finished copy.

#include <filesystem>
#include <string>

#include "imports/source/copy/source_copy.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy::testing {

inline const std::string kImport = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline const std::string kOperation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

// A default stop_token has no stop source behind it, so this control cannot be cancelled.
inline InspectionControl control() {
  return InspectionControl::create(std::stop_token{}, {}).value();
}

inline CopyPlan make_plan(const std::filesystem::path& projects, const std::string& name = "demo") {
  CopyPlan plan;
  plan.kind = "import_copy";
  plan.operationId = kOperation;
  plan.importRef = kImport;
  plan.projectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  plan.workspaceGrantId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  plan.workspaceRootId = "e02fd0e4-00fd-490e-9ab1-45fbfa2a7bd5";
  plan.projectName = "Demo";
  plan.projectPath = projects / name;
  plan.operationPath = projects / (".caldermoss-copy-" + kOperation + ".pending");
  // The tree is built inside the operation directory, apart from projectPath, which stays free
  // until the copy is finished.
  plan.stagingPath = plan.operationPath / "tree";
  plan.sourceRevision = 3;
  plan.markerNonce = "550e8400-e29b-41d4-a716-446655440000";
  plan.phase = "copying";
  return plan;
}

// What the acquisition would record for `copy` once its tree holds a repository.
inline OwnedImportCopy make_record(const OwnedCopy& copy, const CopyPlan& plan) {
  OwnedImportCopy record;
  record.kind = "owned_import_copy";
  record.importRef = plan.importRef;
  record.copyOperationId = plan.operationId;
  record.sourceRevision = plan.sourceRevision;
  record.sourceReceiptRef = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";
  record.sourceKind = "local_folder";
  // Repeated letters with the length of real hex digests, 40 for Git ids and 64 for SHA-256. They
  // describe no actual content.
  record.baselineSha = std::string(40, 'a');
  record.expectedTreeSha = std::string(40, 'b');
  record.managedBranch = "main";
  record.contentDigest = std::string(64, 'c');
  record.markerDigest = std::string(64, 'd');
  auto tree = copy.tree().value();
  // Needs a .git directory in the copy's tree; without one, value() throws.
  record.gitDirectoryIdentity = StageIdentity::capture(tree.directory(".git").value());
  record.workspace = {plan.projectPath, copy.marker().treeIdentity};
  record.publishing = R"({"integration":"review_before_merge","mode":"local_only"})";
  return record;
}

}  // namespace caldermoss::imports::source_copy::testing
