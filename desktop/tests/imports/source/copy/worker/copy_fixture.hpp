/*
 * Builds the JSON of a grant from a project path, for use as a scripted claim reply or as text to
 * parse into a worker grant. The grant nests a plan and a stored source, and the shared constants
 * keep the ids in all three in agreement. Tests change single members of the result to reach other
 * outcomes.
 */
#pragma once

// A valid copy grant and its parts, written as the import service sends them.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/source/types/source_types.hpp"
#include "imports/types/records_json.hpp"

namespace copy_fixture {

inline constexpr const char* kImport = "0b7c6a52-0d55-4f0c-9a51-3f1d3b8f2a10";
inline constexpr const char* kOperation = "5e0f4c1a-8b2d-4c3e-9f10-2a3b4c5d6e7f";
inline constexpr const char* kGeneration = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
inline const std::string kNonce(64, 'a');

// The record goes through StoredSourceForm, so its JSON follows the real writer. Its
// source_revision, 2, and its generation must stay equal to the plan's sourceRevision and the
// grant's nativeGeneration.
inline nlohmann::ordered_json stored_source() {
  caldermoss::imports::source_types::StoredSource s;
  s.import_ref = kImport;
  s.revision = 3;
  s.source_revision = 2;
  s.selection = caldermoss::imports::source_types::PendingSelection{
      caldermoss::imports::source_types::SourceMode::local, "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
      2, "Project", false};
  s.native_generation = kGeneration;
  caldermoss::json::Value out;
  caldermoss::imports::source_types::StoredSourceForm::write(s, out);
  return out;
}

// Both working paths come from the project's parent: /p/app gives
// /p/.caldermoss-copy-<operation>.pending and the tree directory inside it. Nothing is created on
// disk.
inline nlohmann::ordered_json plan(const std::filesystem::path& project,
                                   const std::string& phase = "reserved") {
  return {{"kind", "import_copy"},
          {"operationId", kOperation},
          {"importRef", kImport},
          {"projectId", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
          {"workspaceGrantId", "2a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
          {"workspaceRootId", "3a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
          {"projectName", "Project"},
          {"projectPath", project.string()},
          {"operationPath",
           (project.parent_path() / (std::string(".caldermoss-copy-") + kOperation + ".pending"))
               .string()},
          {"stagingPath", (project.parent_path() /
                           (std::string(".caldermoss-copy-") + kOperation + ".pending") / "tree")
                              .string()},
          {"sourceRevision", 2},
          {"markerNonce", "4a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
          {"phase", phase},
          {"source", nullptr},
          {"createdAt", "2026-01-01T00:00:00Z"}};
}

// Not cancelled, with cleanup allowed and no inspection: the starting point for a copy that runs
// through.
inline nlohmann::ordered_json grant(const std::filesystem::path& project) {
  return {{"operationRef", kOperation},
          {"nativeGeneration", kGeneration},
          {"nonce", kNonce},
          {"plan", plan(project)},
          {"source", stored_source()},
          {"review", nullptr},
          {"inspection", nullptr},
          {"reviewRef", nullptr},
          {"cancelled", false},
          {"stopRequested", false},
          {"recovery", false},
          {"cleanupAllowed", true},
          {"discard", false}};
}

}  // namespace copy_fixture
