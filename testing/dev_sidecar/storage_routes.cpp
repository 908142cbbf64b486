/*
 * Answers the storage routes and the home overview from an SQLite database and a directory of
 * stored files. A request enters the route handler, which checks its shape and calls one storage
 * object; that object does the SQL and file work and hands back JSON, an id or nothing, which the
 * handler turns into 200, 400, 404 or 503. The database is opened once, at construction, and a
 * failure there leaves the object alive but unavailable, so the status route can still report why.
 * Projects have to exist before files can be added to them.
 */
#include "storage_routes.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "digest/digest.hpp"
#include "random/random.hpp"

namespace caldermoss::dev_sidecar {

namespace {

// SQLite-backed storage in the paths the application prepared.
class Storage {
 public:
  // Runs three steps in order: check the paths, open the database, create the tables. The first
  // failure stores its message and returns without throwing, leaving ready_ false. Nothing here
  // tries again later, so an unavailable storage stays so for the life of the object.
  Storage(std::string app_data, std::string sqlite_path, std::string object_dir)
      : app_data_(std::move(app_data)),
        sqlite_path_(std::move(sqlite_path)),
        object_dir_(std::move(object_dir)) {
    if (sqlite_path_.empty() || object_dir_.empty()) {
      last_error_ = "Storage paths were not provided.";
      return;
    }
    // SQLite can hand back a handle even when opening fails, so db_ may be set while ready_ is
    // false. The destructor therefore closes by db_ and not by ready_.
    if (sqlite3_open_v2(sqlite_path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      last_error_ = "The database could not be opened.";
      return;
    }
    // The statements can run on every launch: existing tables are kept with their rows. The
    // user_version written here is the 1 that status() reports as a literal, so a schema change
    // has to touch both places.
    const char* schema =
        "CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS files(id TEXT PRIMARY KEY, project_id TEXT NOT NULL,"
        " resource_id TEXT NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT "
        "NULL);"
        "PRAGMA user_version=1;";
    if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      last_error_ = "The database could not be migrated.";
      return;
    }
    // Reached only after all the steps above succeeded, and not written again afterwards.
    ready_ = true;
  }
  ~Storage() {
    if (db_)
      sqlite3_close(db_);
  }

  // Works in both states. When storage is unavailable, the counts are 0, the migration version is
  // null and no query is run; lastError then carries the message left by the constructor.
  ordered_json status() {
    std::lock_guard lock(mutex_);
    ordered_json s;
    s["status"] = ready_ ? "ready" : "unavailable";
    s["appDataPath"] = app_data_.empty() ? ordered_json(nullptr) : ordered_json(app_data_);
    // The count comes from the database itself, so a freshly created one reports 2, for projects
    // and files.
    s["database"] = {{"initialized", ready_},
                     {"migrationVersion", ready_ ? ordered_json(1) : ordered_json(nullptr)},
                     {"tableCount", ready_ ? count("SELECT count(*) FROM sqlite_master WHERE "
                                                   "type='table'")
                                           : 0}};
    s["objectStore"] = {{"initialized", ready_ && std::filesystem::is_directory(object_dir_)},
                        {"projectCount", ready_ ? count("SELECT count(*) FROM projects") : 0},
                        {"fileCount", ready_ ? count("SELECT count(*) FROM files") : 0}};
    s["lastError"] = last_error_.empty() ? ordered_json(nullptr) : ordered_json(last_error_);
    return s;
  }

  // Returns the new id, or nothing when storage is unavailable, no id could be generated or the
  // insert failed. The caller answers 503 for any of these.
  std::optional<std::string> create_project(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!ready_)
      return std::nullopt;
    auto id = caldermoss::random::uuid_v4();
    if (!id)
      return std::nullopt;
    if (!exec("INSERT INTO projects(id, name) VALUES(?1, ?2)", {*id, name}))
      return std::nullopt;
    std::error_code ec;
    // An error from creating the directory is not reported here; store_file() asks for the same
    // directory again before it writes.
    std::filesystem::create_directories(std::filesystem::path(object_dir_) / "projects" / *id, ec);
    return *id;
  }

  // Also false when storage is unavailable, so the routes that ask this first answer 404 in that
  // state and not 503.
  bool has_project(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ready_ && count_with("SELECT count(*) FROM projects WHERE id=?1", id) > 0;
  }

  // Writes the contents to disk first and the row second, so a failed write leaves no row behind.
  // The project id does become a path component and is not checked here: the caller confirms it
  // with has_project() before calling.
  std::optional<ordered_json> store_file(const std::string& project_id, const std::string& name,
                                         const std::string& contents) {
    std::lock_guard lock(mutex_);
    if (!ready_)
      return std::nullopt;
    auto file_id = caldermoss::random::uuid_v4();
    auto resource_id = caldermoss::random::uuid_v4();
    if (!file_id || !resource_id)
      return std::nullopt;
    // Stored under the file id: the given name never becomes part of a path.
    const std::filesystem::path dir = std::filesystem::path(object_dir_) / "projects" / project_id;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    {
      // The inner block ends the stream's life, which closes the file before its row is inserted.
      std::ofstream out(dir / *file_id, std::ios::binary | std::ios::trunc);
      out << contents;
      if (!out)
        return std::nullopt;
    }
    const std::string digest = digest::sha256_hex(contents).value_or(std::string());
    // All values are bound as text. The size column has integer affinity, so SQLite turns a bound
    // "12" into the number 12 when storing it.
    if (!exec(
            "INSERT INTO files(id, project_id, resource_id, name, size, sha256) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
            {*file_id, project_id, *resource_id, name, std::to_string(contents.size()), digest})) {
      return std::nullopt;
    }
    ordered_json r;
    r["projectId"] = project_id;
    r["resourceId"] = *resource_id;
    r["fileId"] = *file_id;
    r["fileName"] = name;
    r["byteSize"] = contents.size();
    r["sha256"] = digest;
    r["persisted"] = true;
    return r;
  }

  // Expects a ready database and does not check for one; the route gets here only after
  // has_project() returned true, which implies it. A project without files gives an empty array.
  // Ordering by rowid lists the files as they were inserted.
  ordered_json project_files(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    ordered_json files = ordered_json::array();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT id, name FROM files WHERE project_id=?1 ORDER BY rowid", -1,
                           &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, project_id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        ordered_json f;
        f["fileId"] = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        f["fileName"] = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        files.push_back(std::move(f));
      }
    }
    sqlite3_finalize(st);
    return ordered_json{{"projectId", project_id}, {"files", files}};
  }

  // Unlike project_files(), this is called without a prior check, so it tests ready_ itself and
  // answers with an empty list when storage is unavailable.
  ordered_json overview() {
    std::lock_guard lock(mutex_);
    ordered_json projects = ordered_json::array();
    sqlite3_stmt* st = nullptr;
    if (ready_ && sqlite3_prepare_v2(db_, "SELECT id, name FROM projects ORDER BY rowid", -1, &st,
                                     nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        projects.push_back({{"id", reinterpret_cast<const char*>(sqlite3_column_text(st, 0))},
                            {"name", reinterpret_cast<const char*>(sqlite3_column_text(st, 1))}});
      }
    }
    // The pointer is still null when nothing was prepared, and finalizing null is a harmless no-op
    // in SQLite.
    sqlite3_finalize(st);
    return ordered_json{{"projects", projects}};
  }

 private:
  // The helpers from here on take no lock: their callers already hold mutex_, which is not
  // recursive, so locking again would deadlock. A query that fails counts as 0.
  long long count(const char* sql) {
    sqlite3_stmt* st = nullptr;
    long long n = 0;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
  long long count_with(const char* sql, const std::string& arg) {
    sqlite3_stmt* st = nullptr;
    long long n = 0;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
  // For statements that return no rows: success means the single step reached SQLITE_DONE, so a
  // broken constraint gives false, as does SQL that does not prepare.
  bool exec(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Parameters count from 1 and the vector from 0, so args[0] fills ?1. SQLITE_TRANSIENT makes
      // SQLite take its own copy of the text.
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }

  std::string app_data_, sqlite_path_, object_dir_;
  // Held for the whole of each public method, since the HTTP server may run handlers on several
  // threads at once.
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool ready_ = false;
  std::string last_error_;
};

class StorageRoutes final : public RouteFamily {
 public:
  StorageRoutes(std::string app_data, std::string sqlite_path, std::string object_dir)
      : storage_(std::move(app_data), std::move(sqlite_path), std::move(object_dir)) {}
  bool handle(const httplib::Request& req, httplib::Response& res) override;

 private:
  Storage storage_;
};

// True means the request was answered, even with an error status; false leaves the response
// untouched so that another family can be asked.
bool StorageRoutes::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  if (req.method == "GET" && p == "/storage/status") {
    set_json(res, 200, storage_.status());
  } else if (req.method == "GET" && p == "/home/overview") {
    set_json(res, 200, storage_.overview());
  } else if (req.method == "POST" && p == "/storage/upgrade-snapshot-health") {
    // This service keeps no upgrade snapshot: there is nothing to housekeep, only to confirm.
    set_json(res, 200, ordered_json{{"acknowledged", true}});
  } else if (req.method == "POST" && p == "/storage/diagnostics/project") {
    // With exceptions switched off, malformed JSON parses to a discarded value. That is not an
    // object, so it ends in the same 400 as a missing name.
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      set_error(res, 400, "invalid_request", "A project name is required.");
    } else if (auto id = storage_.create_project(body["name"].get<std::string>())) {
      set_json(res, 200, ordered_json{{"projectId", *id}});
    } else {
      set_error(res, 503, "storage_unavailable", "Local storage is unavailable.");
    }
  } else if (req.method == "POST" && p == "/storage/diagnostics/project-file") {
    const json body = json::parse(req.body, nullptr, false);
    // The object test has to come first, because value() throws on anything else. A missing member
    // defaults to null, which is not a string and fails the check.
    const bool shaped = body.is_object() && body.value("projectId", json()).is_string() &&
                        body.value("fileName", json()).is_string() &&
                        body.value("contents", json()).is_string();
    if (!shaped) {
      set_error(res, 400, "invalid_request", "projectId, fileName and contents are required.");
    } else if (!storage_.has_project(body["projectId"].get<std::string>())) {
      set_error(res, 404, "not_found", "The project does not exist.");
    } else if (auto stored = storage_.store_file(body["projectId"].get<std::string>(),
                                                 body["fileName"].get<std::string>(),
                                                 body["contents"].get<std::string>())) {
      set_json(res, 200, *stored);
    } else {
      set_error(res, 503, "storage_unavailable", "Local storage is unavailable.");
    }
  } else if (req.method == "GET" && p.starts_with("/storage/diagnostics/project/")) {
    // Everything after the prefix is the id, so /storage/diagnostics/project/abc looks up "abc".
    const std::string id = p.substr(std::string_view("/storage/diagnostics/project/").size());
    if (!storage_.has_project(id)) {
      set_error(res, 404, "not_found", "The project does not exist.");
    } else {
      set_json(res, 200, storage_.project_files(id));
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<RouteFamily> storage_routes(std::string app_data, std::string sqlite_path,
                                            std::string object_dir) {
  return std::make_unique<StorageRoutes>(std::move(app_data), std::move(sqlite_path),
                                         std::move(object_dir));
}

}  // namespace caldermoss::dev_sidecar
