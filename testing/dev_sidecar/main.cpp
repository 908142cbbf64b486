// The development agent service. It stands in for caldermoss-sidecar in tests and in `make run`:
// it listens on 127.0.0.1 (a free port), reports where on stdout, answers /health and the storage
// routes, serves scripted replies, records what it receives and follows an events file.
//
// Environment (inherited from `app`):
//   CALDERMOSS_SIDECAR_TOKEN    bearer token every request must carry (required)
//   CALDERMOSS_SIDECAR_VERSION  version reported by /health (default 0.9.0)
//   CALDERMOSS_RUNTIME_SETUP_STATE, CALDERMOSS_APP_DATA_DIR, CALDERMOSS_SQLITE_PATH,
//   CALDERMOSS_OBJECT_STORE_DIR
//   DEV_SIDECAR_ROUTES  JSON array of {"method","path","status","body"} with optional "raw",
//                       "delayMs", "times", "drop" and "truncate"; reread when it changes
//   DEV_SIDECAR_LOG     every request and every stdin line is appended as one JSON line
//   DEV_SIDECAR_EVENTS  every line appended to this file is written to stdout
//   DEV_SIDECAR_MODE    comma-separated: no-ready, ready-only, startup-failed,
//                       startup-failed-fatal, exit:N, ignore-shutdown, wrong-version, stderr
//
// Besides /health, the storage routes and /home/overview, GET /dev/environment answers the
// CALDERMOSS_ variables of this launch (the token only as its length). The terminal routes under
// /terminal/ keep echo sessions in memory: input comes back as "terminal.output" lines on stdout,
// a stop as a "terminal.status" line.

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "random/random.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kShutdownLine = R"({"type":"sidecar.shutdown","version":1})";

std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

struct Modes {
  bool no_ready = false;
  bool ready_only = false;
  bool startup_failed = false;
  bool startup_failed_fatal = false;
  std::optional<int> exit_status;
  bool ignore_shutdown = false;
  bool wrong_version = false;
  bool stderr_output = false;
};

Modes parse_modes(const std::string& text) {
  Modes m;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "no-ready")
      m.no_ready = true;
    if (item == "ready-only")
      m.ready_only = true;
    if (item == "startup-failed")
      m.startup_failed = true;
    if (item == "startup-failed-fatal")
      m.startup_failed_fatal = true;
    if (item == "ignore-shutdown")
      m.ignore_shutdown = true;
    if (item == "wrong-version")
      m.wrong_version = true;
    if (item == "stderr")
      m.stderr_output = true;
    if (item.starts_with("exit:"))
      m.exit_status = std::atoi(item.c_str() + 5);
  }
  return m;
}

// stdout is shared by the start-up lines and the event follower: whole lines only.
std::mutex g_stdout_mutex;
void write_stdout_line(std::string_view line) {
  std::lock_guard lock(g_stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class RequestLog {
 public:
  explicit RequestLog(std::string path) : path_(std::move(path)) {}
  void append(const ordered_json& entry) {
    if (path_.empty())
      return;
    std::lock_guard lock(mutex_);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

 private:
  std::string path_;
  std::mutex mutex_;
};

std::string now_iso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Scripted replies, reread whenever the file's content changes. `times` counts survive only
// as long as the content stays the same.
class ScriptedRoutes {
 public:
  struct Match {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
    bool drop = false;
    bool truncate = false;
  };

  explicit ScriptedRoutes(std::string path) : path_(std::move(path)) {}

  std::optional<Match> find(const std::string& method, const std::string& target) {
    if (path_.empty())
      return std::nullopt;
    std::lock_guard lock(mutex_);
    reload();
    for (std::size_t i = 0; i < routes_.size(); ++i) {
      const json& r = routes_[i];
      if (!r.is_object())
        continue;
      if (r.value("method", std::string{}) != method)
        continue;
      if (r.value("path", std::string{}) != target)
        continue;
      if (r.contains("times") && r["times"].is_number_integer()) {
        if (used_[i] >= r["times"].get<long long>())
          continue;
      }
      ++used_[i];
      Match m;
      m.status = r.value("status", 200);
      if (r.contains("raw") && r["raw"].is_string()) {
        m.body = r["raw"].get<std::string>();
        m.content_type = "text/plain";
      } else if (r.contains("body")) {
        m.body = r["body"].dump();
      }
      m.delay_ms = r.value("delayMs", 0);
      m.drop = r.value("drop", false);
      m.truncate = r.value("truncate", false);
      return m;
    }
    return std::nullopt;
  }

 private:
  void reload() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      routes_ = json::array();
      content_.clear();
      used_.clear();
      return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == content_)
      return;
    content_ = text;
    routes_ = json::parse(text, nullptr, false);
    if (!routes_.is_array())
      routes_ = json::array();
    used_.assign(routes_.size(), 0);
  }

  std::string path_;
  std::mutex mutex_;
  std::string content_;
  json routes_ = json::array();
  std::vector<long long> used_;
};

// SQLite-backed storage in the paths the application prepared.
class Storage {
 public:
  Storage(std::string app_data, std::string sqlite_path, std::string object_dir)
      : app_data_(std::move(app_data)),
        sqlite_path_(std::move(sqlite_path)),
        object_dir_(std::move(object_dir)) {
    if (sqlite_path_.empty() || object_dir_.empty()) {
      last_error_ = "Storage paths were not provided.";
      return;
    }
    if (sqlite3_open_v2(sqlite_path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      last_error_ = "The database could not be opened.";
      return;
    }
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
    ready_ = true;
  }
  ~Storage() {
    if (db_)
      sqlite3_close(db_);
  }

  ordered_json status() {
    std::lock_guard lock(mutex_);
    ordered_json s;
    s["status"] = ready_ ? "ready" : "unavailable";
    s["appDataPath"] = app_data_.empty() ? ordered_json(nullptr) : ordered_json(app_data_);
    s["database"] = {{"initialized", ready_},
                     {"migrationVersion", ready_ ? ordered_json(1) : ordered_json(nullptr)},
                     {"tableCount", ready_ ? count("SELECT count(*) FROM sqlite_master WHERE "
                                                   "type='table'")
                                           : 0}};
    s["objectStore"] = {{"initialized", ready_ && fs::is_directory(object_dir_)},
                        {"projectCount", ready_ ? count("SELECT count(*) FROM projects") : 0},
                        {"fileCount", ready_ ? count("SELECT count(*) FROM files") : 0}};
    s["lastError"] = last_error_.empty() ? ordered_json(nullptr) : ordered_json(last_error_);
    return s;
  }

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
    fs::create_directories(fs::path(object_dir_) / "projects" / *id, ec);
    return *id;
  }

  bool has_project(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ready_ && count_with("SELECT count(*) FROM projects WHERE id=?1", id) > 0;
  }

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
    const fs::path dir = fs::path(object_dir_) / "projects" / project_id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
      std::ofstream out(dir / *file_id, std::ios::binary | std::ios::trunc);
      out << contents;
      if (!out)
        return std::nullopt;
    }
    const std::string digest = sha256_hex(contents);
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
    sqlite3_finalize(st);
    return ordered_json{{"projects", projects}};
  }

 private:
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
  bool exec(const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK)
      return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }

  std::string app_data_, sqlite_path_, object_dir_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  bool ready_ = false;
  std::string last_error_;
};

// Terminal sessions held in memory. There is no shell behind them: input comes straight back as
// output, so the application's terminal path can be driven end to end.
class TerminalSessions {
 public:
  struct Reply {
    int status = 200;
    ordered_json body;
  };

  Reply start(const std::string& body_text) {
    auto size = read_size(body_text);
    if (!size)
      return bad_size();
    auto id = caldermoss::random::uuid_v4();
    if (!id)
      return error(503, "unavailable", "No session id could be made.");
    std::lock_guard lock(mutex_);
    Session s;
    s.id = *id;
    s.cols = size->first;
    s.rows = size->second;
    s.started_at = now_iso();
    auto [it, inserted] = sessions_.emplace(*id, std::move(s));
    latest_ = *id;
    return Reply{200, status_json(it->second)};
  }

  Reply input(const std::string& id, const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_string())
      return error(400, "invalid_request", "A text `data` is required.");
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (!s)
      return unknown();
    if (!s->running)
      return not_running();
    const std::string data = body["data"].get<std::string>();
    if (!data.empty()) {
      // Written under the lock, so sequence numbers reach stdout in order.
      ordered_json line;
      line["type"] = "terminal.output";
      line["sessionId"] = s->id;
      line["sequence"] = s->next_sequence++;
      line["data"] = data;
      line["createdAt"] = now_iso();
      write_stdout_line(line.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return Reply{200, status_json(*s)};
  }

  Reply resize(const std::string& id, const std::string& body_text) {
    auto size = read_size(body_text);
    if (!size)
      return bad_size();
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (!s)
      return unknown();
    if (!s->running)
      return not_running();
    s->cols = size->first;
    s->rows = size->second;
    return Reply{200, status_json(*s)};
  }

  Reply stop(const std::string& id) {
    std::lock_guard lock(mutex_);
    Session* s = find(id);
    if (!s)
      return unknown();
    // A second stop answers the same ended status and announces nothing new.
    if (s->running) {
      s->running = false;
      s->ended_at = now_iso();
      ordered_json line;
      line["type"] = "terminal.status";
      const ordered_json current = status_json(*s);
      for (const auto& [key, value] : current.items())
        line[key] = value;
      line["message"] = "The terminal session was stopped.";
      line["signal"] = nullptr;
      line["createdAt"] = *s->ended_at;
      write_stdout_line(line.dump());
    }
    return Reply{200, status_json(*s)};
  }

  // The most recently started session, or idle when none was started.
  Reply status() {
    std::lock_guard lock(mutex_);
    if (Session* s = find(latest_))
      return Reply{200, status_json(*s)};
    ordered_json idle;
    idle["status"] = "idle";
    for (const char* k : {"sessionId", "shell", "cols", "rows", "startedAt", "endedAt",
                          "lastExitCode", "lastError"})
      idle[k] = nullptr;
    return Reply{200, idle};
  }

 private:
  struct Session {
    std::string id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::string started_at;
    std::optional<std::string> ended_at;
    bool running = true;
    std::uint64_t next_sequence = 0;
  };

  static std::optional<std::pair<std::uint16_t, std::uint16_t>> read_size(
      const std::string& body_text) {
    const json body = json::parse(body_text, nullptr, false);
    if (!body.is_object())
      return std::nullopt;
    const auto dim = [&](const char* key) -> std::optional<std::uint16_t> {
      if (!body.contains(key) || !body[key].is_number_integer())
        return std::nullopt;
      const auto n = body[key].get<long long>();
      if (n < 0 || n > 0xFFFF)
        return std::nullopt;
      return static_cast<std::uint16_t>(n);
    };
    auto cols = dim("cols");
    auto rows = dim("rows");
    if (!cols || !rows)
      return std::nullopt;
    return std::pair{*cols, *rows};
  }

  static ordered_json status_json(const Session& s) {
    ordered_json j;
    j["status"] = s.running ? "running" : "terminated";
    j["sessionId"] = s.id;
    j["shell"] = "echo";
    j["cols"] = s.cols;
    j["rows"] = s.rows;
    j["startedAt"] = s.started_at;
    j["endedAt"] = s.ended_at ? ordered_json(*s.ended_at) : ordered_json(nullptr);
    j["lastExitCode"] = s.running ? ordered_json(nullptr) : ordered_json(0);
    j["lastError"] = nullptr;
    return j;
  }

  static Reply error(int status, std::string_view code, std::string_view message) {
    return Reply{status, ordered_json{{"error", code}, {"message", message}}};
  }
  static Reply bad_size() {
    return error(400, "invalid_request", "`cols` and `rows` must be integers from 0 to 65535.");
  }
  static Reply unknown() { return error(404, "not_found", "The terminal session does not exist."); }
  static Reply not_running() {
    return error(409, "not_running", "The terminal session is not running.");
  }

  Session* find(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
  }

  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::string latest_;
};

// Undoes the percent-encoding of one path segment; nothing for a malformed escape.
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Closes the accepted connection that carries this request, so the client gets no reply at all.
void drop_connection(const httplib::Request& req) {
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
      continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET)
      continue;
    const auto* l = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

bool token_matches(const std::string& header, const std::string& token) {
  const std::string expected = "Bearer " + token;
  return header.size() == expected.size() &&
         CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
}

void set_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void set_error(httplib::Response& res, int status, std::string_view code, std::string_view msg) {
  set_json(res, status, ordered_json{{"error", code}, {"message", msg}});
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Follows the events file from its start, writing each complete line to stdout.
void follow_events(const std::string& path, std::stop_token stop) {
  std::string pending;
  std::streamoff offset = 0;
  while (!stop.stop_requested()) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(offset);
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += static_cast<std::streamoff>(chunk.size());
      pending += chunk;
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        write_stdout_line(std::string_view(pending).substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  const Modes modes = parse_modes(env_or("DEV_SIDECAR_MODE"));
  const std::string token = env_or("CALDERMOSS_SIDECAR_TOKEN");
  const auto started = std::chrono::steady_clock::now();
  const std::string started_at = now_iso();

  if (modes.stderr_output) {
    std::fputs("dev sidecar: writing to stderr as asked\n", stderr);
    std::fflush(stderr);
  }
  if (modes.exit_status)
    finish(*modes.exit_status);
  if (modes.startup_failed || modes.startup_failed_fatal) {
    write_stdout_line(ordered_json{{"type", "sidecar.startup_failed"},
                                   {"code", "startup_failed"},
                                   {"message", "The development agent service failed to start."},
                                   {"retryable", !modes.startup_failed_fatal}}
                          .dump());
    finish(1);
  }
  if (token.empty()) {
    write_stdout_line(ordered_json{
        {"type", "sidecar.startup_failed"},
        {"code", "startup_failed"},
        {"message", "No bearer token was given."},
        {"retryable",
         false}}.dump());
    finish(1);
  }

  RequestLog log(env_or("DEV_SIDECAR_LOG"));
  ScriptedRoutes routes(env_or("DEV_SIDECAR_ROUTES"));
  Storage storage(env_or("CALDERMOSS_APP_DATA_DIR"), env_or("CALDERMOSS_SQLITE_PATH"),
                  env_or("CALDERMOSS_OBJECT_STORE_DIR"));
  TerminalSessions terminals;
  const std::string version =
      modes.wrong_version ? "0.9.1" : env_or("CALDERMOSS_SIDECAR_VERSION", "0.9.0");
  const std::string setup_mode =
      env_or("CALDERMOSS_RUNTIME_SETUP_STATE") == "ready" ? "ready" : "pending";

  httplib::Server server;
  server.set_keep_alive_timeout(30);
  // Small replies on a kept-alive connection must not wait for delayed acknowledgements.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  const auto dispatch = [&](const httplib::Request& req, httplib::Response& res) {
    ordered_json entry;
    entry["method"] = req.method;
    entry["path"] = req.target;
    ordered_json headers = ordered_json::object();
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      headers[k] = v;
    }
    entry["headers"] = headers;
    entry["body"] = req.body;
    log.append(entry);

    if (!token_matches(req.get_header_value("Authorization"), token)) {
      set_error(res, 401, "unauthorized", "The request did not carry this launch's token.");
      return;
    }

    if (auto m = routes.find(req.method, req.target)) {
      if (m->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m->delay_ms));
      if (m->drop) {
        drop_connection(req);
        res.status = 500;
        return;
      }
      res.status = m->status;
      if (m->truncate) {
        // Promise more bytes than are sent, then break off.
        auto body = std::make_shared<std::string>(m->body);
        res.set_content_provider(body->size() + 64, m->content_type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < body->size()) {
                                     sink.write(body->data() + offset, body->size() - offset);
                                     return true;
                                   }
                                   return false;
                                 });
      } else {
        res.set_content(m->body, m->content_type);
      }
      return;
    }

    // The session id is one percent-encoded segment: split the raw target before decoding.
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    constexpr std::string_view kSessionsPrefix = "/terminal/sessions/";
    if (raw_path.starts_with(kSessionsPrefix)) {
      const std::string_view rest = std::string_view(raw_path).substr(kSessionsPrefix.size());
      const auto slash = rest.find('/');
      const std::string_view action =
          slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      const auto id = decode_segment(rest.substr(0, slash));
      std::optional<TerminalSessions::Reply> reply;
      if (!id)
        reply = TerminalSessions::Reply{
            400, {{"error", "invalid_request"}, {"message", "The session id is malformed."}}};
      else if (req.method == "DELETE" && action.empty())
        reply = terminals.stop(*id);
      else if (req.method == "POST" && action == "/resize")
        reply = terminals.resize(*id, req.body);
      else if (req.method == "POST" && action == "/input")
        reply = terminals.input(*id, req.body);
      if (reply) {
        set_json(res, reply->status, reply->body);
        return;
      }
    }

    const std::string& p = req.path;
    if (req.method == "POST" && raw_path == "/terminal/sessions") {
      auto reply = terminals.start(req.body);
      set_json(res, reply.status, reply.body);
    } else if (req.method == "GET" && raw_path == "/terminal/status") {
      auto reply = terminals.status();
      set_json(res, reply.status, reply.body);
    } else if (req.method == "GET" && p == "/health") {
      const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
      ordered_json h;
      h["capabilities"] = {"storage"};
      h["startupReadiness"] = {{"stage", "ready"},
                               {"stageStartedAt", started_at},
                               {"browsingReady", true},
                               {"executionReady", true},
                               {"timings", ordered_json::array()}};
      h["status"] = "healthy";
      h["runtimeSetupMode"] = setup_mode;
      h["version"] = version;
      h["buildId"] = "development-source";
      h["protocolVersion"] = "1";
      h["uptimeMs"] = uptime;
      h["startedAt"] = started_at;
      set_json(res, 200, h);
    } else if (req.method == "GET" && p == "/dev/environment") {
      // What this launch was given, for tests; the token itself is never echoed.
      ordered_json env = ordered_json::object();
      for (char** e = environ; e && *e; ++e) {
        const std::string_view var(*e);
        const auto eq = var.find('=');
        if (eq == std::string_view::npos || !var.starts_with("CALDERMOSS_"))
          continue;
        const std::string name(var.substr(0, eq));
        if (name == "CALDERMOSS_SIDECAR_TOKEN")
          continue;
        env[name] = std::string(var.substr(eq + 1));
      }
      env["tokenLength"] = token.size();
      set_json(res, 200, env);
    } else if (req.method == "GET" && p == "/storage/status") {
      set_json(res, 200, storage.status());
    } else if (req.method == "GET" && p == "/home/overview") {
      set_json(res, 200, storage.overview());
    } else if (req.method == "POST" && p == "/storage/diagnostics/project") {
      const json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        set_error(res, 400, "invalid_request", "A project name is required.");
      } else if (auto id = storage.create_project(body["name"].get<std::string>())) {
        set_json(res, 200, ordered_json{{"projectId", *id}});
      } else {
        set_error(res, 503, "storage_unavailable", "Local storage is unavailable.");
      }
    } else if (req.method == "POST" && p == "/storage/diagnostics/project-file") {
      const json body = json::parse(req.body, nullptr, false);
      const bool shaped = body.is_object() && body.value("projectId", json()).is_string() &&
                          body.value("fileName", json()).is_string() &&
                          body.value("contents", json()).is_string();
      if (!shaped) {
        set_error(res, 400, "invalid_request", "projectId, fileName and contents are required.");
      } else if (!storage.has_project(body["projectId"].get<std::string>())) {
        set_error(res, 404, "not_found", "The project does not exist.");
      } else if (auto stored = storage.store_file(body["projectId"].get<std::string>(),
                                                  body["fileName"].get<std::string>(),
                                                  body["contents"].get<std::string>())) {
        set_json(res, 200, *stored);
      } else {
        set_error(res, 503, "storage_unavailable", "Local storage is unavailable.");
      }
    } else if (req.method == "GET" && p.starts_with("/storage/diagnostics/project/")) {
      const std::string id = p.substr(std::string_view("/storage/diagnostics/project/").size());
      if (!storage.has_project(id)) {
        set_error(res, 404, "not_found", "The project does not exist.");
      } else {
        set_json(res, 200, storage.project_files(id));
      }
    } else {
      set_error(res, 404, "not_found", fmt::format("No route for {} {}.", req.method, req.path));
    }
  };
  // Routed handlers see the request body; one dispatcher serves every path.
  server.Get(".*", dispatch);
  server.Post(".*", dispatch);
  server.Put(".*", dispatch);
  server.Patch(".*", dispatch);
  server.Delete(".*", dispatch);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    write_stdout_line(ordered_json{
        {"type", "sidecar.startup_failed"},
        {"code", "startup_failed"},
        {"message", "The development agent service could not listen."},
        {"retryable",
         true}}.dump());
    finish(1);
  }
  // The socket listens already; connections wait in the backlog until the loop accepts them.
  std::jthread http([&] { server.listen_after_bind(); });

  if (!modes.no_ready) {
    write_stdout_line(
        ordered_json{{"type", "sidecar.ready"}, {"host", "127.0.0.1"}, {"port", port}}.dump());
    if (!modes.ready_only) {
      write_stdout_line(
          ordered_json{{"type", "sidecar.startup_completed"}, {"executionReady", true}}.dump());
    }
  }

  std::jthread events;
  if (const std::string path = env_or("DEV_SIDECAR_EVENTS"); !path.empty()) {
    events = std::jthread([path](std::stop_token stop) { follow_events(path, stop); });
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    log.append(ordered_json{{"stdin", line}});
    if (line == kShutdownLine && !modes.ignore_shutdown)
      finish(0);
  }
  // stdin closed: the application is gone. Keep serving only when told to ignore shutdown.
  if (!modes.ignore_shutdown)
    finish(0);
  for (;;)
    pause();
}
