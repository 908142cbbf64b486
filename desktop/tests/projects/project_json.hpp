/*
 * Builds a new JSON object on each call, so a test can alter its copy freely before handing it to
 * a reader.
 */
#pragma once

// A project as the agent service sends it, with every required member.

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::projects::testing {

inline nlohmann::json project_json(std::string id = "p1") {
  // `description`, `archivedAt` and `workspace` are left out, and the project reader takes their
  // absence as null. `guidelines` is sent as null because a project without it is refused.
  return {{"projectId", std::move(id)},
          {"name", "Tax app"},
          {"taskCompletionPolicy", "review_before_merge"},
          {"taskProgress",
           {{"total", 1},
            {"pending", 1},
            {"queued", 0},
            {"running", 0},
            {"paused", 0},
            {"waiting_for_human", 0},
            {"blocked", 0},
            {"completed", 0},
            {"failed", 0},
            {"cancelled", 0}}},
          {"guidelines", nullptr},
          {"notes", nlohmann::json::array()},
          {"noteSummary", {{"count", 0}}},
          {"summaryCounts", {{"resources", 0}, {"runs", 0}, {"tasks", 1}}},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-02T00:00:00Z"}};
}

}  // namespace caldermoss::projects::testing
