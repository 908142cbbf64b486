#pragma once

// A data directory as a user leaves it after some use, for the tests of a cleanup run: the
// library database with its workspaces, the vault, managed tools, browser test state, project
// objects, task worktrees with their Git stores, Preview checkouts and a settled Preview job.
// Every helper throws std::runtime_error when it cannot build what it promises.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace caldermoss::cleanup_fixture {

// The schema version the fixture's library is at; cleanup accepts 117 to 119.
inline constexpr std::int64_t kSchemaVersion = 119;

// A library database at `file` (in WAL mode) with the tables cleanup reads and changes, a
// project with a task and a run, provider connections and settings, at `version`.
void create_library(const std::filesystem::path& file, std::int64_t version = kSchemaVersion);
// Runs `sql` on the database at `file`.
void execute(const std::filesystem::path& file, const std::string& sql);
// The first column of every row of `sql`, as text ("NULL" for null).
std::vector<std::string> column(const std::filesystem::path& file, const std::string& sql);
// Records a workspace grant for `workspace` in the library at `file`.
void grant_workspace(const std::filesystem::path& file, const std::filesystem::path& workspace);

// Fills `data` (created if needed) with a used installation's data; the library grants
// `workspace`, which the caller chooses inside or outside the data directory.
void populate(const std::filesystem::path& data, const std::filesystem::path& workspace);

// What `populate` leaves in the data directory once a reset that erases history has run: every
// entry's path relative to the data directory, directories ending in '/', sorted.
std::vector<std::string> after_erasing_reset();

// Every entry below `root` in the same form as above.
std::vector<std::string> listing(const std::filesystem::path& root);
// A digest of everything below `root`: names, types, modes, file bytes and link targets.
std::string tree_hash(const std::filesystem::path& root);

}  // namespace caldermoss::cleanup_fixture
