#pragma once

// The library database during a cleanup run. The database is the agent service's; maintenance
// only refuses a library it cannot judge safely, proves that no workspace the library records
// overlaps what the run removes, and for a plain reset signs the providers out and drops the
// settings while keeping every project, task and run.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;

namespace caldermoss::maintenance::database {

inline constexpr std::string_view kDatabaseName = "caldermoss.db";

inline constexpr std::string_view kLibraryUnreadable =
    "Caldermoss couldn\u2019t safely read your project library. Keep the library and contact "
    "support before trying again.";

// An open library. Dropping it closes the connection, which also rolls back a transaction that
// is still open.
class Library {
 public:
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // False when the connection would not close cleanly.
  [[nodiscard]] bool close();

  sqlite3* handle() const { return db_; }

 private:
  friend std::expected<std::optional<Library>, std::string> open(const std::filesystem::path&,
                                                                 bool);
  explicit Library(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The library of `data`, or none when there is no usable database file. `erase` (the runs that
// delete the database afterwards) tolerates companion files without a database and holds the
// database locked in an exclusive transaction that is never committed; otherwise the library
// must pass SQLite's quick check, and project data without a library is refused.
std::expected<std::optional<Library>, std::string> open(const std::filesystem::path& data,
                                                        bool erase);

// Every workspace, workspace root and import destination the library records must stay clear of
// `targets`: grants and destinations in both directions, roots only from inside.
std::expected<void, std::string> protect_workspaces(Library& library,
                                                    std::span<const std::filesystem::path> targets);

// The reset of a plain reset, in one transaction together with the `maintenance.pending` marker
// in `data`: both happen or neither does.
std::expected<void, std::string> reset(Library& library,
                                       std::span<const std::filesystem::path> targets,
                                       const std::filesystem::path& data);

}  // namespace caldermoss::maintenance::database
