/*
 * Checks that atomic_write_json puts a whole JSON record in place or refuses with an error. The
 * last test kills a writing process again and again, and each time reads the target, or its backup
 * if the target is missing.
 */
#include "runtime/store/state_file/state_file.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "test_support/test_support.hpp"

namespace caldermoss::runtime::state_file {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The padding makes each record larger than 4 KiB, so a file cut off partway would fail to parse.
json::Value record(int n) {
  json::Value v = json::Value::object();
  v["schemaVersion"] = 2;
  v["n"] = n;
  v["padding"] = std::string(4096, 'x');
  return v;
}

TEST(AtomicWriteJson, WritesIndentedOwnerOnlyAndLeavesNoBackup) {
  TempDir dir;
  const fs::path target = dir.path() / "nested" / "active.json";
  json::Value v = json::Value::object();
  v["a"] = 1;
  v["b"] = json::Value::array({"x"});
  // The directory "nested" does not exist yet; the writer has to create it.
  ASSERT_TRUE(atomic_write_json(target, v));
  EXPECT_EQ(read_file(target), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  v["a"] = 2;
  ASSERT_TRUE(atomic_write_json(target, v));
  EXPECT_EQ(nlohmann::json::parse(read_file(target))["a"], 2);
  // Only the target remains: no backup, no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"active.json"});
  // The backup sits beside the target with its extension replaced, not appended.
  EXPECT_EQ(backup_path(target), dir.path() / "nested" / "active.previous");
}

TEST(AtomicWriteJson, RefusesUnusableTargets) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const json::Value v = record(1);
  // A bare file name has no parent directory to write in.
  EXPECT_EQ(atomic_write_json("active.json", v).error(), error::codes::state_write_failed);
  EXPECT_EQ(atomic_write_json(dir / "file" / "active.json", v).error(), error::codes::io_failed);
  EXPECT_EQ(atomic_write_json(dir / "link" / "active.json", v).error(), error::codes::path_invalid);
  json::Value bad = json::Value::object();
  // The byte 0xff never occurs in UTF-8, so the value cannot be serialised, and no file may
  // appear.
  bad["text"] = std::string("\xff");
  EXPECT_EQ(atomic_write_json(dir / "real" / "a.json", bad).error(),
            error::codes::state_write_failed);
  EXPECT_FALSE(fs::exists(dir / "real" / "a.json"));
}

// A writer killed at any moment leaves either the target or its backup holding a whole record.
TEST(AtomicWriteJson, KilledWriterLeavesTargetOrBackupReadable) {
  TempDir dir;
  const fs::path target = dir.path() / "setup-state.json";
  ASSERT_TRUE(atomic_write_json(target, record(0)));
  // Each round starts from whatever the killed writer left behind, a lone backup included.
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "r", 1);
      // The child never leaves this loop, so it cannot run on into the rest of the test program;
      // only the kill ends it.
      for (int n = 1;; ++n)
        (void)atomic_write_json(target, record(n));
    }
    ::close(ready[1]);
    // Waits up to ten seconds for the child to start. The kill then follows after 200 microseconds
    // in round 0, 297 in round 1 and 207 in round 31, where 31 * 97 = 3007 wraps to 7.
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ::close(ready[0]);
    // Vary the moment of the kill across rounds.
    ::usleep(static_cast<useconds_t>(200 + round * 97 % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, nothing writes to the files any more, so the reads below see a
    // settled state.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const fs::path readable = fs::exists(target) ? target : backup_path(target);
    ASSERT_TRUE(fs::exists(readable)) << "round " << round;
    // The last argument turns exceptions off, so a broken record comes back as discarded and the
    // failure can name its round.
    const auto parsed = nlohmann::json::parse(read_file(readable), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round;
    EXPECT_EQ(parsed["schemaVersion"], 2);
  }
}

}  // namespace
}  // namespace caldermoss::runtime::state_file
