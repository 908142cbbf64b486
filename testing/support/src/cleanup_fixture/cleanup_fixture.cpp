/*
 * Builds a used data directory on disk, SQLite library included, and reads trees and tables back
 * in forms a test can compare. `populate` is the main path: it creates the library, adds the
 * workspace grant, which needs the library's tables, and then writes the files, Git stores and
 * Preview job around it. Each database helper opens its own connection and closes it on return, so
 * calls share state only through the files. `tree_hash` walks the output of `listing`, whose
 * format `after_erasing_reset` also follows.
 */
#include "cleanup_fixture/cleanup_fixture.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "digest/digest.hpp"
#include "previews/docker/recovery/docker_recovery.hpp"
#include "previews/docker/registry/docker_registry.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::cleanup_fixture {
namespace {

namespace fs = std::filesystem;
namespace registry = previews::docker_registry;

// Fixed ids keep the paths the same in each run. The checkout directory's name and the job request
// both take kJob, and the objects, the worktree and the request share kProject, so these have to
// change together.
constexpr const char* kJob = "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";
constexpr const char* kProject = "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b";
constexpr const char* kPreview = "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5";

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Close>;

Db open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked: sqlite3_open_v2 usually hands back a handle even
  // when it fails, and that one must be closed too.
  Db db(raw);
  if (rc != SQLITE_OK)
    throw std::runtime_error("cannot open " + file.string());
  return db;
}

// Runs every statement in `sql` in turn and stops at the first that fails. No transaction is
// opened here, so statements before the failing one stay in effect unless `sql` brings its own.
void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied and freed before the throw leaves this scope.
    std::string text = message != nullptr ? message : "failed";
    sqlite3_free(message);
    throw std::runtime_error("sql: " + text);
  }
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Without this, a
// path with a quote in it would end the literal early.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'')
      out += '\'';
  }
  return out + "'";
}

void file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

// A Git store as the application makes one for a checkout: nothing in its config points at
// another worktree or includes another file.
void git_store(const fs::path& git) {
  file(git / "HEAD", "ref: refs/heads/main\n");
  file(git / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  fs::create_directories(git / "objects" / "pack");
  fs::create_directories(git / "refs" / "heads");
  // Placed as Git places a loose object, below a directory named by the first two digits of its
  // id. The bytes are plain text, so this serves tests that walk or remove the store, not ones
  // that read objects from it.
  file(git / "objects" / "ab" / "cdef0123", "blob");
}

void private_directory(const fs::path& dir) {
  fs::create_directories(dir);
  // Set after creation because create_directories follows the umask. Only the last directory is
  // narrowed to its owner; parents made on the way keep the default mode.
  fs::permissions(dir, fs::perms::owner_all);
}

}  // namespace

// Needs a file without these tables: a plain CREATE TABLE fails on a second call for the same
// path, and `run` then throws.
void create_library(const fs::path& path, std::int64_t version) {
  Db db = open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  run(db.get(), R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT NOT NULL UNIQUE, scope TEXT NOT NULL, value_json TEXT NOT NULL,
                       updated_at TEXT NOT NULL);
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),
                    title TEXT NOT NULL);
CREATE TABLE runs (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id),
                   provider_revision INTEGER NOT NULL);
CREATE TABLE workspace_grants (id INTEGER PRIMARY KEY, workspace_path TEXT NOT NULL);
CREATE TABLE forvale_workspace_roots (id INTEGER PRIMARY KEY, workspace_path TEXT NOT NULL);
CREATE TABLE project_import_reservations (id INTEGER PRIMARY KEY, destination_path TEXT NOT NULL);
CREATE TABLE provider_readiness (provider TEXT PRIMARY KEY, state TEXT NOT NULL);
CREATE TABLE image_generation_settings (id TEXT PRIMARY KEY, value_json TEXT NOT NULL);
CREATE TABLE media_generation_settings (id TEXT PRIMARY KEY, value_json TEXT NOT NULL);
CREATE TABLE mcp_connections (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE mcp_connection_assignments (id TEXT PRIMARY KEY,
                                         connection_id TEXT NOT NULL REFERENCES mcp_connections(id));
CREATE TABLE mcp_connection_cleanups (id TEXT PRIMARY KEY, connection_id TEXT NOT NULL);

INSERT INTO schema_migrations VALUES (100, '2026-01-01T00:00:00.000Z');
INSERT INTO projects VALUES ('p1', 'Garden planner');
INSERT INTO tasks VALUES ('t1', 'p1', 'Sketch the beds');
INSERT INTO runs VALUES ('r1', 't1', 4);
INSERT INTO settings VALUES
  ('providers.connections.v1', 'app',
   '{"salt":"old","connections":{"codex_cli":{"revision":4,"profile":"work","authenticated":true,"identity":{"email":"a@example.com"}},"claude_code_cli":{"revision":7,"profile":"home","authenticated":true,"identity":"b"}},"verifiedRevisions":{"codex_cli":4}}',
   '2026-01-01T00:00:00.000Z'),
  ('theme.preferences', 'app', '{"theme":"dark"}', '2026-01-01T00:00:00.000Z'),
  ('pmChat.commandAccess.p1', 'app', '{"granted":true}', '2026-01-01T00:00:00.000Z'),
  ('onboarding.preferences', 'app', '{"schemaVersion":2,"wizard":{"done":true}}',
   '2026-01-01T00:00:00.000Z'),
  ('library.sort', 'app', '"recent"', '2026-01-01T00:00:00.000Z');
INSERT INTO provider_readiness VALUES ('codex_cli', 'ready');
INSERT INTO image_generation_settings VALUES ('default', '{}');
INSERT INTO media_generation_settings VALUES ('default', '{}');
INSERT INTO mcp_connections VALUES ('m1', 'Files');
INSERT INTO mcp_connection_assignments VALUES ('a1', 'm1');
INSERT INTO mcp_connection_cleanups VALUES ('c1', 'm1');
)sql");
  // Adds a second migration row beside the fixed 100, so the default leaves 100 and 119 and the
  // highest is the library's version. Passing 100 itself would break the primary key and throw.
  run(db.get(), "INSERT INTO schema_migrations VALUES (" + std::to_string(version) +
                    ", '2026-02-01T00:00:00.000Z')");
}

void execute(const fs::path& path, const std::string& sql) {
  Db db = open_db(path, SQLITE_OPEN_READWRITE);
  run(db.get(), sql);
}

// Runs only the first statement in `sql`. A text value of NULL and a real null look the same in
// the result.
std::vector<std::string> column(const fs::path& path, const std::string& sql) {
  Db db = open_db(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error("cannot prepare " + sql);
  // Declared after `db`, so it is finalized first: sqlite3_close refuses to close a connection
  // that still has a statement open.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::vector<std::string> out;
  int rc = 0;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // SQLite owns this text only until the next step, hence the copy into `out`.
    const auto* text = sqlite3_column_text(stmt.get(), 0);
    out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
  }
  // The loop also ends on an error, such as a locked database; without this check a partial result
  // would pass for a whole one.
  if (rc != SQLITE_DONE)
    throw std::runtime_error("cannot step " + sql);
  return out;
}

// SQLite assigns the row id. Nothing makes the path unique, so granting the same workspace twice
// leaves two rows.
void grant_workspace(const fs::path& path, const fs::path& workspace) {
  execute(path, "INSERT INTO workspace_grants (workspace_path) VALUES (" +
                    quoted(workspace.string()) + ")");
}

// Expects a directory without a library, since `create_library` cannot run twice on one file.
// Entries added or removed here may also need a change in `after_erasing_reset`.
void populate(const fs::path& data, const fs::path& workspace) {
  fs::create_directories(data);
  create_library(data / "caldermoss.db");
  grant_workspace(data / "caldermoss.db", workspace);

  file(data / "secret-vault" / "vault.sqlite", "sealed");
  file(data / "product-operations" / "preferences.json", R"({"revision":3})");
  file(data / "provider-connections" / "codex.json", "{}");
  file(data / "managed-tools" / "git-lfs" / "bin" / "git-lfs", "#!/bin/sh\n");
  file(data / "managed-tools" / "node" / "bin" / "node", "#!/bin/sh\n");
  file(data / "managed-tools" / "manifest.json", "{}");
  file(data / "browser-qa" / "state" / ".DS_Store", "");
  file(data / "browser-qa" / "profiles" / "default" / "Cookies", "c");
  fs::create_directories(data / "mobile-qa" / "state");
  file(data / "objects" / "projects" / kProject / "brief.md", "# Garden\n");
  file(data / "upgrade-snapshots" / "1.2.0" / "snapshot.json", "{}");

  const fs::path worktree = data / "task-worktrees" / kProject / "wt-1";
  file(worktree / "README.md", "beds\n");
  git_store(worktree / ".git");

  const fs::path checkout = data / "project-previews" / (std::string("preview-") + kJob);
  file(checkout / "index.js", "x");
  git_store(checkout / ".git");

  // A Preview job that was never started and has been recovered: settled, nothing left to do.
  auto job = registry::request(registry::root_of(data), {kJob, kProject, kPreview});
  if (!job)
    throw std::runtime_error("cannot write the Preview job");
  if (!previews::docker_recovery::recover(*job, kProject))
    throw std::runtime_error("cannot settle the Preview job");

  private_directory(data / "project-imports-native" / "processes");

  file(data / "app-updates" / "preferences.json", R"({"channel":"stable"})");
  file(data / "app-updates" / "staging" / "update.tar", "tar");
}

// Written out by hand and in the order `listing` sorts, so the two vectors compare directly. Of
// the managed tools only git-lfs remains, and `app-updates/` stays as an empty directory.
std::vector<std::string> after_erasing_reset() {
  return {
      "app-updates/",
      "library.lock",
      "managed-tools/",
      "managed-tools/git-lfs/",
      "managed-tools/git-lfs/bin/",
      "managed-tools/git-lfs/bin/git-lfs",
      "secret-vault.lock",
      "setup-after-maintenance",
  };
}

std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = fs::relative(it->path(), root).string();
    // is_directory follows links, so the second test keeps a link to a directory from getting a
    // slash. The iterator does not descend into such links either.
    if (it->is_directory() && !it->is_symlink())
      name += '/';
    out.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting makes results comparable. The slash counts: `a.txt`
  // comes before `a/`, as '.' sorts below '/'.
  std::sort(out.begin(), out.end());
  return out;
}

// Covers entries below `root`, not the mode of `root` itself. Times and owners are left out, so
// rewriting a file with the same bytes keeps the digest.
std::string tree_hash(const fs::path& root) {
  std::ostringstream all;
  for (const std::string& name : listing(root)) {
    const fs::path p = root / name;
    struct stat st {};
    // lstat examines a link itself, so a dangling one is hashed by its target's path instead of
    // failing.
    if (::lstat(p.c_str(), &st) != 0)
      throw std::runtime_error("cannot examine " + p.string());
    // The NUL bytes keep fields apart: without them, name `a1` and name `a` followed by a 1 could
    // run together into the same input.
    all << name << '\0' << st.st_mode << '\0';
    if (S_ISLNK(st.st_mode))
      all << fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode))
      all << test_support::read_file(p);
    all << '\0';
  }
  return digest::sha256_hex(all.str()).value();
}

}  // namespace caldermoss::cleanup_fixture
