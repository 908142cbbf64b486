#pragma once

// The check every tree passes before maintenance removes it: no links into the tree are walked,
// no mount point or other volume, and no Git store that belongs to one of the user's projects
// (a linked worktree's administration, a store with worktrees elsewhere, or one the application
// did not make itself).

#include <expected>
#include <filesystem>
#include <string>

namespace caldermoss::maintenance::tree {

// Walks everything under `root` (a plain file passes, an absent root does not). The first foreign
// entry is the unexpected-entry text, a failing read the cleanup text.
std::expected<void, std::string> check(const std::filesystem::path& root);

// Whether the Git store `store` below `root` is one the application made: a task worktree's
// checkout (or one set aside for cleanup) or a preview checkout, whose config names no other
// worktree and includes nothing.
std::expected<bool, std::string> owned_store(const std::filesystem::path& root,
                                             const std::filesystem::path& store);

}  // namespace caldermoss::maintenance::tree
