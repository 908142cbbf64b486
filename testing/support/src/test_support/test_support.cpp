/*
 * Gives tests folders, child processes, locks and waits that clean up after themselves. Most of
 * the types here do their work in the constructor and undo it in the destructor, so the order in
 * which a test declares them decides the order of the cleanup. Folders that a killed run would
 * leave behind carry a lock and a mark file, which the sweep of a later run reads. Conditions
 * brought about elsewhere are polled through eventually, and programs started through spawn_piped
 * are tied to this process by way of setpriv where that is possible.
 */
#include "test_support/test_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "memory_scan/memory_scan.hpp"

extern char** environ;

namespace caldermoss::test_support {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path(), "caldermoss-test") {}

TempDir::TempDir(const std::filesystem::path& under, std::string_view name) {
  // mkdtemp writes the chosen letters over the six X in place, so it needs a writable string,
  // which then holds the result.
  std::string pattern = (under / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Removes `name` in `parent` and everything below it, each folder opened by its descriptor
// without following a link, so that nothing put in place of a folder on the way leads out of it.
void remove_tree_at(int parent, const std::string& name, dev_t device) {
  const unique_fd::UniqueFd dir(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The device must be that of the top folder, so a file system mounted somewhere below is not
  // emptied. The missing rights are added through the descriptor, since a test may have taken them
  // away.
  if (dir && ::fstat(dir.get(), &st) == 0 && st.st_dev == device) {
    (void)::fchmod(dir.get(), st.st_mode | S_IRWXU);
    // The names are all read before the first removal, so the listing is not walked while the
    // folder changes under it, and it is closed again before the descent.
    std::vector<std::string> names;
    // closedir also closes the descriptor the listing was made from, so it gets a duplicate and
    // dir stays usable for the removals.
    if (DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0))) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view one = entry->d_name;
        if (one != "." && one != "..")
          names.emplace_back(one);
      }
      ::closedir(listing);
    }
    for (const std::string& each : names) {
      // Plain unlink is tried first, and its refusal of a folder is what leads down. A symbolic
      // link is thereby removed itself, not what it points to.
      if (::unlinkat(dir.get(), each.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        remove_tree_at(dir.get(), each, device);
    }
  }
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// `<name>-` and the six letters or digits mkdtemp gives, then `.lock`.
bool lock_of_a_folder(std::string_view file, std::string_view name) {
  constexpr std::string_view kLock = ".lock";
  // For the name "cm" the length must be 2 + 1 + 6 + 5 = 14, as in "cm-a1B2c3.lock". The length is
  // compared first, so the index and the range below stay inside the text.
  if (file.size() != name.size() + 1 + 6 + kLock.size() || !file.starts_with(name) ||
      file[name.size()] != '-' || !file.ends_with(kLock))
    return false;
  return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(name.size() + 1),
                     file.end() - static_cast<std::ptrdiff_t>(kLock.size()),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The folders `<name>-XXXXXX` in `under` of this user's runs that ended without removing them.
// A run holds a lock on its folder while it lives and marks the folder as locked by a file
// `<folder>.lock` of its own beside it, made once the lock is held: a marked folder whose lock
// nobody holds any more is a dead run's. A folder without a mark (another program's, or one whose
// run died before it could mark it) is never touched.
void remove_what_cancelled_runs_left(const std::filesystem::path& under, std::string_view name) {
  // The lookups and removals below are relative to this descriptor, so they stay in the same
  // folder even if its path is renamed meanwhile.
  const unique_fd::UniqueFd parent(::open(under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return;
  std::vector<std::string> marks;
  if (DIR* listing = ::fdopendir(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(listing)) {
      if (lock_of_a_folder(entry->d_name, name))
        marks.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  for (const std::string& mark : marks) {
    struct stat marked {};
    // In a shared folder such as /tmp another user may have a file of this name, so a mark counts
    // only as a regular file that belongs to this user.
    if (::fstatat(parent.get(), mark.c_str(), &marked, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marked.st_mode) || marked.st_uid != ::geteuid())
      continue;
    // Drops the five characters of ".lock": "cm-a1B2c3.lock" belongs to the folder "cm-a1B2c3".
    const std::string folder = mark.substr(0, mark.size() - 5);
    const unique_fd::UniqueFd dir(
        ::openat(parent.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    // A lock won here is kept until dir closes at the end of this round, so a second sweep passes
    // the folder over meanwhile. Where the folder could not be opened, because it is gone for
    // instance, just the mark is removed below.
    if (dir && (::fstat(dir.get(), &held) != 0 || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0))
      continue;  // a live run's
    if (dir) {
      // Still the folder at its name: another sweep may have removed it first.
      struct stat named {};
      if (::fstatat(parent.get(), folder.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        continue;
      remove_tree_at(parent.get(), folder, held.st_dev);
    }
    (void)::unlinkat(parent.get(), mark.c_str(), 0);
  }
}

// Once per process and folder: what earlier runs left is found at the first folder made there.
void remove_once(const std::filesystem::path& under, std::string_view name) {
  // The mutex is held through the sweep, so a second thread with the same folder and name waits
  // for its end before it makes a folder there.
  static std::mutex mutex;
  static std::set<std::string> done;
  const std::lock_guard lock(mutex);
  if (done.insert(under.string() + "/" + std::string(name)).second)
    remove_what_cancelled_runs_left(under, name);
}

}  // namespace

TempDir::TempDir(const std::filesystem::path& under, std::string_view name, RemovedAfterACancel) {
  // The sweep comes before this run's own folder exists, so it has nothing of this object's to
  // consider.
  remove_once(under, name);
  std::string pattern = (under / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Marked only once it is locked, so that no sweep finds a marked folder free while its run
  // lives.
  unique_fd::UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that could not be locked is still usable. It merely stays unmarked, and so a later
  // sweep leaves it alone.
  if (!dir || ::flock(dir.get(), LOCK_EX) != 0)
    return;
  // O_EXCL makes the creation fail where the name is taken, so a file that was there before is
  // never adopted as this run's mark.
  const unique_fd::UniqueFd mark(::open((path_.string() + ".lock").c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        0600));
  // Keeping the descriptor keeps the lock, and it also tells the destructor that there is a mark
  // to remove. Without a mark, dir closes here and the lock goes with it.
  if (mark)
    lock_ = std::move(dir);
}

TempDir short_temp_dir() {
  return TempDir("/tmp", "cm", TempDir::RemovedAfterACancel{});
}

TempDir::~TempDir() {
  // The errors are collected and dropped, because an exception must not leave a destructor. The
  // owner's rights are given back first, since a test may have taken them and the removal needs
  // them.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  // The lock goes last: while the folder is there, it says that its run lives.
  if (lock_)
    std::filesystem::remove(path_.string() + ".lock", ec);
}

// Leaves TMPDIR alone when it already serves, and otherwise tries the bases in order until one
// works. When none does, root_ stays empty and TMPDIR stays as it was given.
ReachableTemporaryRoot::ReachableTemporaryRoot() {
  std::error_code ec;
  const auto given = std::filesystem::temp_directory_path(ec);
  if (!ec && reachable_by_every_user(given))
    return;
  for (const char* base : {"/tmp", "/var/tmp", "/"}) {
    if (!reachable_by_every_user(base) || ::access(base, W_OK) != 0)
      continue;
    // Short: the app's sockets below it must fit their 108 bytes.
    root_.emplace(base, "cm");
    // mkdtemp makes the folder with mode 0700. The mode 0711 lets other users pass through to
    // names they know, but not list them.
    if (::chmod(root_->path().c_str(), 0711) == 0)
      return;
    // Dropping the root puts the former TMPDIR back before the next base is tried.
    root_.reset();
  }
}

bool may_give_files_away() {
  return ::geteuid() == 0;
}

bool reachable_by_every_user(const std::filesystem::path& path) {
  std::error_code ec;
  const auto whole = std::filesystem::weakly_canonical(path, ec);
  if (ec)
    return false;
  // Walks from the path up to the root and looks at the execute bit for others at each step:
  // /tmp/a asks /tmp/a, then /tmp, then /. A path that does not exist fails at stat and so counts
  // as not reachable.
  for (auto at = whole;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      return false;
    if (at == at.root_path())
      return true;
  }
}

TemporaryRoot::TemporaryRoot() {
  point_tmpdir();
}

TemporaryRoot::TemporaryRoot(const std::filesystem::path& under, std::string_view name)
    : dir_(under, name, TempDir::RemovedAfterACancel{}) {
  point_tmpdir();
}

// Remembers the former value so that the destructor can tell an unset TMPDIR from an empty one. It
// changes the environment of the whole process, which must not happen while another thread reads
// it.
void TemporaryRoot::point_tmpdir() {
  if (const char* previous = std::getenv("TMPDIR"))
    previous_ = previous;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

// The members are destroyed after this body, so TMPDIR points elsewhere again before the folder
// itself is removed.
TemporaryRoot::~TemporaryRoot() {
  if (previous_)
    ::setenv("TMPDIR", previous_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Written aside and renamed, so a reader never sees half a file.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream, so the text has left its buffer before the rename puts
    // the file in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool process_ended(pid_t pid) {
  const std::string stat = read_process_file("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the command's name, which may hold anything but ends with the last ')'.
  const auto state = stat.rfind(") ");
  // In "7 (a b) Z 1" the match is at the last ")", and the state stands two characters on. A
  // process that is gone gives an empty text, so nothing is found and it counts as ended.
  return state == std::string::npos || stat.compare(state + 2, 1, "Z") == 0;
}

bool process_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string stat = read_process_file(it->path() / "stat");
    const auto state = stat.rfind(") ");
    // One thread in another state settles it. So does a thread that vanished between the listing
    // and the read: the answer is then false, and a caller that polls asks again.
    if (state == std::string::npos || stat.compare(state + 2, 1, "T") != 0)
      return false;
    any = true;
  }
  // At least one thread must have been seen, as a process that is gone has no task folder and
  // would otherwise pass as stopped.
  return any && !ec;
}

std::string read_process_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // A read that fails halfway drops what came before, so a caller gets the whole text or
      // nothing.
      if (n < 0)
        text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty())
      continue;
    // Parsed without exceptions: a line that is not valid JSON, such as a last one still being
    // written, gives a discarded value and is skipped.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded())
      out.push_back(std::move(v));
  }
  return out;
}

nlohmann::json scripted_route(std::string method, std::string path, int status,
                              nlohmann::json body) {
  // Each element is a pair that begins with a string, which makes the JSON library build an object
  // from the list and not an array.
  return {{"method", std::move(method)},
          {"path", std::move(path)},
          {"status", status},
          {"body", std::move(body)}};
}

std::vector<nlohmann::json> application_requests(std::vector<nlohmann::json> log) {
  std::erase_if(log, [](const nlohmann::json& entry) {
    // contains is also false for a value that is no object, so such lines are dropped here and the
    // lookup below finds its key.
    if (!entry.contains("path"))
      return true;
    const auto& path = entry["path"];
    return path == "/health" || path == "/storage/upgrade-snapshot-health";
  });
  return log;
}

std::vector<std::string> application_request_paths(const std::vector<nlohmann::json>& log) {
  std::vector<std::string> out;
  // application_requests takes its log by value, so the caller's log keeps its probes. A path that
  // is no string makes get throw.
  for (const auto& entry : application_requests(log))
    out.push_back(entry["path"].get<std::string>());
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The steady clock is used so that a change of the system's time neither shortens nor stretches
  // the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and it means that a timeout of zero still asks once.
  return done();
}

Sighting::Sighting(std::function<bool()> seen)
    : looks_([this, seen = std::move(seen)](std::stop_token stop) {
        // The first sighting ends the loop, so held_ never goes back to false. The thread uses
        // this object through its pointer, which relies on held_ being declared before looks_ and
        // so being ready when the thread starts.
        while (!stop.stop_requested() && !held_) {
          held_ = seen();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

Sighting::~Sighting() {
  stop();
}

bool Sighting::stop() {
  // After the first call the thread is no longer joinable, so the destructor may call this again.
  // The join comes before the result is read, so a look still under way is counted.
  if (looks_.joinable()) {
    looks_.request_stop();
    looks_.join();
  }
  return held_;
}

bool file_times_move_on() {
  const auto reading = [](clockid_t clock) {
    struct timespec t {};
    ::clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // The present is read from the precise clock, which runs ahead of the coarse one between ticks.
  // With a tick of 4 ms the coarse clock may lag by nearly that much, and it passes this reading
  // at a later tick.
  const auto now = reading(CLOCK_REALTIME);
  return eventually([&] { return reading(CLOCK_REALTIME_COARSE) > now; }, std::chrono::seconds(5));
}

AdoptingOrphans::AdoptingOrphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    throw std::runtime_error("cannot adopt orphans");
}

AdoptingOrphans::~AdoptingOrphans() {
  // waitpid gives 0 while children still run and an id for one it reaped, and both mean another
  // look. Only ECHILD says that none is left. It takes whichever child has ended, also one that
  // another object meant to reap.
  eventually([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
             std::chrono::seconds(5));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

PipedChild spawn_piped(const std::filesystem::path& program, std::vector<std::string> args,
                       std::vector<std::string> env, int output) {
  process::LaunchOptions options;
  options.executable = program;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  options.environment = std::move(env);
  options.in = process::Stdio::pipe();
  (output == 2 ? options.err : options.out) = process::Stdio::pipe();
  // This rewrites the program and its arguments, so it must come after both are set and before the
  // options are moved into spawn.
  end_with_this_process(options, "TERM");
  auto child = process::Child::spawn(std::move(options));
  if (!child)
    throw std::runtime_error("the child could not be started: " + program.string() + ": " +
                             child.error().message);
  // The pipe ends are taken out before the child is moved into the result.
  auto input = child->take_stdin();
  auto read_end = output == 2 ? child->take_stderr() : child->take_stdout();
  return PipedChild{std::move(*child), std::move(input), std::move(read_end)};
}

std::vector<std::string> parent_death_arguments(std::string_view signal) {
  // On Linux the thread's id equals the process's id in the main thread alone.
  if (::syscall(SYS_gettid) != ::getpid())
    return {};
  return {"--pdeathsig", std::string(signal)};
}

void end_with_this_process(process::LaunchOptions& options, std::string_view signal) {
  const auto* program = std::get_if<std::filesystem::path>(&options.executable);
  auto arguments = parent_death_arguments(signal);
  // Where one of these does not hold, the options stay as they are and the program starts
  // directly, without the tie to this process.
  if (program == nullptr || arguments.empty() || options.argv.empty() ||
      !std::filesystem::exists(kSetpriv))
    return;
  // setpriv sets it after any change of user, which would clear it, and then runs the program
  // in its place: the child's id and its program stay what the caller started.
  std::vector<std::string> argv = {"setpriv"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("--");
  argv.push_back(program->string());
  // The caller's first argument is left out, because the program's path takes its place: {"x",
  // "a"} for /bin/x with TERM becomes setpriv --pdeathsig TERM -- /bin/x a. The "--" keeps setpriv
  // from reading the program's own arguments as options.
  argv.insert(argv.end(), std::next(options.argv.begin()), options.argv.end());
  options.executable = std::filesystem::path(kSetpriv);
  options.argv = std::move(argv);
}

DevSidecar::DevSidecar(const std::filesystem::path& bin_dir,
                       std::map<std::string, std::string> env) {
  std::vector<std::string> entries;
  // Of this process's environment the child gets the search path and the sanitizers' settings, and
  // nothing else that could change how it behaves.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("PATH=") || entry.starts_with("ASAN_") || entry.starts_with("UBSAN_")) {
      entries.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : env)
    entries.push_back(k + "=" + v);
  child_ = spawn_piped(bin_dir / "caldermoss-sidecar", {}, std::move(entries), 1);
  stdout_ = std::move(child_->output);

  // A service that never reports must fail the test, not hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  for (;;) {
    // The time left is worked out anew for each character, so the 30 s bound the whole line and
    // not the gap between two characters.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_.get(), POLLIN, 0};
    char c = 0;
    // Reading one character at a time takes nothing beyond the line out of the pipe. A timeout, an
    // end of file and the line's end all leave the loop alike, and the parse below tells them
    // apart.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        ::read(stdout_.get(), &c, 1) != 1 || c == '\n') {
      break;
    }
    line.push_back(c);
  }
  auto ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object() || ready.value("type", "") != "sidecar.ready" || !ready.contains("port") ||
      !ready["port"].is_number_unsigned()) {
    // The destructor does not run for an object whose constructor throws, so the child is stopped
    // here.
    stop();
    throw std::runtime_error("no ready line from the development agent service");
  }
  port_ = ready["port"].get<std::uint16_t>();
}

DevSidecar::~DevSidecar() {
  stop();
}

void DevSidecar::stop() {
  // A second call finds no child and changes nothing, so the destructor may follow a stop that
  // already happened.
  if (child_) {
    child_->input.reset();
    child_->process.kill();
    child_.reset();
  }
  stdout_.reset();
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel choose a free one at bind, and getsockname then tells which it was.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

OtherProcessLock::OtherProcessLock(const std::filesystem::path& lock_file, Kind kind) {
  int ready[2];
  int hold[2];
  // The child writes one byte to ready when it has the lock, and waits on hold until the parent
  // lets go. Close-on-exec keeps hold's write end out of programs started later, where a copy
  // would keep the holder waiting.
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The text is made before the fork, because the child must not allocate memory.
  const std::string path = lock_file.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls after fork.
    ::close(ready[0]);
    ::close(hold[1]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Start and length stay zero, which for a POSIX lock means the whole file, however far it
    // grows.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // flock waits here for another holder, within the time the parent allows, whereas F_SETLK
    // fails at once when the file is locked.
    if (fd < 0 || (kind == Kind::flock ? ::flock(fd, LOCK_EX) : ::fcntl(fd, F_SETLK, &whole)) != 0)
      ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1)
      ::_exit(1);
    // Held until the parent closes its end (or goes).
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  hold_.reset(hold[1]);
  // The parent's copy of the write end is closed by now, so a child that exits without its byte
  // ends the pipe: poll returns at once and read gives 0, with no need to wait out the 20 s.
  const unique_fd::UniqueFd ready_end(ready[0]);
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  // Bounded: a holder that cannot take the lock fails the test instead of hanging it.
  pollfd waiting{ready_end.get(), POLLIN, 0};
  char byte = 0;
  if (::poll(&waiting, 1, 20000) != 1 || ::read(ready_end.get(), &byte, 1) != 1) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the other process did not take the lock");
  }
}

ChildOfRow::~ChildOfRow() {
  // The test matters beyond saving a call: reaped() leaves -1 here, and kill with -1 would signal
  // every process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

OtherProcessLock::~OtherProcessLock() {
  release();
}

void OtherProcessLock::release() {
  // Covers a second release, and the destructor after an explicit one, as the id is set to -1 at
  // the end.
  if (pid_ <= 0)
    return;
  hold_.reset();
  // The holder ends once its pipe closes; one that does not within 20 s is killed.
  const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                std::chrono::seconds(20));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::vector<std::string> copies_in_memory(pid_t pid, std::string_view needle) {
  std::vector<std::string> found;
  // An empty needle has no copies to speak of, so it is answered before any memory is searched.
  if (needle.empty())
    return found;
  // Whole copies only, and reservations of terabytes passed over, as a sanitizer's shadow is.
  auto places =
      memory_scan::find(memory_scan::hide(needle), pid, needle.size(), std::size_t{1} << 40);
  if (!places)
    throw std::runtime_error(places.error());
  // A find at address 4096 in a mapping without a name reads "[anon] at 0x1000".
  for (const auto& place : *places)
    found.push_back(fmt::format("{} at {:#x}", place.mapping.empty() ? "[anon]" : place.mapping,
                                place.address));
  return found;
}

const std::string& process_nonce() {
  // The initializer runs once, even when several threads ask at the same time. A child forked
  // after that has the same nonce.
  static const std::string nonce = [] {
    std::random_device device;
    std::string out;
    // A draw gives 32 bits, written as eight digits with leading zeros, so eight draws fill the
    // 64.
    while (out.size() < 64)
      out += fmt::format("{:08x}", device());
    return out.substr(0, 64);
  }();
  return nonce;
}

}  // namespace caldermoss::test_support
