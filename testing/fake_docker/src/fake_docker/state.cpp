/*
 * Keeps a JSON state directory that several processes may use at once. A change takes an exclusive
 * file lock, loads state.json or an empty skeleton, runs the caller's function on it and renames a
 * finished copy into place, while a plain read takes the same lock. The JSON helpers take no lock
 * themselves. Two further helpers make random ids and read a process's start time from /proc.
 */
#include "fake_docker/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "test_support/test_support.hpp"

namespace caldermoss::fake_docker {

namespace fs = std::filesystem;

nlohmann::json read_json(const fs::path& path, nlohmann::json fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fallback;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

void write_json(const fs::path& path, const nlohmann::json& value) {
  fs::path temporary = path;
  temporary += ".tmp" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, and so flushes it, before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << '\n';
    if (!out)
      throw std::runtime_error("cannot write " + temporary.string());
  }
  // The temporary sits in the same folder, so the rename swaps the file whole: a reader without
  // the lock sees the old text or the new.
  fs::rename(temporary, path);
}

namespace {

// Each instance opens the file anew, so flock also excludes threads of one process; a `change`
// that calls update_state or read_state on the same folder would wait for itself.
class StateLock {
 public:
  explicit StateLock(const fs::path& dir)
      : fd_(::open((dir / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock the fake docker state in " + dir.string());
  }
  ~StateLock() { ::close(fd_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_;
};

nlohmann::json empty_state() {
  return {{"containers", nlohmann::json::array()},
          {"networks", nlohmann::json::array()},
          {"images", nlohmann::json::array()},
          {"scriptUses", nlohmann::json::object()}};
}

}  // namespace

void update_state(const fs::path& state_dir, const std::function<void(nlohmann::json&)>& change) {
  StateLock lock(state_dir);
  auto state = read_json(state_dir / "state.json", empty_state());
  // If this throws, nothing is written and state.json stays as it was.
  change(state);
  write_json(state_dir / "state.json", state);
}

nlohmann::json read_state(const fs::path& state_dir) {
  StateLock lock(state_dir);
  return read_json(state_dir / "state.json", empty_state());
}

std::string new_id() {
  static std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 64; ++i)
    id += kDigits[device() % 16];
  return id;
}

std::string process_start(int pid) {
  // A process that ends in the middle of the read is read as gone, not thrown.
  const std::string text =
      test_support::read_process_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the fields after it do not.
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return {};
  // Skips ") ", so the first word read is field 3: in "7 (a b) S 1" that is "S".
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22)
      return field;
  }
  return {};
}

}  // namespace caldermoss::fake_docker
