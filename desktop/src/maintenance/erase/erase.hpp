#pragma once

// History erasure: what a reset that erases history, and an uninstall, remove beyond a plain
// reset. The history directories join the run's targets (and so its tree checks); the library
// database's files go last, after every other removal.

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace caldermoss::maintenance::erase {

// In the order they are removed: the writer lock first, the database itself last.
inline constexpr std::array<std::string_view, 5> kDatabaseFiles = {
    "caldermoss.db.writer.lock", "caldermoss.db-shm", "caldermoss.db-wal",
    "caldermoss.db-journal",     "caldermoss.db",
};

// Appends the history directories of `data` that exist to `targets`, and checks that each
// database file is absent or a plain singly linked file.
std::expected<void, std::string> append_history(const std::filesystem::path& data,
                                                std::vector<std::filesystem::path>& targets);

// Removes the database files of `data` that exist.
std::expected<void, std::string> database_files(const std::filesystem::path& data);

}  // namespace caldermoss::maintenance::erase
