/*
 * Runs the library part of the maintenance code against real SQLite files in a temporary data
 * directory. Each test lays out files or a fixture library, calls open() and, where it succeeds,
 * passes the Library on to protect_workspaces() or reset(). Results are then read back through the
 * database path, not through the Library under test. Refusals are compared by their exact text,
 * since that is how the different causes are told apart. A Library must be closed or out of scope
 * before its file is replaced, which is why several tests open it in an inner block or loop body.
 */
#include "maintenance/database/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "cleanup_fixture/cleanup_fixture.hpp"
#include "maintenance/files/messages.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance::database {
namespace {

namespace fs = std::filesystem;
namespace fixture = cleanup_fixture;
using test_support::write_file;

// The text a call was refused with, or a marker that it succeeded.
template <class T>
std::string refusal(const std::expected<T, std::string>& result) {
  // The marker makes an unexpected success show up as a readable mismatch, where reading error()
  // from a result that holds a value would be undefined.
  return result ? std::string("<succeeded>") : result.error();
}

// Members are initialised in the order they are declared, and each path builds on the one before,
// so temp_ has to stay first and data_ ahead of db_ and targets_.
class DatabaseTest : public ::testing::Test {
 protected:
  test_support::TempDir temp_;
  // canonical() needs an existing path, so it is applied to the temporary directory and "data" is
  // appended afterwards. Resolving links first keeps the expected paths comparable when the
  // temporary directory is itself reached through a link.
  fs::path data_ = fs::canonical(temp_.path()) / "data";
  fs::path db_ = data_ / "caldermoss.db";
  // The folders handed to protect_workspaces() and reset() as targets. They are only names here: a
  // test that needs them on disk creates them itself.
  std::vector<fs::path> targets_ = {data_ / "task-worktrees", data_ / "objects"};

  void SetUp() override { fs::create_directories(data_); }

  // For tests that need a library to go on. open() has two layers, an error or an optional
  // Library, and both must be filled. A missing library is a success with an empty optional, so
  // that case throws with "<succeeded>" in its message.
  Library opened(bool erase) {
    auto library = open(data_, erase);
    if (!library || !*library)
      throw std::runtime_error("no library: " + refusal(library));
    return std::move(**library);
  }
  std::vector<std::string> rows(const std::string& sql) { return fixture::column(db_, sql); }
};

// A database file that is absent or empty counts as no library. Traces left without one, such as a
// log, a journal or project data, stop a plain reset but not an erasing run.
TEST_F(DatabaseTest, WithoutALibraryOnlyAnErasingRunMayFindItsCompanionsOrProjectData) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool erase;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"log without database, reset", [](auto& d) { write_file(d / "caldermoss.db-wal", "w"); },
       false, true},
      {"log without database, erase", [](auto& d) { write_file(d / "caldermoss.db-wal", "w"); },
       true, false},
      {"journal beside an empty database, reset",
       [](auto& d) {
         // The empty database file alone is acceptable, as the last case shows; the journal next
         // to it is what causes the refusal.
         write_file(d / "caldermoss.db", "");
         write_file(d / "caldermoss.db-journal", "j");
       },
       false, true},
      {"project objects without database, reset",
       [](auto& d) {
         write_file(d / "caldermoss.db", "");
         fs::create_directories(d / "objects/projects/p1");
       },
       false, true},
      {"a task worktree without database, reset",
       [](auto& d) { fs::create_directories(d / "task-worktrees/p1"); }, false, true},
      {"project objects without database, erase",
       [](auto& d) { fs::create_directories(d / "objects/projects/p1"); }, true, false},
      {"empty project folders, reset",
       [](auto& d) {
         // Folders without a project inside are no trace of lost data. Compare the refused case
         // above, where objects/projects holds p1.
         write_file(d / "caldermoss.db", "");
         fs::create_directories(d / "objects/projects");
         fs::create_directories(d / "task-worktrees");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty data directory, so that only the files it arranges can decide
    // the outcome.
    fs::remove_all(data_);
    fs::create_directories(data_);
    c.arrange(data_);
    auto library = open(data_, c.erase);
    if (c.refused) {
      ASSERT_FALSE(library.has_value());
      EXPECT_EQ(library.error(), kLibraryUnreadable);
    } else {
      ASSERT_TRUE(library.has_value()) << library.error();
      // Success with nothing inside: there is no library to work on, and that is not an error.
      EXPECT_FALSE(library->has_value());
    }
  }
}

TEST_F(DatabaseTest, ALibraryThatFailsItsChecksIsRefused) {
  // 8192 bytes without a SQLite header. An erasing run is refused as well, so erasing tolerates a
  // missing library but not a file it can't read as one.
  write_file(db_, std::string(8192, 'x'));  // not a database at all
  EXPECT_EQ(refusal(open(data_, false)), kLibraryUnreadable);
  EXPECT_EQ(refusal(open(data_, true)), kLibraryUnreadable);

  fs::remove(db_);
  fixture::create_library(db_);
  // The library itself is intact here, but its file now has two names. The refusal is therefore
  // the one for an unexpected entry, not the one for an unreadable library.
  fs::create_hard_link(db_, data_ / "second-name");
  EXPECT_EQ(refusal(open(data_, false)), texts::kUnexpectedEntry);
}

// The version is judged by protect_workspaces(), not by open(): opened() succeeds for all four
// versions, and 116 and 120 are refused only in the second step.
TEST_F(DatabaseTest, OnlyTheSupportedSchemaVersionsAreProtected) {
  for (const std::int64_t version : {116, 117, 119, 120}) {
    SCOPED_TRACE(version);
    fs::remove_all(data_);
    fs::create_directories(data_);
    fixture::create_library(db_, version);
    Library library = opened(false);
    auto protected_ = protect_workspaces(library, targets_);
    if (version == 117 || version == 119) {
      EXPECT_TRUE(protected_.has_value()) << protected_.error();
    } else {
      EXPECT_EQ(refusal(protected_), kLibraryUnreadable);
    }
  }
  // Works on the library left by the last round. Without a recorded version the schema is unknown,
  // and that is refused like an unsupported one.
  fixture::execute(db_, "DELETE FROM schema_migrations");
  Library library = opened(false);
  EXPECT_EQ(refusal(protect_workspaces(library, targets_)), kLibraryUnreadable);
}

// Paths recorded in the database are compared with the folders about to be removed. A path beside
// the data directory passes, one within a target is refused, and so is a relative path such as
// projects/garden.
TEST_F(DatabaseTest, RecordedWorkspacesMustStayClearOfTheTargets) {
  const fs::path outside = fs::canonical(temp_.path()) / "projects" / "garden";
  fs::create_directories(outside);
  fs::create_directories(data_ / "task-worktrees" / "p1" / "wt-1");
  fs::create_directories(data_ / "objects");
  struct Case {
    std::string sql;
    // The default {} in the table gives an empty view, which the loop reads as an expected
    // success.
    std::string_view refusal;  // empty: protected
  };
  const std::vector<Case> cases = {
      {"INSERT INTO workspace_grants (workspace_path) VALUES ('" + outside.string() + "')", {}},
      {"INSERT INTO workspace_grants (workspace_path) VALUES ('" +
           (data_ / "task-worktrees/p1/wt-1").string() + "')",
       texts::kUnexpectedEntry},
      // Differing only in letter case still lies inside.
      {"INSERT INTO workspace_grants (workspace_path) VALUES ('" +
           (data_ / "Task-Worktrees/p1").string() + "')",
       texts::kUnexpectedEntry},
      {"INSERT INTO workspace_grants (workspace_path) VALUES ('projects/garden')",
       texts::kUnexpectedEntry},
      // A root may hold the data directory; a grant or a destination may not.
      {"INSERT INTO forvale_workspace_roots (workspace_path) VALUES ('" + temp_.path().string() +
           "')",
       {}},
      {"INSERT INTO workspace_grants (workspace_path) VALUES ('" + temp_.path().string() + "')",
       texts::kUnexpectedEntry},
      {"INSERT INTO project_import_reservations (destination_path) VALUES ('" + data_.string() +
           "')",
       texts::kUnexpectedEntry},
      {"INSERT INTO forvale_workspace_roots (workspace_path) VALUES ('" +
           (data_ / "objects/sub").string() + "')",
       texts::kUnexpectedEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The library is rebuilt each time, so a refused row from an earlier case can't cause the
    // refusal of a later one.
    fs::remove(db_);
    fixture::create_library(db_);
    fixture::execute(db_, c.sql);
    Library library = opened(false);
    auto protected_ = protect_workspaces(library, targets_);
    if (c.refusal.empty()) {
      EXPECT_TRUE(protected_.has_value()) << protected_.error();
    } else {
      ASSERT_FALSE(protected_.has_value());
      EXPECT_EQ(protected_.error(), c.refusal);
    }
  }
}

// Checks what a reset removes, rewrites and keeps, then repeats it on a library whose connections
// row is gone.
TEST_F(DatabaseTest, AResetSignsOutAndDropsSettingsButKeepsTheHistory) {
  fixture::create_library(db_);
  {
    Library library = opened(false);
    auto done = reset(library, targets_, data_);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(library.close());
  }
  // A successful reset leaves this marker behind as a regular file, even after the library has
  // been closed.
  EXPECT_TRUE(fs::is_regular_file(data_ / "maintenance.pending"));

  const auto connections = nlohmann::json::parse(
      rows("SELECT value_json FROM settings WHERE key='providers.connections.v1'").at(0));
  const std::string salt = connections["salt"];
  // The salt must have the text form of a random UUID: 32 hexadecimal digits in groups of 8, 4, 4,
  // 4 and 12, with four hyphens, 36 characters in all. The hyphens therefore fall on indexes 8,
  // 13, 18 and 23.
  ASSERT_EQ(salt.size(), 36u) << salt;
  for (std::size_t i = 0; i < salt.size(); ++i) {
    const char c = salt[i];
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(c, '-') << salt;
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << salt;
  }
  // Index 14 opens the third group and holds the version digit, 4 for a random UUID. Index 19
  // opens the fourth, where the two fixed variant bits leave only 8, 9, a or b.
  EXPECT_EQ(salt[14], '4') << salt;
  EXPECT_NE(std::string_view("89ab").find(salt[19]), std::string_view::npos) << salt;
  // Parsed values are compared, so key order and spacing don't matter. Signing out keeps the
  // revision counters going, here at 5 and 8, rather than starting them over; only a missing row
  // begins at 1, as checked at the end.
  EXPECT_EQ(connections["connections"], nlohmann::json::parse(R"({
      "codex_cli": {"revision": 5, "profile": "signed_out", "authenticated": false,
                    "identity": null},
      "claude_code_cli": {"revision": 8, "profile": "signed_out", "authenticated": false,
                          "identity": null}})"));
  EXPECT_EQ(connections["verifiedRevisions"], nlohmann::json::object());

  // The full list of keys is compared, so a setting that wrongly survives fails the test just as a
  // lost one does.
  EXPECT_EQ(rows("SELECT key FROM settings ORDER BY key"),
            (std::vector<std::string>{"library.sort", "notifications.desktopPrompt",
                                      "onboarding.preferences", "providers.connections.v1"}));
  // Unlike the connections, this value is compared as stored text, so a change of spacing or key
  // order would fail.
  EXPECT_EQ(rows("SELECT value_json FROM settings WHERE key='onboarding.preferences'"),
            std::vector<std::string>{R"({"schemaVersion":2,"wizard":{}})"});
  EXPECT_EQ(rows("SELECT value_json FROM settings WHERE key='notifications.desktopPrompt'"),
            std::vector<std::string>{R"({"state":"waiting"})"});
  for (const char* table :
       {"provider_readiness", "image_generation_settings", "media_generation_settings",
        "mcp_connection_assignments", "mcp_connection_cleanups", "mcp_connections"}) {
    EXPECT_EQ(rows(std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  }
  // The inner joins give a row only if the run, its task and its project all survived with their
  // links intact. The run also keeps the provider revision it was recorded with.
  EXPECT_EQ(rows("SELECT p.name || '/' || t.title || '/' || r.provider_revision FROM runs r "
                 "JOIN tasks t ON t.id = r.task_id JOIN projects p ON p.id = t.project_id"),
            std::vector<std::string>{"Garden planner/Sketch the beds/4"});
  // The checkpoint folded the log into the database.
  EXPECT_FALSE(fs::exists(data_ / "caldermoss.db-wal") &&
               fs::file_size(data_ / "caldermoss.db-wal") > 0);

  // A settings row without its connections gets one, starting the counters at 1.
  fixture::execute(db_, "DELETE FROM settings WHERE key='providers.connections.v1'");
  // Removes the marker of the first reset, so the second one starts without it, as the first did.
  fs::remove(data_ / "maintenance.pending");
  Library again = opened(false);
  ASSERT_TRUE(reset(again, targets_, data_).has_value());
  const auto fresh = nlohmann::json::parse(
      rows("SELECT value_json FROM settings WHERE key='providers.connections.v1'").at(0));
  EXPECT_EQ(fresh["connections"]["codex_cli"]["revision"], 1);
}

// Each case makes reset() fail for a different reason, and afterwards the settings, the
// connections table and the marker must show no trace of the attempt.
TEST_F(DatabaseTest, AFailedResetLeavesTheLibraryAndTheMarkerAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"trigger on a reset table",
       [&] {
         // The trigger body changes nothing. Its mere presence on a table that the reset empties
         // is enough for a refusal.
         fixture::execute(db_,
                          "CREATE TRIGGER keep AFTER DELETE ON mcp_connections BEGIN "
                          "SELECT 1; END");
       },
       kLibraryUnreadable},
      {"grant inside a target",
       [&] { fixture::grant_workspace(db_, data_ / "task-worktrees" / "p1"); },
       texts::kUnexpectedEntry},
      {"marker that cannot be written",
       [&] { fs::create_directory(data_ / "maintenance.pending"); }, texts::kUnexpectedEntry},
      {"connections that are not JSON",
       [&] {
         // A lone brace is stored without complaint and fails only when the reset parses the
         // value.
         fixture::execute(db_,
                          "UPDATE settings SET value_json='{' WHERE "
                          "key='providers.connections.v1'");
       },
       kLibraryUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    fixture::create_library(db_);
    c.arrange();
    // Taken after arrange(), since a case may itself change the settings: the broken connections
    // value belongs to the state that must be preserved.
    const auto before = rows("SELECT key || '=' || value_json FROM settings ORDER BY key");
    {
      Library library = opened(false);
      auto done = reset(library, targets_, data_);
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.refusal);
      // Nonzero means that no transaction is open. It is asked before close(), because closing
      // would roll back a transaction left open and hide it.
      EXPECT_NE(sqlite3_get_autocommit(library.handle()), 0);
      EXPECT_TRUE(library.close());
    }
    EXPECT_EQ(rows("SELECT key || '=' || value_json FROM settings ORDER BY key"), before);
    EXPECT_EQ(rows("SELECT count(*) FROM mcp_connections"), std::vector<std::string>{"1"});
    // Tests for a regular file rather than for existence, because in one case a directory of that
    // name is put there on purpose.
    EXPECT_FALSE(fs::is_regular_file(data_ / "maintenance.pending"));
  }
}

// Opening for erasure must shut out even readers, and must do so without changing the library.
TEST_F(DatabaseTest, AnErasingRunKeepsEveryoneElseOutUntilItCloses) {
  fixture::create_library(db_);
  Library library = opened(true);
  EXPECT_TRUE(protect_workspaces(library, targets_).has_value());

  sqlite3* other = nullptr;
  // Opening succeeds despite the lock because SQLite doesn't read the file until the first
  // statement, so the query below is what meets it. This connection sets no busy timeout and fails
  // at once instead of waiting.
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(other, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The same second connection is used again after this, which shows that closing the library
  // alone lifts the lock.
  EXPECT_TRUE(library.close());
  EXPECT_EQ(sqlite3_exec(other, "SELECT count(*) FROM settings", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // Nothing was written.
  EXPECT_EQ(rows("SELECT count(*) FROM mcp_connections"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace caldermoss::maintenance::database
