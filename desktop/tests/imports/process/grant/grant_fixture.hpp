/*
 * Builds one complete grant as JSON whose parts agree with each other, so that a test can change a
 * single member and see what that alone causes. grant writes the source, launch and admission
 * itself and takes the target, with its workspace, from the two smaller builders. Each call
 * returns a new value, so a change made by one test does not reach the next.
 */
#pragma once

// A valid task-provider grant as the agent service would send it, for tests to bend.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::imports::grant_fixture {

// These ids all differ, so a value taken from the wrong member shows up when a test compares it.
inline const std::string kJob = "1d7c5e2a-4b3f-4c1d-9e8f-0a1b2c3d4e5f";
inline const std::string kNative = "2e8d6f3b-5c4a-4d2e-8f9a-1b2c3d4e5f6a";
inline const std::string kSidecar = "3f9e7a4c-6d5b-4e3f-9a0b-2c3d4e5f6a7b";
inline const std::string kImport = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
inline const std::string kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string kWorkspaceGrant = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kOperation = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
inline const std::string kReceipt = "9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d";
inline const std::string kActivation = "4a0f8b5d-7e6c-4f4a-8b1c-3d4e5f6a7b8c";
inline const std::string kTask = "5b1a9c6e-8f7d-4a5b-9c2d-4e5f6a7b8c9d";
inline const std::string kWorktree = "6c2b0d7f-9a8e-4b6c-8d3e-5f6a7b8c9d0e";
inline const std::string kSha40(40, 'a');

inline nlohmann::ordered_json workspace(const std::string& path = "/work/tree") {
  return {{"path", path},
          {"identity", {{"deviceId", "1"}, {"fileId", "2"}}},
          {"revision", kSha40},
          {"cwd", "."}};
}

// The branch is present as null and not left out, and runId is plain text where the other two ids
// are UUIDs.
inline nlohmann::ordered_json task_target() {
  return {{"kind", "task_provider"}, {"provider", "codex_cli"}, {"taskId", kTask},
          {"runId", "run-1"},        {"worktreeId", kWorktree}, {"branch", nullptr},
          {"workspace", workspace()}};
}

// The import, copy operation, receipt, source revision and baseline appear in both source and
// sourceAdmission, and the project id appears twice as well. Changing one copy alone makes the
// grant contradict itself.
inline nlohmann::ordered_json grant(const std::string& job = kJob,
                                    const std::string& native = kNative) {
  // Commit and tree ids have 40 digits and digests 64. The tree, content and marker values use
  // different letters, so swapped fields can be told apart.
  nlohmann::ordered_json source = {
      {"kind", "owned_import_copy"},
      {"importRef", kImport},
      {"copyOperationId", kOperation},
      {"sourceRevision", 3},
      {"sourceReceiptRef", kReceipt},
      {"sourceKind", "local_git"},
      {"selectedSha", kSha40},
      {"selectedRef", "refs/heads/main"},
      {"baselineSha", kSha40},
      {"expectedTreeSha", std::string(40, 'c')},
      {"managedBranch", "main"},
      {"contentDigest", std::string(64, 'b')},
      {"markerDigest", std::string(64, 'd')},
      {"gitDirectoryIdentity", {{"deviceId", "1"}, {"fileId", "2"}}},
      {"workspace",
       {{"path", "/projects/demo"}, {"identity", {{"deviceId", "1"}, {"fileId", "3"}}}}},
      {"publishing", {{"mode", "local_only"}, {"integration", "review_before_merge"}}}};
  // The fourteen members are all required by the reader. The revisions 7, 3 and 4 differ on
  // purpose of comparison: a binding that holds 7 can only have it from importRevision.
  return {
      {"kind", "project_import_work_process"},
      {"jobRef", job},
      {"nativeGeneration", native},
      {"sidecarGeneration", kSidecar},
      {"importRef", kImport},
      {"projectId", kProject},
      {"importRevision", 7},
      {"workspaceGrantId", kWorkspaceGrant},
      {"source", source},
      {"processGrant",
       {{"nonce", std::string(64, 'e')}, {"markerRef", "8e4d2f9b-1c0a-4d8e-9f5a-7b8c9d0e1f2a"}}},
      {"target", task_target()},
      {"launch",
       {{"program", "/bin/echo"},
        {"args", {"hi"}},
        {"environment", nlohmann::ordered_json::object()},
        {"timeoutMs", nullptr},
        {"outputMode", "text"}}},
      {"sourceAdmission",
       {{"kind", "direct"},
        {"importRef", kImport},
        {"copyOperationId", kOperation},
        {"sourceReceiptRef", kReceipt},
        {"activationReceiptRef", kActivation},
        {"sourceRevision", 3},
        {"baselineSha", kSha40}}},
      {"projectEnvironment",
       {{"projectId", kProject}, {"metadataRevision", 4}, {"approvedKeys", {"API_KEY"}}}}};
}

}  // namespace caldermoss::imports::grant_fixture
