/*
 * Gives the vault tests ways around the vault's own interface: whole-file reads and writes, direct
 * SQL on its database, and a child process that can hold the vault from outside. Problems inside
 * the file and SQL helpers are recorded as non-fatal test failures, so a helper still returns and
 * the test runs on with a fallback value. The child is driven through its pipes: a test starts it,
 * reads a line to learn how far it has got, closes its input, and then waits for its status.
 */
#pragma once

// Shared by the vault tests: raw SQLite access to a closed vault, file helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "secret_vault/vault.hpp"
#include "test_support/test_support.hpp"

extern char** environ;

namespace caldermoss::secret_vault::testing {

using test_support::TempDir;

// A file that cannot be opened yields an empty string, the same as an empty file.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of its statement, so the bytes are written before the
// mode changes. The explicit chmod sets the exact mode whatever the umask or the file's earlier
// mode.
inline void put(const std::filesystem::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& p) {
  // lstat looks at a link itself, not its target, and the mask below drops the file type bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline SecretValue value_of(std::string_view s) {
  return SecretValue::copy_of(s);
}

inline SecretInput input(std::string_view name, std::string_view value) {
  return SecretInput(name, value_of(value));
}

// A plain connection to a vault's database, for inspecting and tampering while it is closed.
class RawDb {
 public:
  // Opening without the create flag makes a missing database a test failure instead of a new empty
  // file.
  explicit RawDb(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Returns the first column of the first row, or -1 when there is no row.
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::int64_t v = -1;
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
      v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string v;
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      // Reading the column as a blob with its length keeps zero bytes, which binary columns may
      // contain. SQLite returns a null pointer for an empty blob, hence the substitute.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 0));
      v.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return v;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::filesystem::path vault_dir(const TempDir& root) {
  return root / "secret-vault";
}
inline std::filesystem::path db_path(const TempDir& root) {
  return vault_dir(root) / "secrets.sqlite3";
}

// The crash helper as a child process with pipes on its stdin and stdout.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own input, it would never see end of file. The copies made by dup2 do not
    // carry the flag, so descriptors 0 and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string exe = std::string(CALDERMOSS_BIN_DIR) + "/secret_vault_crash_helper";
    args.insert(args.begin(), exe);
    // The pointers refer to the strings in args, which must not change again before the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed in the parent, reading the output ends once the child has
    // exited.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    close_stdin();
    if (stdout_ >= 0)
      ::close(stdout_);
    // A child that was not waited for is killed and reaped, so a failed assertion leaves no
    // process holding a vault.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return pid_ > 0; }
  // One line of output without its newline; empty at end of output.
  std::string read_line() {
    std::string line;
    char c;
    // Reading single bytes takes nothing past the newline, so the next call starts at the next
    // line.
    while (::read(stdout_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }
  void close_stdin() {
    if (stdin_ >= 0)
      ::close(stdin_);
    stdin_ = -1;
  }
  // The wait status of the child.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the process number may belong to another process, so the destructor must not
    // signal it.
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

}  // namespace caldermoss::secret_vault::testing
