// The real `app` binary, started as a child with its own HOME and XDG directories, driven over
// the headless window bridge.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts the app and its agent service as real processes and checks what they answer, write and
// leave behind. A Sandbox supplies the directories and environment, a Child owns the process, and
// a Bridge exchanges JSON lines with it over a Unix socket. Tests declare them in that order, so
// that on the way out the socket closes first, the process is killed if it still runs, and the
// directory tree goes last. Service behaviour is steered through files and variables named in the
// environment, and read back from the log that the service writes. The AgentService fixture also
// makes the test process the adopter of orphans, which is how a service left behind by its app is
// found.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bounds for a hung process, not expected durations: the waits that use them return as soon
// as their condition holds.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kExitTimeout = std::chrono::seconds(60);

const fs::path kApp = fs::path(CALDERMOSS_BIN_DIR) / "app";
// Compared with the target of /proc/<pid>/exe, which the kernel gives fully resolved, so the
// configured directory must be free of symbolic links for a match.
const fs::path kAgentService = fs::path(CALDERMOSS_BIN_DIR) / "caldermoss-sidecar";
// The line the app writes to the service's standard input to ask it to stop; the tests compare the
// logged input with it byte for byte.
constexpr std::string_view kStopLine = R"({"type":"sidecar.shutdown","version":1})";

// Reads until the stream ends instead of asking for the size first, because files under /proc
// report a size of 0. A file that is missing or has vanished gives an empty string, which callers
// treat as having no content.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Collects six bits per character and emits a byte whenever eight are available. "TWE=" gives the
// values 19, 22 and 4: after two characters 12 bits are held and the top eight are 77 ('M'), after
// the third 10 bits are held and the next eight are 97 ('a'), and the two left over are dropped at
// '='.
std::string base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=')
      break;
    const auto pos = kAlphabet.find(c);
    // Characters outside the alphabet, such as line breaks, are skipped and do not end the
    // decoding.
    if (pos == std::string_view::npos)
      continue;
    // Old bits are shifted out at the top of the unsigned value; that loses nothing, since fewer
    // than eight pending bits remain after each round and the mask below takes just the byte
    // wanted.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFFu));
    }
  }
  return out;
}

// Gives 64 lower-case digits, high half of each byte first, so 0x3f becomes "3f". The comparison
// with the manifest is by text, so the case of the letters matters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

// A temporary root with HOME, the XDG directories and the bridge socket inside.
class Sandbox {
 public:
  Sandbox() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and the finished name is read back from it.
    std::string tmpl = (fs::temp_directory_path() / "app-e2e-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    for (const char* dir : {"home", "data", "config", "cache", "state", "runtime"}) {
      fs::create_directories(root_ / dir);
    }
    // The XDG rules ask for a runtime directory that its owner alone can access.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }
  ~Sandbox() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path socket() const { return root_ / "bridge.sock"; }
  // The constructor does not create this directory, so its absence can show that a launch did not
  // get as far as using it. A test that plants files in it has to create it first.
  fs::path data_dir() const { return root_ / "data" / "com.tallowbrink.caldermoss.forvale"; }

  fs::path agent_log() const { return root_ / "agent.log"; }

  // Builds the child's complete environment from nothing, so variables of the machine running the
  // tests do not leak in. Entries in `extra` are whole "NAME=value" strings.
  std::vector<std::string> env(bool with_bridge = true,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
        "PATH=/usr/bin:/bin",
    };
    // The one variable passed through from the test's own environment, so that a sanitizer build
    // of the app runs under the same options as the test.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (with_bridge)
      env.push_back("CALDERMOSS_HEADLESS_BRIDGE=" + socket().string());
    // The agent service inherits it and records its requests and its standard input there.
    env.push_back("DEV_SIDECAR_LOG=" + agent_log().string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

 private:
  fs::path root_;
};

// One child process of the real binary. Its stdin is a pipe the test keeps open (and never
// writes), so a mode that reads standard input would block rather than see end of file.
class Child {
 public:
  // Spawns the app with the read end of one pipe as its standard input and the write end of
  // another as its standard error; standard output is inherited from the test.
  Child(std::vector<std::string> args, const std::vector<std::string>& env) {
    int in[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of this child and out of children started
    // later. The copies that dup2 makes at 0 and 2 do not carry the flag and survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The program name has to go in before the pointers are taken, since inserting may move the
    // strings that argv would point into.
    args.insert(args.begin(), kApp.string());
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn takes pointers to non-const characters, so the entries come from a private copy
    // that lives until the call has returned.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kApp.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    // The test keeps the write end of standard input and the read end of standard error. Its
    // copies of the other two ends are closed above; with the error pipe's write end still open
    // here, stderr_text would not reach end of file.
    stdin_ = in[1];
    stderr_ = err[0];
    if (rc != 0)
      throw std::runtime_error("posix_spawn");
  }
  ~Child() {
    // A child whose status was already collected must not be signalled, because the kernel may
    // have given its number to another process. Otherwise it is killed and reaped, so an assertion
    // that leaves a test early leaves no app behind.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0)
      ::close(stdin_);
    if (stderr_ >= 0)
      ::close(stderr_);
  }

  // The exit status, or nothing when the child has not ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // A process can be reaped once, so the first result is kept and handed out again on later
    // calls.
    if (status_)
      return status_;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(timeout.count()));
      ::close(pidfd);
    }
    int status = 0;
    // With a pidfd the waiting is already done and WNOHANG returns at once, giving nothing if the
    // child still runs. If no pidfd could be opened, this call blocks until the child ends and the
    // timeout does not apply.
    if (::waitpid(pid_, &status, pidfd >= 0 ? WNOHANG : 0) != pid_)
      return std::nullopt;
    // Death by a signal is mapped above the usual exit codes as shells do it: SIGKILL, number 9,
    // gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

  // Everything the child wrote to standard error; call after it ended.
  std::string stderr_text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buf, sizeof buf)) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stderr_ = -1;
  // Empty until the child has been reaped.
  std::optional<int> status_;
};

// The client end of the app's line protocol: one JSON object per line, answers marked by "id" and
// events by "event". Received lines are kept for the life of the object, both as raw text and, for
// events, parsed, so a wait also finds what arrived during an earlier call.
class Bridge {
 public:
  // Connects once the socket accepts, polling within the start-up bound.
  static std::optional<Bridge> connect(const fs::path& path, Child& child) {
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      if (child.wait(std::chrono::milliseconds(0)))
        return std::nullopt;  // it ended instead
      // A fresh socket for each attempt, since the state of one whose connect failed is not to be
      // relied on.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address was zeroed and one byte is held back, so the copied path is terminated
      // whatever its length.
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return Bridge(fd);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Leaves -1 behind so that the moved-from object closes nothing. The request counter is not
  // carried over, so a move belongs before the first request, as in connect(), where the object
  // goes into the optional.
  Bridge(Bridge&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        events_(std::move(other.events_)),
        lines_(std::move(other.lines_)),
        last_answer_(std::move(other.last_answer_)) {}
  ~Bridge() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // Sends one request and returns the answer with its id, skipping event lines.
  json request(json line) {
    line["id"] = ++next_id_;
    const std::string text = line.dump() + "\n";
    // MSG_NOSIGNAL turns a write to an app that has gone away into an error return; the default
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      // Complete lines already buffered are used up before the socket is read again, because one
      // recv may bring several lines or a part of one.
      auto newline = buffer_.find('\n');
      if (newline == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
          continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        buffer_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      lines_.push_back(buffer_.substr(0, newline));
      // Parsing without exceptions gives a discarded value for malformed text; it is not an
      // object, so the line is kept in lines_ and otherwise ignored.
      json answer = json::parse(lines_.back(), nullptr, false);
      buffer_.erase(0, newline + 1);
      if (answer.is_object() && answer.contains("event")) {
        events_.push_back(std::move(answer));
        continue;
      }
      if (answer.is_object() && answer.contains("id") && answer["id"] == next_id_) {
        last_answer_ = lines_.back();
        return answer;
      }
    }
    ADD_FAILURE() << "no answer to " << text;
    return json();
  }

  // The payload of the first event `name` that satisfies `match`, read within 30 s.
  std::optional<json> wait_event(std::string_view name,
                                 const std::function<bool(const json&)>& match) {
    // The stored events are searched before the deadline is looked at, so an event that came in
    // during an earlier request is found without reading. The search starts from the oldest event,
    // so `match` has to tell apart events of the same name, for example by generation.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (const auto& e : events_) {
        if (e["event"] == name && match(e["payload"]))
          return e["payload"];
      }
      if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
        break;
    }
    std::string seen;
    for (const auto& e : events_)
      seen += e.dump() + "\n";
    ADD_FAILURE() << "no matching " << name << "; events so far:\n" << seen;
    return std::nullopt;
  }
  json call(std::string_view cmd, json args = json::object()) {
    return request({{"cmd", cmd}, {"args", std::move(args)}});
  }
  // The answer's line exactly as the app wrote it.
  std::string call_line(std::string_view cmd, json args = json::object()) {
    // The parsed result is dropped on purpose: json sorts members by name, and callers of this
    // method want the order in which the app wrote them.
    call(cmd, std::move(args));
    return last_answer_;
  }
  // Waits up to 30 s for an event line that is exactly `line`.
  bool wait_event_line(std::string_view line) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Compares raw text, so the order of members and the spelling of numbers and escapes have to
      // agree as well.
      if (std::find(lines_.begin(), lines_.end(), line) != lines_.end())
        return true;
      if (Clock::now() >= deadline || !read_lines(std::chrono::milliseconds(200)))
        break;
    }
    std::string seen;
    for (const auto& l : lines_)
      seen += l + "\n";
    ADD_FAILURE() << "no line " << line << "; lines so far:\n" << seen;
    return false;
  }
  // Sends a call without waiting for its answer (see wait_answers).
  void send_call(std::string_view cmd, json args) {
    json line = {{"id", ++next_id_}, {"cmd", cmd}, {"args", std::move(args)}};
    const std::string text = line.dump() + "\n";
    EXPECT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // The answers to every call sent so far, by id, read within 30 s.
  std::map<int, json> wait_answers() {
    std::map<int, json> answers;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // `seen` marks how far lines_ has been examined, so each round parses just the lines that are
    // new.
    for (std::size_t seen = 0;;) {
      for (; seen < lines_.size(); ++seen) {
        json line = json::parse(lines_[seen], nullptr, false);
        if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
          const int id = line["id"].get<int>();
          answers[id] = std::move(line);
        }
      }
      if (answers.size() >= static_cast<std::size_t>(next_id_) || Clock::now() >= deadline ||
          !read_lines(std::chrono::milliseconds(200)))
        break;
    }
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(next_id_)) << "answers missing";
    return answers;
  }
  // Every line received so far, as written.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<json>& events() const { return events_; }
  json load(std::string_view url) { return request({{"load", url}}); }

 private:
  explicit Bridge(int fd) : fd_(fd) {}

  // Moves the event lines that arrive within `wait` into events_; false when the socket closed.
  bool read_lines(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0)
        return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    // Runs even when nothing new arrived, because request() returns as soon as it has its answer
    // and may leave later lines in the buffer.
    for (auto newline = buffer_.find('\n'); newline != std::string::npos;
         newline = buffer_.find('\n')) {
      lines_.push_back(buffer_.substr(0, newline));
      json line = json::parse(lines_.back(), nullptr, false);
      buffer_.erase(0, newline + 1);
      if (line.is_object() && line.contains("event"))
        events_.push_back(std::move(line));
    }
    return true;
  }

  // Owned by this object; -1 after a move.
  int fd_;
  // Received bytes not yet split into lines.
  std::string buffer_;
  // The id of the latest request sent; the first request gets 1.
  int next_id_ = 0;
  std::vector<json> events_;
  // Raw lines in order of arrival, answers and events alike. Entries are not removed, which
  // wait_answers and wait_event_line depend on.
  std::vector<std::string> lines_;
  std::string last_answer_;
};

// Ends a running app the way the desktop would and expects the clean status.
void stop_cleanly(Child& child) {
  child.terminate();
  auto status = child.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value()) << "the app did not exit";
  EXPECT_EQ(*status, 0) << child.stderr_text();
}

// The running development agent services (zombies do not count) whose parent is `parent`.
std::vector<pid_t> agent_services_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // Process directories have purely numeric names; the other entries of /proc are skipped.
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    // The process may end between the listing and the read, in which case the text is empty and
    // has no parenthesis.
    if (close == std::string::npos)
      continue;
    // For "4711 (a) b) S 1200 ..." the text after the last ')' is " S 1200 ...", which gives state
    // 'S' and parent 1200.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent || state == 'Z')
      continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == kAgentService && !link_ec)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Lets a running service's file be replaced under it: a reader opens either the old content or the
// new, not a half-written file. The temporary name is in the same directory because rename cannot
// cross file systems.
void write_file_atomically(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.string() + ".new";
  // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the rename.
  std::ofstream(temporary, std::ios::binary) << text;
  fs::rename(temporary, path);
}

// Tests with the agent service. The test process adopts whatever an app leaves behind, so a
// service that outlived its app is seen (its parent is then this process) and is stopped at the
// end whatever the outcome.
class AgentService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  // Runs after the test body's objects are gone, so an app killed by ~Child has already left its
  // services to this process. Each is killed and reaped, then any other adopted child that has
  // ended is collected without blocking.
  void TearDown() override {
    for (pid_t pid : agent_services_of(::getpid())) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The lines the service recorded from its standard input, oldest first. The log holds one JSON
  // object per line, and entries without "stdin" are passed over; a missing log gives an empty
  // list.
  static std::vector<std::string> stdin_lines(const Sandbox& box) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(box.agent_log()));
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("stdin"))
        lines.push_back(entry["stdin"]);
    }
    return lines;
  }

  // Asks for the health until it is healthy under `generation`; gives the last answer.
  static json wait_healthy(Bridge& bridge, std::uint64_t generation) {
    json health;
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      json answer = bridge.call("get_sidecar_health");
      if (answer["ok"] != true) {
        ADD_FAILURE() << answer.dump();
        break;
      }
      health = answer["result"];
      if (health["status"] == "healthy" && health["generation"] == generation)
        return health;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "not healthy under generation " << generation << ": " << health.dump();
    return health;
  }

  static bool status_event(const json& payload, std::string_view status, std::uint64_t generation) {
    return payload["status"] == status && payload["generation"] == generation;
  }

  // The HTTP requests the agent service received, in order.
  static std::vector<json> requests(const Sandbox& box) {
    std::vector<json> out;
    std::istringstream in(read_file(box.agent_log()));
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.contains("method"))
        out.push_back(std::move(entry));
    }
    return out;
  }
};

// The member names of `object` in the order written in `line`.
std::vector<std::string> member_order(const std::string& line, const char* pointer) {
  auto value = nlohmann::ordered_json::parse(line, nullptr, false);
  std::vector<std::string> names;
  if (value.is_discarded())
    return names;
  for (const auto& item : value.at(nlohmann::ordered_json::json_pointer(pointer)).items())
    names.push_back(item.key());
  return names;
}

// Files below `root` whose bytes hold `needle`.
std::vector<fs::path> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && read_file(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

TEST_F(AgentService, ComesUpHealthyServesStorageAndAnExitRequestStopsItWithOneLine) {
  Sandbox box;
  const fs::path routes = box.root() / "routes.json";
  // Unwell until the bridge is connected, so the change to healthy happens where the test sees
  // its event.
  write_file_atomically(
      routes, R"([{"method":"GET","path":"/health","status":503,"body":{"message":"Not yet."}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  write_file_atomically(routes, "[]");

  // Generation 1 with a restart count of 0 means the first launch became healthy; the 503 replies
  // before that did not cause a relaunch.
  json health = wait_healthy(*bridge, 1);
  EXPECT_EQ(health["restartCount"], 0);
  EXPECT_EQ(health["version"], "0.9.0");
  EXPECT_TRUE(bridge->wait_event("caldermoss://sidecar-status",
                                 [](const json& p) { return status_event(p, "healthy", 1); }));

  json storage = bridge->call("get_local_storage_status");
  ASSERT_EQ(storage["ok"], true) << storage.dump();
  EXPECT_EQ(storage["result"]["status"], "ready");
  EXPECT_EQ(storage["result"]["appDataPath"], box.data_dir().string());
  EXPECT_TRUE(fs::is_regular_file(box.data_dir() / "caldermoss.db"));
  json smoke = bridge->call("run_local_storage_smoke_check");
  EXPECT_EQ(smoke["ok"], true) << smoke.dump();

  // The count is taken while the app runs, so the empty result after the exit is known to mean
  // that a service existed and is gone.
  ASSERT_EQ(agent_services_of(child.pid()).size(), 1u);
  // SIGTERM is an exit request like Quit: the coordinated shutdown, then exit status 0.
  stop_cleanly(child);
  // Exactly one stop line and no other input over the service's whole life; a repeated request
  // would make the list longer.
  EXPECT_EQ(stdin_lines(box), std::vector<std::string>{std::string(kStopLine)});
  EXPECT_TRUE(agent_services_of(::getpid()).empty()) << "the agent service outlived the app";
}

TEST_F(AgentService, AKilledServiceIsRestartedUnderTheNextGeneration) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);
  // The process number is kept in order to kill this service directly and to tell it from its
  // successor later.
  const auto services = agent_services_of(child.pid());
  ASSERT_EQ(services.size(), 1u);

  ASSERT_EQ(::kill(services[0], SIGKILL), 0);
  auto activity = bridge->wait_event("caldermoss://activity", [](const json& p) {
    return p["type"] == "runtime.sidecar.restarted";
  });
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ((*activity)["severity"], "warning");
  EXPECT_EQ((*activity)["message"], "Sidecar restarted after an unexpected exit.");
  // The count is of restarts, not launches: 1 here, while the generation moves on to 2.
  EXPECT_EQ((*activity)["metadata"]["restartCount"], 1);
  EXPECT_TRUE((*activity)["metadata"]["exitCode"].is_null()) << "ended by a signal";

  json health = wait_healthy(*bridge, 2);
  EXPECT_EQ(health["restartCount"], 1);
  EXPECT_TRUE(bridge->wait_event("caldermoss://sidecar-status",
                                 [](const json& p) { return status_event(p, "healthy", 2); }));
  // The killed process may still be a zombie of the app at this point; the scan leaves those out,
  // so one service is the right count.
  const auto relaunched = agent_services_of(child.pid());
  ASSERT_EQ(relaunched.size(), 1u);
  EXPECT_NE(relaunched[0], services[0]);
  stop_cleanly(child);
  // Both services write to the same log in the sandbox, so a single stop line covers the killed
  // and the relaunched one together.
  EXPECT_EQ(stdin_lines(box), std::vector<std::string>{std::string(kStopLine)})
      << "only the relaunched service was asked to stop";
}

TEST_F(AgentService, AServiceThatIgnoresTheStopLineIsKilledWhenTheDeadlineRunsOut) {
  Sandbox box;
  // Short enough to keep the test quick, yet long enough for an early kill to show up in the
  // elapsed time.
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  Child child(
      {}, box.env(true, {"DEV_SIDECAR_MODE=ignore-shutdown",
                         "CALDERMOSS_TEST_EXIT_DEADLINE_MS=" + std::to_string(kDeadline.count())}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);
  ASSERT_EQ(agent_services_of(child.pid()).size(), 1u);

  // Taken before SIGTERM is sent, so the measured span includes the app's whole wait. An exit
  // after 300 ms would mean the service was killed too soon; the upper limit is just the exit
  // timeout in stop_cleanly.
  const auto asked = Clock::now();
  stop_cleanly(child);
  EXPECT_GE(Clock::now() - asked, kDeadline) << "it was given the whole deadline";
  EXPECT_EQ(stdin_lines(box), std::vector<std::string>{std::string(kStopLine)});
  EXPECT_TRUE(agent_services_of(::getpid()).empty()) << "the agent service outlived the app";
}

TEST(AppE2E, CommandsAreRefusedOrNotFoundOverTheBridge) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  // Near misses of a permitted name: other case, other separator, one letter short, one letter
  // over, and empty. All must fail the permission check, so names are compared whole and exactly.
  // The empty name leaves two spaces in the message: "Command  not allowed by ACL".
  for (const char* name :
       {"Get_cost_report", "get-cost-report", "get_cost_repor", "get_cost_reportt", ""}) {
    json answer = bridge->call(name);
    EXPECT_EQ(answer["ok"], false) << name;
    EXPECT_EQ(answer["error"], std::string("Command ") + name + " not allowed by ACL");
  }
  // Granted, but the command is not part of this build yet.
  json answer = bridge->call("get_cost_report");
  // A different error from the one above: the name passes the permission check and fails at the
  // lookup after it.
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "Command get_cost_report not found");
  stop_cleanly(child);
}

TEST(AppE2E, PrepareProjectImportOperationGivesFreshIdentifiersForAnEmptyPayloadOnly) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  std::set<std::string> seen;
  // An empty object and an empty array both count as an empty payload. The object is sent twice to
  // show that equal input still gives a new identifier.
  for (json empty : {json::object(), json::array(), json::object()}) {
    json answer = bridge->call("prepare_project_import_operation", empty);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string id = answer["result"];
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
    // digit is the UUID version, 4 for random ones.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 3u);

  // An object with a member, null, a number and a filled array: null is refused too, although it
  // carries no data.
  for (json refused : {json{{"a", 1}}, json(nullptr), json(5), json::array({1})}) {
    json answer = bridge->call("prepare_project_import_operation", refused);
    EXPECT_EQ(answer["ok"], false) << refused.dump();
    EXPECT_EQ(answer["error"], "The import input was not accepted.") << refused.dump();
  }
  stop_cleanly(child);
}

TEST(AppE2E, ServesTheEntryPageAndTheDiagnosticsManifest) {
  Sandbox box;
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();

  const std::string index = read_file(fs::path(CALDERMOSS_SOURCE_DIR) / "frontend" / "index.html");
  ASSERT_FALSE(index.empty());
  // Paths that name no asset get the entry page with status 200, so that the page's own routing
  // can handle them. "/Index.html" is among them to show that asset names are matched by case, and
  // the body must equal the source file byte for byte.
  for (const char* path : {"/", "/projects/42", "/Index.html", "/projects/42/"}) {
    json page = bridge->load(path);
    EXPECT_EQ(page["status"], 200) << path;
    EXPECT_EQ(base64_decode(page["body"].get<std::string>()), index) << path;
    for (auto& [name, value] : page["headers"].items()) {
      std::string lower = name;
      // Header names do not depend on case, so they are lowered before the comparison; otherwise
      // another spelling of the header would slip through.
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_NE(lower, "content-security-policy") << path;
    }
  }

  json manifest_load = bridge->load("/forvale-diagnostics.json");
  ASSERT_EQ(manifest_load["status"], 200);
  json manifest =
      json::parse(base64_decode(manifest_load["body"].get<std::string>()), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  ASSERT_TRUE(manifest["assets"].is_array());
  ASSERT_FALSE(manifest["assets"].empty());
  for (const auto& asset : manifest["assets"]) {
    // The manifest may list names without a leading slash, while load() is given absolute paths
    // here.
    std::string file = asset["filename"].get<std::string>();
    if (file.empty() || file.front() != '/')
      file = "/" + file;
    json script = bridge->load(file);
    ASSERT_EQ(script["status"], 200) << file;
    // The hash is taken over the bytes as served, so a manifest that is out of step with the
    // embedded assets fails here.
    EXPECT_EQ(sha256_hex(base64_decode(script["body"].get<std::string>())), asset["sha256"])
        << file;
  }
  stop_cleanly(child);
}

TEST(AppE2E, HelperFlagsEndWithTheirStatusesWithoutStarting) {
  Sandbox box;
  // One command line and whether its error text should say that the helper is unavailable. The
  // exit status is 1 in both cases, so the text is what tells them apart.
  struct Case {
    std::vector<std::string> args;
    bool says_unavailable;
  };
  // Well-formed calls reach the helper and report that it is unavailable; a missing, relative or
  // surplus argument ends without a word. An empty string still counts as an argument, so "" after
  // the promote flag is a surplus one.
  const Case cases[] = {
      {{"--forvale-verify-preview-git-lfs"}, false},
      {{"--forvale-verify-preview-git-lfs", "relative/dir"}, false},
      {{"--forvale-verify-preview-git-lfs", "/abs/dir", "surplus"}, false},
      {{"--forvale-verify-preview-git-lfs", "/abs/dir"}, true},
      {{"--forvale-project-import-process-guard", "x"}, false},
      {{"--forvale-project-import-process-guard"}, true},
      {{"--forvale-preview-docker-owner", "x"}, false},
      {{"--forvale-preview-docker-owner"}, true},
      {{"--forvale-promote-directory", ""}, false},
      {{"--forvale-promote-directory"}, true},
  };
  for (const auto& c : cases) {
    Child child(c.args, box.env());
    // Standard input stays open and silent, so a helper that tried to read it would run into this
    // timeout.
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value()) << c.args[0] << ": did not end (reading stdin?)";
    EXPECT_EQ(*status, 1) << c.args[0];
    const std::string err = child.stderr_text();
    if (c.says_unavailable) {
      EXPECT_NE(err.find("is not available in this build"), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "") << c.args[0];
    }
  }
  // The environment does name a bridge socket and the sandbox is shared by all the cases, so this
  // shows that none of them went on to start the app.
  EXPECT_FALSE(fs::exists(box.socket()));
  EXPECT_FALSE(fs::exists(box.data_dir())) << "a helper never takes the library lock";
}

TEST(AppE2E, FlagLookalikesAreOrdinaryLaunches) {
  // A helper flag counts when it is the first argument and spelled exactly; behind another
  // argument, with "=1" attached or in capitals it is ignored. The first element names its type so
  // that the type of the list can be deduced.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"x", "--forvale-preview-docker-owner"},
        {"--forvale-preview-docker-owner=1"},
        {"--FORVALE-PREVIEW-DOCKER-OWNER"}}) {
    Sandbox box;
    Child child(args, box.env());
    auto bridge = Bridge::connect(box.socket(), child);
    ASSERT_TRUE(bridge.has_value()) << args[0] << ": " << child.stderr_text();
    // The counterpart to the helper test, where the data directory must not even exist: an
    // ordinary launch takes the library lock.
    EXPECT_TRUE(fs::exists(box.data_dir() / "library.lock"));
    stop_cleanly(child);
  }
}

TEST(AppE2E, SetupAfterMaintenanceRemovesTheMarker) {
  Sandbox box;
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  // Planted before the launch, since the app is expected to find it during its set-up; the unnamed
  // stream is closed at the end of the statement.
  std::ofstream(box.data_dir() / "setup-after-maintenance") << "1";
  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  // Set-up runs on the loop; wait for it within a bound.
  const auto deadline = Clock::now() + kStartTimeout;
  while (fs::exists(box.data_dir() / "setup-after-maintenance") && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(box.data_dir() / "setup-after-maintenance"));
  stop_cleanly(child);
}

TEST(AppE2E, StartIsRefusedWhileCleanupIsPendingOrASaveForUninstallFindsNoInstance) {
  {
    // Each part has a sandbox of its own, so the pending marker of the first cannot be what
    // refuses the second.
    Sandbox box;
    fs::create_directories(box.data_dir());
    std::ofstream(box.data_dir() / "maintenance.pending") << "1";
    Child child({}, box.env());
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child.stderr_text().find("Cleanup was interrupted."), std::string::npos);
  }
  {
    Sandbox box;
    // No other instance runs in this fresh sandbox, so there is nobody to pass the save request to
    // and the launch fails.
    Child child({"--caldermoss-save-for-uninstall", std::string(32, 'a')}, box.env());
    auto status = child.wait(kExitTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }
}

TEST(AppE2E, ASecondLaunchHandsOverAndEnds) {
  Sandbox box;
  Child first({}, box.env());
  auto bridge = Bridge::connect(box.socket(), first);
  ASSERT_TRUE(bridge.has_value()) << first.stderr_text();
  // The second launch has no bridge of its own; it hands its arguments over and ends.
  Child second({}, box.env(false));
  // Both launches share one set of home and XDG directories, which is what makes the second meet
  // the first; a separate sandbox would give two independent apps.
  auto status = second.wait(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << second.stderr_text();
  // A zero timeout looks without waiting; no status means that the process is still running.
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0)).has_value()) << "the first one runs on";
  stop_cleanly(first);
}

TEST_F(AgentService, EventLinesReachThePageAsTheirRecordsAndBadLiveUpdatesAreReported) {
  Sandbox box;
  const fs::path events = box.root() / "events.jsonl";
  // Creates the file empty before the launch, so that the lines appended later arrive as new
  // events at a healthy service.
  std::ofstream(events).close();
  Child child({}, box.env(true, {"DEV_SIDECAR_EVENTS=" + events.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);
  {
    std::ofstream out(events, std::ios::app);
    // A kind this build does not route.
    out << R"({"type":"hitl.event","id":"h1"})" << '\n';
    // Members in another order than the record's, and one the record does not name.
    out << R"({"createdAt":"t","data":"ls\r\n","type":"terminal.output","extra":1,)"
        << R"("sequence":18446744073709551615,"sessionId":"s1"})" << '\n';
    // Has a type that is routed but none of the record's data, so it must come out as a validation
    // error for the page instead of being dropped.
    out << R"({"type":"workspace.change.event"})" << '\n';
  }
  // The expected line has the record's own order, without "extra" and "type". The sequence is 2^64
  // - 1, which a signed 64-bit integer cannot hold and a double would round, so it shows that the
  // number stays unsigned throughout. The \r\n are JSON escapes within the raw string, not line
  // breaks.
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://terminal-output","payload":{"sessionId":"s1",)"
      R"("sequence":18446744073709551615,"data":"ls\r\n","createdAt":"t"}})"));
  EXPECT_TRUE(bridge->wait_event_line(
      R"({"event":"caldermoss://workspace-change-status","payload":{"code":"native_validation_failed",)"
      R"("message":"Caldermoss rejected an invalid live workspace update."}})"));
  // Lines are routed in the order written, so the first one has been dealt with by now.
  for (const auto& event : bridge->events())
    EXPECT_NE(event["event"], "caldermoss://hitl-event");
  stop_cleanly(child);
}

TEST_F(AgentService, TerminalCommandsCheckTheirArgumentsAndEncodeTheSession) {
  Sandbox box;
  const fs::path routes = box.root() / "routes.json";
  // The route is registered under the encoded path: "/" becomes %2F, the space %20 and "?" %3F. An
  // identifier sent unencoded would split into other path parts or start a query and miss this
  // route.
  write_file_atomically(routes,
                        R"([{"method":"POST","path":"/terminal/sessions/a%2Fb%20c%3F/input",)"
                        R"("status":200,"body":{"status":"running","sessionId":"a/b c?"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);

  // 65536 is one more than a 16-bit unsigned size can hold, so it is the smallest value to be
  // refused at the upper end.
  json refused = bridge->call("start_terminal_session", {{"cols", 65536}, {"rows", 24}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "invalid args `cols` for command `start_terminal_session`: expected an integer from 0 "
            "to 65535");

  const std::string written =
      bridge->call_line("write_terminal_input", {{"sessionId", "a/b c?"}, {"data", "ls\n"}});
  // The line starts with the call's id, which depends on how many health checks came before, so
  // only its end is compared. The service sent two members; the app fills the other seven of the
  // record with null, in a fixed order.
  EXPECT_TRUE(written.ends_with(
      R"("ok":true,"result":{"status":"running","sessionId":"a/b c?","shell":null,"cols":null,)"
      R"("rows":null,"startedAt":null,"endedAt":null,"lastExitCode":null,"lastError":null}})"))
      << written;

  std::vector<json> terminal;
  for (auto& r : requests(box)) {
    if (r["path"].get<std::string>().starts_with("/terminal"))
      terminal.push_back(r);
  }
  ASSERT_EQ(terminal.size(), 1u) << "the refused start sent nothing";
  EXPECT_EQ(terminal[0]["method"], "POST");
  EXPECT_EQ(terminal[0]["path"], "/terminal/sessions/a%2Fb%20c%3F/input");
  // The body carries the data alone; the session is named by the path.
  EXPECT_EQ(json::parse(terminal[0]["body"].get<std::string>()), json({{"data", "ls\n"}}));
  stop_cleanly(child);
}

TEST_F(AgentService, BackToBackWritesToOneSessionArriveInTheOrderTheyWereMade) {
  Sandbox box;
  const fs::path routes = box.root() / "routes.json";
  write_file_atomically(routes, R"([{"method":"POST","path":"/terminal/sessions/s1/input",)"
                                R"("status":200,"body":{"status":"running","sessionId":"s1"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);

  // Enough calls in flight together for any reordering between the bridge and the service to be
  // likely to show.
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i)
    bridge->send_call("write_terminal_input", {{"sessionId", "s1"}, {"data", std::to_string(i)}});
  // Waiting for the answers also makes the log safe to compare: by then the service has handled
  // the writes, so their entries are there to be read.
  for (const auto& [id, answer] : bridge->wait_answers())
    EXPECT_EQ(answer["ok"], true) << answer.dump();

  // Taken in log order and not sorted, so a lost, repeated or overtaken write makes this list
  // differ from the one sent.
  std::vector<std::string> arrived;
  for (auto& r : requests(box)) {
    if (r["path"] == "/terminal/sessions/s1/input")
      arrived.push_back(json::parse(r["body"].get<std::string>())["data"]);
  }
  std::vector<std::string> sent;
  for (int i = 0; i < kWrites; ++i)
    sent.push_back(std::to_string(i));
  EXPECT_EQ(arrived, sent);
  stop_cleanly(child);
}

TEST_F(AgentService, HomeOverviewIsTheAgentServicesReplyAsItCame) {
  Sandbox box;
  const fs::path routes = box.root() / "routes.json";
  // The first route is good for one request and then gives way to the second, so the same command
  // fails once and then succeeds. The second uses "raw" to fix the reply's exact text.
  write_file_atomically(routes,
                        R"([{"method":"GET","path":"/home/overview","status":503,"times":1,)"
                        R"("body":{"error":"busy","message":"Home data is not ready."}},)"
                        R"({"method":"GET","path":"/home/overview","status":200,)"
                        R"("raw":"{\"zeta\":[1,{\"b\":null,\"a\":\"x\"}],\"alpha\":true}"}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);

  json refused = bridge->call("get_home_overview");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Home data is not ready.");
  // Members in the order the agent service wrote them, nothing added.
  const std::string answered = bridge->call_line("get_home_overview");
  // "zeta" before "alpha" and "b" before "a" are out of alphabetical order on purpose: a reply
  // parsed into a sorted object and written again would come back changed.
  EXPECT_TRUE(
      answered.ends_with(R"("ok":true,"result":{"zeta":[1,{"b":null,"a":"x"}],"alpha":true}})"))
      << answered;
  stop_cleanly(child);
}

TEST_F(AgentService, ProjectSecretsAreSavedListedAndShownWithoutTheValueLeaving) {
  Sandbox box;
  const std::string secret = "s3cr3t-Vaule-7Qx9 ";
  const fs::path routes = box.root() / "routes.json";
  write_file_atomically(
      routes, R"([{"method":"GET","path":"/projects/p1","status":200,"body":{"id":"p1"}}])");
  Child child({}, box.env(true, {"DEV_SIDECAR_ROUTES=" + routes.string()}));
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  wait_healthy(*bridge, 1);

  const std::string saved = bridge->call_line(
      "save_project_secret",
      {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", secret}, {"description", "Main key"}});
  json record = json::parse(saved)["result"];
  ASSERT_TRUE(record.is_object()) << saved;
  // The exact list of members also shows that the answer has no member for the value.
  EXPECT_EQ(
      member_order(saved, "/result"),
      (std::vector<std::string>{"projectId", "key", "description", "createdAt", "updatedAt"}));
  EXPECT_EQ(record["projectId"], "p1");
  EXPECT_EQ(record["key"], "API_KEY");
  EXPECT_EQ(record["description"], "Main key");
  // Checked while the app still runs, and again after the exit, so files written during the
  // shutdown are covered as well.
  EXPECT_TRUE(files_holding(box.data_dir(), secret).empty()) << "stored only sealed";

  json list = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  ASSERT_EQ(list["ok"], true) << list.dump();
  // The listed record must equal the one returned by the save, timestamps included, which also
  // rules out a value member here.
  EXPECT_EQ(list["result"], json({{"secrets", json::array({record})}}));

  json reserved = bridge->call(
      "save_project_secret",
      {{"projectId", "p1"}, {"key", "PATH"}, {"value", secret}, {"description", nullptr}});
  // The refused save names the same project and value as the accepted one, so the key alone
  // accounts for the refusal.
  EXPECT_EQ(reserved["error"],
            "PATH is reserved for Caldermoss, provider launch configuration, or platform-managed "
            "integrations.");

  json shown = bridge->call("show_project_secret_value", {{"projectId", "p1"}, {"key", "API_KEY"}});
  EXPECT_EQ(shown["ok"], true) << shown.dump();
  // The answer is just true: the caller learns that the value was shown, not what it is.
  EXPECT_EQ(shown["result"], true);

  stop_cleanly(child);
  // The bridge keeps its lines after the app has ended, so the answers, events and errors it read
  // during the test are all examined.
  for (const auto& line : bridge->lines()) {
    // Our own calls carried it; nothing the app wrote does.
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_EQ(child.stderr_text().find(secret), std::string::npos);
  EXPECT_TRUE(files_holding(box.data_dir(), secret).empty());
}

TEST_F(AgentService, AVaultInUseElsewhereLeavesStartUpAndTheExitClean) {
  Sandbox box;
  fs::create_directories(box.data_dir());
  fs::permissions(box.data_dir(), fs::perms::owner_all);
  // Another process holds the vault's lock for as long as this test runs.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // Built before the fork, so the forked process does not have to allocate memory for it.
  const std::string lock_path = (box.data_dir() / "secret-vault.lock").string();
  // A separate process gives the lock an owner of its own, as a second instance would be; it holds
  // the lock until it is killed.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // Ends the holder on each way out of the test, failed assertions included. Since it is created
  // before the app's Child, it is destroyed after it, and the lock stays held until the app has
  // gone.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  // The holder reports through the pipe whether it got the lock and then sleeps; it must not fall
  // through into the test's own code.
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    for (;;)
      ::pause();
  }
  const Reap reap{holder};
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the holder has reported, so the app cannot start before the lock is taken. The
  // parent's write end is closed first, so a holder that died early gives end of file instead of a
  // hang.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  Child child({}, box.env());
  auto bridge = Bridge::connect(box.socket(), child);
  ASSERT_TRUE(bridge.has_value()) << child.stderr_text();
  json list = bridge->call("list_project_secrets", {{"projectId", "p1"}});
  // Listing names the cause, while saving below gives the general message; the page sees a
  // different text for each command.
  EXPECT_EQ(list["error"],
            "The local vault is in use. Close the other Caldermoss instance or migration tool.");
  json save = bridge->call("save_project_secret",
                           {{"projectId", "p1"}, {"key", "API_KEY"}, {"value", "v"}});
  EXPECT_EQ(save["error"], "Saved credentials are unavailable.");
  // The exit must still be 0 with the vault locked by another process the whole time.
  stop_cleanly(child);
}

}  // namespace
