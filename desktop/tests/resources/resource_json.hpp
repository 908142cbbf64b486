/*
 * Builds the JSON that file-library tests feed in as service replies, plus the text expected on
 * the way out. processing_status() embeds file_record() as its single resource, so a change to the
 * record also changes the status reply. kWrittenFileRecord matches file_record() called with its
 * default id and spells out members the short record lacks, as null, "none" or an empty list. Both
 * builders use ordered_json, which keeps members in the order listed here, so moving a line also
 * moves the member in dumped text.
 */
#pragma once

// Agent-service replies of the file library as tests send them: the smallest valid file record
// and the processing status around it.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::resources::testing {

// Only the required members.
inline nlohmann::ordered_json file_record(std::string resource_id = "r1") {
  // A braced list made up of pairs that start with a string becomes an object, which is how the
  // record and its metadataSummary are formed. The empty tag list needs array(), since empty
  // braces would not give one.
  return {{"projectId", "p1"},
          {"resourceId", std::move(resource_id)},
          {"fileId", "f1"},
          {"fileName", "notes.txt"},
          {"byteSize", 12},
          {"sha256", "abc"},
          {"fileState", "available"},
          {"processingState", "uploaded"},
          {"retryable", false},
          {"metadataSummary", {{"tags", nlohmann::ordered_json::array()}, {"tagCount", 0}}},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-02T00:00:00Z"}};
}

// The same record as the page receives it.
inline constexpr const char* kWrittenFileRecord =
    R"({"metadataIssues":[],"projectId":"p1","resourceId":"r1","fileId":"f1",)"
    R"("fileName":"notes.txt","mimeType":null,"byteSize":12,"sha256":"abc",)"
    R"("fileState":"available","processingState":"uploaded","processingMode":"none",)"
    R"("processingStage":null,"processingRequestedAt":null,"processingSkipReason":null,)"
    R"("geminiProvenance":null,"retryable":false,"latestRunId":null,"latestRunStatus":null,)"
    R"("metadataSummary":{"description":null,"shortDescription":null,"category":null,)"
    R"("subcategory":null,"tags":[],"tagCount":0,"confidence":null,"language":null,)"
    R"("keyEntities":[],"processingNotes":null},"failureReason":null,"repairAction":null,)"
    R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z",)"
    R"("processedAt":null,"publication":null})";

inline nlohmann::ordered_json processing_status() {
  using nlohmann::ordered_json;
  // Lists of objects are wrapped in array() so that a single entry becomes a one-element array and
  // is not taken for the object itself; a lone braced string such as {"pdf"} already gives
  // ["pdf"]. The metadata lists b before a, so sorting the names would show as a changed order.
  return {
      {"status", "ready"},
      {"preferredProvider", "automatic"},
      {"resolvedProvider", "codex_cli"},
      {"artifactAnalysis",
       {{"schemaVersion", 1},
        {"provider", "gemini"},
        {"modelId", "m"},
        {"modelLabel", "M"},
        {"maxFileBytes", 100},
        {"formats", ordered_json::array({{{"modality", "pdf"},
                                          {"extensions", {"pdf"}},
                                          {"acceptedMimeTypes", {"application/pdf"}},
                                          {"providerMimeType", "application/pdf"}}})}}},
      {"artifactAnalysisReadiness", {{"status", "valid"}, {"configured", true}, {"modelId", "m"}}},
      {"activeRunCount", 0},
      {"supportedFileFamilies", {"text"}},
      {"providers", ordered_json::array({{{"provider", "claude_code_cli"}, {"ready", true}}})},
      {"resources", ordered_json::array({file_record()})},
      {"activity", ordered_json::array({{{"id", "a1"},
                                         {"type", "processing.started"},
                                         {"severity", "info"},
                                         {"message", "Started."},
                                         {"createdAt", "t"},
                                         {"metadata", {{"b", 1}, {"a", 2}}}}})}};
}

}  // namespace caldermoss::resources::testing
