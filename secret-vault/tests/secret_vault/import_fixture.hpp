#pragma once

// One environment-import operation shared by the tests and the crash helper: project "p1",
// three staged values (one of them blank) and the commit that takes all of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_vault/import_types.hpp"

namespace caldermoss::secret_vault::testing {

inline ImportEnvironmentScope import_scope(std::string_view operation_id = "op-1",
                                           std::int64_t expected_revision = 0,
                                           std::string_view project_id = "p1") {
  return {"import-1",   std::string(project_id), std::string(operation_id), "authority-1",
          "snapshot-1", "submission-1",          expected_revision};
}

inline ImportEnvironmentValue import_value(std::string_view key, std::string_view value,
                                           std::optional<std::string> source = std::nullopt) {
  return {std::string(key), SecretValue::copy_of(value), std::move(source)};
}

// Staged values carry this marker so a test can look for them in the files on disk.
inline constexpr std::string_view kStagedMarker = "plaintext-marker-7f3a";

inline ImportEnvironmentStage import_stage(ImportEnvironmentScope scope = import_scope()) {
  ImportEnvironmentStage stage{std::move(scope), R"({"binding":1})", "private-proof", {}};
  stage.values.push_back(import_value("API_KEY", "api-plaintext-marker-7f3a", ".env"));
  stage.values.push_back(import_value("DB_URL", "db-plaintext-marker-7f3a", ".env"));
  stage.values.push_back(import_value("EMPTY_ONE", "", ".env"));
  return stage;
}

inline ImportEnvironmentCommit import_commit(ImportEnvironmentScope scope = import_scope(),
                                             std::string intent = R"({"intent":1})") {
  ImportEnvironmentCommit commit{std::move(scope), std::move(intent), {}, {}, {}, {}};
  for (const char* key : {"API_KEY", "DB_URL", "EMPTY_ONE"})
    commit.selections.push_back({key, ".env"});
  commit.blank_keys = {"EMPTY_ONE"};
  return commit;
}

}  // namespace caldermoss::secret_vault::testing
