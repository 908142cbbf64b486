#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <variant>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "framework/app_inner.hpp"
#include "json/record.hpp"
#include "locking/locking.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "text/text.hpp"
#include "threads/threads.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kIoTimeout = std::chrono::milliseconds(3000);
constexpr auto kWaitStep = std::chrono::milliseconds(50);
// The listener's answers to a launch.
constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kEnding = "ending\n";
constexpr std::string_view kBusy = "busy\n";
// A launch from a start whose folder at the path is not this copy's.
constexpr std::string_view kElsewhere = "elsewhere\n";
// How long the listener waits for the main thread before it says "busy", and after.
constexpr auto kQuickAnswer = std::chrono::milliseconds(1000);
constexpr auto kBusyAnswer = std::chrono::seconds(60);

// A folder of this user that no one else may enter, and not a link to one.
bool private_folder(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

std::expected<std::filesystem::path, Error> private_tmp_dir() {
  auto dir = std::filesystem::path(fmt::format("/tmp/caldermoss-{}", ::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        Error{fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno))});
  }
  if (!private_folder(dir.c_str())) {
    return std::unexpected(
        Error{fmt::format("{} is not a private directory of this user", dir.string())});
  }
  return dir;
}

// A private folder of ours below /tmp named `/tmp/caldermoss-<uid>.*`, left by an earlier start
// when another user had taken the fixed name: reused rather than one more made per start.
std::optional<std::filesystem::path> earlier_private_tmp_dir() {
  const std::string prefix = fmt::format("caldermoss-{}.", ::getuid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/tmp", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(prefix) && private_folder(it->path().c_str()))
      return it->path();
  }
  return std::nullopt;
}

// The session's runtime folder when it is a private folder of this user and a socket `name` in it
// has a path short enough to bind; otherwise one of our own in /tmp (the fixed one, or when another
// user took that name first, one we made earlier, or a new one). The claim records the place, so
// any folder serves.
std::expected<std::filesystem::path, Error> socket_folder(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && private_folder(runtime) &&
      (std::filesystem::path(runtime) / name).native().size() < sizeof(sockaddr_un::sun_path))
    return std::filesystem::path(runtime);
  if (auto fixed = private_tmp_dir())
    return fixed;
  if (auto earlier = earlier_private_tmp_dir())
    return *earlier;
  std::string made = fmt::format("/tmp/caldermoss-{}.XXXXXX", ::getuid());
  if (::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(
        Error{fmt::format("cannot make a private folder in /tmp: {}", std::strerror(errno))});
  }
  return std::filesystem::path(made);
}

// Reads one line (without the newline), bounded.
// With `passed`, a descriptor the sender passed along with the line is taken into it.
std::optional<std::string> read_line(int fd, detail::UniqueFd* passed = nullptr) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxMessage) {
    ssize_t n = passed != nullptr ? detail::recv_taking_descriptor(fd, buf, sizeof buf, *passed)
                                  : ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (auto nl = data.find('\n'); nl != std::string::npos)
      return data.substr(0, nl);
  }
  return std::nullopt;
}

// The one message a second launch sends: {"args":[...],"cwd":"..."}, nothing else, each member
// once.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

namespace record = caldermoss::json::record;
constexpr auto kLaunch =
    record::fields<Launch>(record::Options{.array_form = false, .located = true},
                           record::required<record::Texts>("args", &Launch::args),
                           record::required<record::Text>("cwd", &Launch::cwd));

std::expected<Launch, caldermoss::json::ReadError> read_launch(std::string_view line) {
  caldermoss::json::ReadOptions options;
  options.max_bytes = kMaxMessage;
  CALDERMOSS_TRY(value, caldermoss::json::parse(line, options));
  return record::read(kLaunch, value);
}

// What a copy that lost the claim to this one sends it, so that both say that two copies run:
// {"lostClaim":true}, nothing else.
struct LostClaim {
  bool lost = false;
};
constexpr auto kLostClaim =
    record::fields<LostClaim>(record::Options{.array_form = false, .located = true},
                              record::required<record::Bool>("lostClaim", &LostClaim::lost));

bool is_lost_claim(std::string_view line) {
  caldermoss::json::ReadOptions options;
  options.max_bytes = kMaxMessage;
  const auto value = caldermoss::json::parse(line, options);
  if (!value)
    return false;
  const auto read = record::read(kLostClaim, *value);
  return read && read->lost;
}

std::optional<pid_t> peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return std::nullopt;
  return cred.pid;
}

// "Another copy of Caldermoss" and, where known, its process.
std::string another_copy(std::optional<pid_t> pid) {
  return pid ? fmt::format("Another copy of Caldermoss (process {})", *pid)
             : std::string("Another copy of Caldermoss");
}

// The folder that holds the claim `fd` at its name in `real`, opened: nothing when the file at the
// name is no longer it.
detail::UniqueFd folder_of_claim(int fd, const std::filesystem::path& real) {
  detail::UniqueFd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  struct stat there {};
  if (!dir || ::fstat(fd, &held) != 0 ||
      ::fstatat(dir.get(), std::string(detail::kInstanceClaimName).c_str(), &there,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino)
    return {};
  return dir;
}

using detail::claim_text;
using detail::folder_tag;
using detail::kMaxClaimRecord;
using detail::listens_for;
using detail::of_this_boot;
using detail::read_claim_record;

// The claim this process holds, once it holds one: kept open until the process ends.
struct HeldClaim {
  int fd = -1;
  std::filesystem::path data_dir;
};
struct Held {
  locking::Mutex mutex;
  std::optional<HeldClaim> claim CALDERMOSS_GUARDED_BY(mutex);
};
Held& held() {
  static Held* const state = new Held;  // never destroyed: a late thread may still ask
  return *state;
}
int held_claim_fd() {
  locking::Lock lock(held().mutex);
  return held().claim ? held().claim->fd : -1;
}
std::atomic<bool> stop_waiting{false};
std::atomic<bool> hand_over_only{false};

class Listener {
 public:
  // A listener `proven_by_claim` takes a launch only with the sender's claim file, found at this
  // copy's path: one under a name that others may reach too.
  Listener(detail::PrivateListener made, std::filesystem::path data_dir,
           std::weak_ptr<detail::AppInner> app, std::shared_ptr<detail::LoopQueue> loop,
           SingleInstanceCallback callback, bool proven_by_claim = false)
      : proven_by_claim_(proven_by_claim),
        fd_(std::move(made.fd)),
        made_in_(std::move(made.empty_directory)),
        data_dir_(std::move(data_dir)),
        app_(std::move(app)),
        loop_(std::move(loop)),
        callback_(std::move(callback)) {
    auto thread = threads::make([this] { serve(); });
    if (!thread)
      throw std::system_error(thread.error());
    thread_ = std::move(*thread);
  }
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // From the end of the loop on, a launch is refused at its connect, so it waits for this process
  // to be gone; one already queued is told "ending", to the same end, rather than left without
  // an answer. The socket stays in place and open until then: the claim beside it says who owns
  // it, and nothing on the way out touches a file.
  void stop() {
    if (fd_)
      ::shutdown(fd_.get(), SHUT_RD);
    stop_.notify();
    if (thread_.joinable())
      thread_.join();
    if (fd_) {
      tell_the_queued_ending();
      (void)fd_.release();
    }
  }

 private:
  // Once the listening side is shut, accept gives what was queued and then fails.
  void tell_the_queued_ending() {
    pollfd ready{fd_.get(), POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0) {
      detail::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client)
        return;
      if (detail::peer_uid(client.get()) != ::getuid())
        continue;
      detail::set_timeouts(client.get(), kIoTimeout);
      (void)detail::write_all(client.get(), kEnding);
    }
  }

  void serve() {
    if (!made_in_.empty())
      ::rmdir(made_in_.c_str());
    while (auto client = detail::accept_same_user(fd_.get(), stop_.fd(), reserve_))
      handle(client->get());
  }

  // A launch is answered "ok" only once the main thread has run it; "ending" when this copy has
  // begun to quit (or its loop no longer takes work), so the sender waits for its end and comes up
  // itself. A main thread still busy (its set-up) is said with "busy" first, so the sender knows
  // it was heard and waits longer for the answer.
  void handle(int fd) {
    detail::set_timeouts(fd, kIoTimeout);
    detail::UniqueFd claim;
    auto line = read_line(fd, proven_by_claim_ ? &claim : nullptr);
    if (!line)
      return;
    if (proven_by_claim_ && !claim_at_our_path(claim.get())) {
      detail::write_all(fd, kElsewhere);
      return;
    }
    // Closed at once: it shares the start's open claim, whose lock must end with that start.
    claim.reset();
    auto launch = read_launch(*line);
    if (!launch && is_lost_claim(*line)) {
      log::always(
          "{} also runs on this data folder: the claim file {} was replaced under it, and this "
          "copy holds it now. Quit one of them.",
          another_copy(peer_pid(fd)), (data_dir_ / detail::kInstanceClaimName).string());
      return;
    }
    if (!launch) {
      // Not a launch of ours: the sender gets no "ok" and keeps its launch.
      log::warn("a handed-over launch was refused: {}", launch.error().message);
      return;
    }
    auto [args, cwd] = std::move(*launch);
    auto decision = std::make_shared<Decision>();
    auto cb = callback_;
    std::weak_ptr<detail::AppInner> weak = app_;
    const bool posted =
        loop_->post([weak, cb, decision, args = std::move(args), cwd = std::move(cwd)]() mutable {
          bool served = false;
          if (auto app_inner = weak.lock(); app_inner && cb) {
            App app(app_inner);
            served = cb(app, std::move(args), std::move(cwd));
          }
          decision->served.store(served);
          decision->done.notify();
        });
    if (!posted) {
      detail::write_all(fd, kEnding);
      return;
    }
    auto answer = decided(*decision, kQuickAnswer);
    if (answer == Answer::none) {
      if (!detail::write_all(fd, kBusy))
        return;
      answer = decided(*decision, kBusyAnswer);
    }
    // Without a decision the sender says that this copy does not answer.
    if (answer == Answer::decided)
      detail::write_all(fd, decision->served.load() ? kOk : kEnding);
    else if (answer == Answer::stopping)
      detail::write_all(fd, kEnding);
  }

  struct Decision {
    detail::StopSignal done;
    std::atomic<bool> served{false};
  };
  // Whether the main thread decided within `limit`, or the loop has ended first.
  enum class Answer { decided, stopping, none };
  Answer decided(const Decision& decision, std::chrono::milliseconds limit) const {
    pollfd fds[2] = {{decision.done.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int rc = 0;
    do {
      rc = ::poll(fds, 2, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0 && (fds[0].revents & POLLIN) != 0)
      return Answer::decided;
    if (rc > 0 && (fds[1].revents & POLLIN) != 0)
      return Answer::stopping;
    return Answer::none;
  }

  // The sender's claim file is the file at `.instance` in this copy's folder path, as this copy
  // sees it: the two name one folder.
  bool claim_at_our_path(int claim) const {
    struct stat sent {};
    struct stat there {};
    return claim >= 0 && ::fstat(claim, &sent) == 0 && S_ISREG(sent.st_mode) &&
           ::lstat((data_dir_ / detail::kInstanceClaimName).c_str(), &there) == 0 &&
           sent.st_dev == there.st_dev && sent.st_ino == there.st_ino;
  }

  bool proven_by_claim_;
  detail::UniqueFd fd_;
  std::filesystem::path made_in_;
  std::filesystem::path data_dir_;
  detail::StopSignal stop_;
  // Held from the start, so that a launch at the descriptor limit is closed, not left waiting.
  detail::DescriptorReserve reserve_;
  // Never locked on the listener thread: only the posted task, on the main thread, does.
  std::weak_ptr<detail::AppInner> app_;
  std::shared_ptr<detail::LoopQueue> loop_;
  SingleInstanceCallback callback_;
  std::jthread thread_;
};

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Tells the copy listening at `socket` that this one lost the claim to it. Nothing is said to a
// listener of another user.
void tell_lost_claim(const std::string& socket) {
  auto conn = detail::connect_unix_within(socket, kIoTimeout);
  if (!conn)
    return;
  if (const auto peer = detail::peer_uid(conn->get()); !peer || *peer != ::getuid())
    return;
  const auto msg = record::write(kLostClaim, LostClaim{true});
  (void)detail::write_all(conn->get(),
                          msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

// Keeps this copy's claim on the file at the claim's name. A sync tool or rsync renames a new file
// over it, a user removes it, empties it, links it from a snapshot or gives it to another user, or
// the folder itself, or any folder on the way to it, is moved aside, swapped for a copy or mounted
// over: the lock stays on the file this copy opened, which later starts no longer open as it is,
// so the copy takes the claim on what is at the name now, and writes the folder's files in the
// folder that holds it from then on. It watches the folder at its path, the file it holds, every
// folder on the way and the mount table; it sleeps until one of them changes.
class ClaimWatcher {
 public:
  // Throws std::system_error when no thread can be made.
  ClaimWatcher(std::filesystem::path data_dir, std::string record)
      : dir_(std::move(data_dir)), record_(std::move(record)) {
    inotify_ = detail::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_) {
      log::warn("the data folder's claim is not watched: {}", std::strerror(errno));
      return;
    }
    // A mount over the folder or over any folder on the way to it sends no inotify event; the
    // mount table says when it changes (a priority event on poll), and sleeps otherwise.
    mounts_ = detail::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    {
      // Looked at once watched, so that nothing done to the file since it was taken goes unseen.
      locking::Lock lock(mutex_);
      follow_folder();
      keep();
      watch_file();
    }
    auto thread = threads::make([this] {
      // Named, so that a count of the app's threads tells this one from the rest.
      ::pthread_setname_np(::pthread_self(), "claim watch");
      watch();
    });
    if (!thread)
      throw std::system_error(thread.error());
    thread_ = std::move(*thread);
  }
  ~ClaimWatcher() { stop(); }
  ClaimWatcher(const ClaimWatcher&) = delete;
  ClaimWatcher& operator=(const ClaimWatcher&) = delete;

  const std::filesystem::path& data_dir() const { return dir_; }

  // What the claim says from now on (once this copy listens): written on the file held now, and
  // on every file this copy takes the claim on again.
  std::expected<void, Error> say(std::string record) {
    locking::Lock lock(mutex_);
    record_ = std::move(record);
    return detail::write_instance_claim(held_fd(), record_);
  }

  // The watch ends on its own thread, which lets go of its marks and descriptor as it goes.
  void stop() {
    end();
    if (thread_.joinable())
      thread_.join();
  }

  // Ends the watch without waiting for it: closing an inotify descriptor waits until the kernel
  // has freed its marks, a grace period that would hold a quit; on the watch's own thread it
  // passes beside the rest of the quit, and the process's end waits only for what is left of it.
  // The watch is never destroyed while its thread runs.
  void end() { stop_.notify(); }

 private:
  static int held_fd() { return held_claim_fd(); }

  void watch() {
    alignas(inotify_event) char buf[4096];
    for (Wake wake; (wake = wait_for_change()) != Wake::stopped;) {
      if (wake == Wake::look_again || wake == Wake::mounted) {
        locking::Lock lock(mutex_);
        if (wake == Wake::mounted)
          follow_folder();
        keep();
        watch_file();
        continue;
      }
      bool claim_touched = false;
      bool folder_moved = false;
      ssize_t n = 0;
      while ((n = ::read(inotify_.get(), buf, sizeof buf)) > 0) {
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
          inotify_event event{};
          std::memcpy(&event, buf + at, sizeof event);
          const std::string_view name =
              event.len > 0 ? std::string_view(buf + at + sizeof event) : std::string_view();
          at += sizeof event + event.len;
          if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // A full queue drops events, the claim's among them: look at everything again.
            claim_touched = folder_moved = true;
          } else if (event.wd == wd_file_) {
            claim_touched = true;
          } else if (std::ranges::find(wd_levels_, event.wd) != wd_levels_.end()) {
            // A folder on the way moved, went, or (where the folder is missing) something came.
            folder_moved = true;
          } else if (event.wd == wd_dir_) {
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
              folder_moved = true;
            else if (name == detail::kInstanceClaimName)
              claim_touched = true;
          }
        }
      }
      if (!claim_touched && !folder_moved)
        continue;
      locking::Lock lock(mutex_);
      if (folder_moved)
        follow_folder();
      keep();
      watch_file();
    }
    // Marks removed first make the close wait less.
    for (const int wd : {wd_file_, wd_dir_}) {
      if (wd >= 0)
        (void)::inotify_rm_watch(inotify_.get(), wd);
    }
    for (const int wd : wd_levels_)
      (void)::inotify_rm_watch(inotify_.get(), wd);
    inotify_.reset();
  }

  enum class Wake { changed, mounted, look_again, stopped };
  // Until the watch has events or is stopped. While another copy holds the claim it also looks
  // again now and then: the close of that copy's file (its end among them) reaches the watch
  // before the kernel lets go of the file's lock, so the look that event wakes may still find it
  // held, and no later event would come.
  Wake wait_for_change() const {
    pollfd fds[3] = {
        {inotify_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
    while (true) {
      const int ready = ::poll(fds, mounts_ ? 3 : 2, lost_to_ ? kLookAgain : -1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready < 0 || fds[1].revents != 0)
        return Wake::stopped;
      if (ready == 0)
        return Wake::look_again;
      // The kernel says a change of the table only to the one poll that meets it, so it is taken
      // first; the folder's events wait for the next round.
      if ((fds[2].revents & (POLLPRI | POLLERR)) != 0)
        return Wake::mounted;
      if ((fds[0].revents & POLLIN) != 0)
        return Wake::changed;
    }
  }

  std::uint32_t folder_events() const { return kEvents | (watching_writes_ ? IN_MODIFY : 0u); }

  // The folder at the claim's path, not the one first watched: one moved aside and back is the
  // same, one put in its place is watched instead. Every folder on the way to it is watched for
  // its own move or removal, as whatever is on the way may be renamed aside or swapped for a
  // copy; while the folder is missing, the last folder on the way that is there says when
  // something comes. Only events of those folders themselves wake the watch, not the many of
  // their other entries.
  void follow_folder() {
    const int wd = ::inotify_add_watch(inotify_.get(), dir_.c_str(), folder_events());
    if (wd >= 0) {
      if (wd_dir_ >= 0 && wd_dir_ != wd)
        (void)::inotify_rm_watch(inotify_.get(), wd_dir_);
      wd_dir_ = wd;
    }
    std::vector<std::filesystem::path> on_the_way;
    std::filesystem::path at;
    for (const auto& part : dir_.parent_path()) {
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        break;
      on_the_way.push_back(at);
    }
    std::vector<int> levels;
    for (std::size_t k = 0; k < on_the_way.size(); ++k) {
      std::uint32_t mask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
      if (wd < 0 && k + 1 == on_the_way.size())
        mask |= IN_CREATE | IN_MOVED_TO;
      const int level = ::inotify_add_watch(inotify_.get(), on_the_way[k].c_str(), mask);
      if (level >= 0 && level != wd_dir_ && level != wd_file_)
        levels.push_back(level);
    }
    for (const int old : wd_levels_) {
      if (std::ranges::find(levels, old) == levels.end())
        (void)::inotify_rm_watch(inotify_.get(), old);
    }
    wd_levels_ = std::move(levels);
    if (wd < 0 && wd_levels_.empty())
      log::warn("the folders on the way to {} cannot be watched: {}", dir_.string(),
                std::strerror(errno));
  }

  // The file held, itself: a link made in another folder, a new owner or a truncation by path
  // reach the folder's watch as nothing, or as nothing it names.
  void watch_file() {
    if (!detail::claim_at_its_name(held_fd(), dir_))
      return;
    const auto path = dir_ / detail::kInstanceClaimName;
    const int wd =
        ::inotify_add_watch(inotify_.get(), path.c_str(), IN_ATTRIB | IN_MODIFY | IN_DONT_FOLLOW);
    if (wd < 0 || wd == wd_file_)
      return;
    if (wd_file_ >= 0)
      (void)::inotify_rm_watch(inotify_.get(), wd_file_);
    wd_file_ = wd;
  }

  void keep() {
    int fd = -1;
    {
      locking::Lock lock(held().mutex);
      if (!held().claim)
        return;
      fd = held().claim->fd;
    }
    const auto path = dir_ / detail::kInstanceClaimName;
    if (detail::claim_at_its_name(fd, dir_)) {
      // Still the file this copy holds: only its text may have been changed.
      if (auto text = detail::read_instance_claim(fd, kMaxClaimRecord); text && *text != record_)
        (void)detail::write_instance_claim(fd, record_);
      return;
    }
    struct stat there {};
    const bool present = ::lstat(path.c_str(), &there) == 0;
    detail::UniqueFd now;
    if (lost_to_) {
      struct stat theirs {};
      if (present && ::fstat(lost_to_.get(), &theirs) == 0 && there.st_dev == theirs.st_dev &&
          there.st_ino == theirs.st_ino) {
        // Still the file the other copy took: said once, and taken once that copy lets go. Held
        // open meanwhile, since closing a file opened for writing would wake this watch again.
        const auto taken = detail::take_instance_claim(lost_to_.get());
        if (!taken || !*taken) {
          say_who_took();
          tell_holder();
          return;
        }
        now = std::move(lost_to_);
        watch_writes(false);
      } else {
        lost_to_.reset();
        watch_writes(false);
      }
    }
    if (!now) {
      auto next = detail::open_instance_claim(dir_);
      if (next) {
        now = std::move(*next);
      } else if (next.error().fault == detail::ClaimFault::not_ours ||
                 next.error().fault == detail::ClaimFault::unusable) {
        now = put_ours_in_place();
      } else {
        log::warn("the data folder's claim cannot be made again: {}", next.error().message);
      }
      if (!now)
        return;
      const auto taken = detail::take_instance_claim(now.get());
      if (!taken || !*taken) {
        lost_to_ = std::move(now);
        watch_writes(true);
        told_ = false;
        lost_at_ = std::chrono::steady_clock::now();
        taker_ = Taker::unknown;
        say_who_took();
        tell_holder();
        return;
      }
    }
    (void)detail::write_instance_claim(now.get(), record_);
    data_folder::hold(dir_, folder_of_claim(now.get(), dir_));
    {
      locking::Lock lock(held().mutex);
      held().claim->fd = now.release();
    }
    // The old file is no longer at the name: its lock guards nothing.
    ::close(fd);
    log::info("the data folder's claim file was replaced or removed; this copy holds it again");
  }

  // While another copy holds the claim, its writes are watched too: its record names its socket
  // only once it listens. Otherwise the folder's other files may be written often, and wake
  // nothing.
  void watch_writes(bool also) {
    watching_writes_ = also;
    (void)::inotify_add_watch(inotify_.get(), dir_.c_str(), folder_events());
  }

  // Who took the claim is told as a start tells it: a lock of a process, a file that names no
  // copy that runs (within the grace a starting copy has to write its record), or one that names
  // this very copy (its own record copied along) is another program; only a record of another
  // copy that runs is a copy.
  void say_who_took() {
    if (taker_ != Taker::unknown)
      return;
    const auto path = dir_ / detail::kInstanceClaimName;
    const auto holder = detail::holder_of(lost_to_.get());
    const bool ours = holder.record &&
                      holder.record->pid == static_cast<std::uint32_t>(::getpid()) &&
                      of_this_boot(*holder.record);
    std::optional<pid_t> pid = holder.pid;
    switch (holder.kind) {
      case detail::HolderKind::unwritten:
        if (std::chrono::steady_clock::now() - lost_at_ < kNoRecordGrace)
          return;
        [[fallthrough]];
      case detail::HolderKind::not_a_copy:
        taker_ = Taker::program;
        break;
      case detail::HolderKind::copy:
      case detail::HolderKind::elsewhere:
        taker_ = ours ? Taker::program : Taker::copy;
        if (!ours && holder.record->pid > 0 && of_this_boot(*holder.record))
          pid = static_cast<pid_t>(holder.record->pid);
        break;
    }
    if (taker_ == Taker::copy) {
      log::always("{} took this data folder's claim file {} while this copy ran. Quit one of them.",
                  another_copy(pid), path.string());
      return;
    }
    log::always(
        "{} took this data folder's claim file {} while this copy ran, and is not Caldermoss. "
        "Close that program (a backup or sync tool, say); this copy takes the claim back once it "
        "lets go.",
        pid ? fmt::format("Another program (process {})", *pid) : std::string("Another program"),
        path.string());
  }

  // The copy that took the claim says so too, once it listens where its record says.
  void tell_holder() {
    if (told_ || taker_ != Taker::copy)
      return;
    const auto record = read_claim_record(lost_to_.get());
    if (!record || record->socket.empty() || !of_this_boot(*record) ||
        !listens_for(record->socket, dir_))
      return;
    told_ = true;
    tell_lost_claim(record->socket);
  }

  // A file of ours, claimed and written before it appears at the name, in place of what is there
  // (nothing, a link, a file this copy cannot use).
  detail::UniqueFd put_ours_in_place() const {
    const detail::UniqueFd dir(
        ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::getuid())
      return {};
    const std::string name = fmt::format("{}.{}.new", detail::kInstanceClaimName, ::getpid());
    detail::UniqueFd made(::openat(dir.get(), name.c_str(),
                                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      log::warn("the data folder's claim cannot be made again: {}", std::strerror(errno));
      return {};
    }
    const auto taken = detail::take_instance_claim(made.get());
    if (!taken || !*taken || !detail::write_instance_claim(made.get(), record_) ||
        ::renameat(dir.get(), name.c_str(), dir.get(),
                   std::string(detail::kInstanceClaimName).c_str()) != 0) {
      log::warn("the data folder's claim cannot be put back: {}", std::strerror(errno));
      ::unlinkat(dir.get(), name.c_str(), 0);
      return {};
    }
    return made;
  }

  static constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                           IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  // How often a copy that lost the claim looks whether the other copy let go, in milliseconds.
  static constexpr int kLookAgain = 250;
  std::filesystem::path dir_;
  // Held while the claim is looked at or written, by the watch and by say().
  locking::Mutex mutex_;
  std::string record_;
  // The file another copy took the claim on while this one could not look, and whether that copy
  // was told. Only the watch's thread uses them (and the constructor, before it runs).
  detail::UniqueFd lost_to_;
  bool told_ = false;
  // Who took it, once that can be told, and since when this copy has not held it.
  enum class Taker { unknown, copy, program };
  Taker taker_ = Taker::unknown;
  std::chrono::steady_clock::time_point lost_at_{};
  bool watching_writes_ = false;
  detail::UniqueFd inotify_;
  // The watches: the folder at the claim's path, the file held.
  int wd_dir_ = -1;
  int wd_file_ = -1;
  // The folders on the way to it, from the root down.
  std::vector<int> wd_levels_;
  detail::UniqueFd mounts_;
  detail::StopSignal stop_;
  std::jthread thread_;
};

// This process's watch of its claim, once it holds one. Never destroyed: it is stopped at the end
// of the loop, and a late thread may still ask.
std::shared_ptr<ClaimWatcher>& claim_watcher() {
  static auto* const watcher = new std::shared_ptr<ClaimWatcher>;
  return *watcher;
}

// Watches the claim just taken on `real`, checking it at once.
std::expected<void, Error> watch_claim(const std::filesystem::path& real) {
  auto& watcher = claim_watcher();
  if (watcher && watcher->data_dir() != real) {
    watcher->stop();
    watcher.reset();
  }
  if (watcher)
    return {};
  try {
    watcher = std::make_shared<ClaimWatcher>(real, claim_text(""));
  } catch (const std::system_error& e) {
    return std::unexpected(no_thread_error(e));
  }
  return {};
}

// Writes what the claim says once this copy listens.
std::expected<void, Error> say_in_claim(std::string record) {
  if (const auto& watcher = claim_watcher())
    return watcher->say(std::move(record));
  return detail::write_instance_claim(held_claim_fd(), record);
}

// What a start waits for while the claim is held and the launch was not taken.
enum class Pending {
  no_record,  // no record of the holder: a copy an instant after its claim, or a program that is
              // no copy (what it holds may keep an ended copy's record)
  starting,   // a copy that has not begun to listen
  ending,     // a copy whose listener refuses, or that has begun to quit
};
// A holder that locks as a process does, which no copy does: said at once.
struct NotACopy {
  std::optional<pid_t> pid;
};
using Offered = std::variant<ClaimOutcome, Pending, NotACopy>;

// Offers the launch to the holder whose claim is `fd`, once.
Offered offer_to_holder(int fd, const std::vector<std::string>& args, const std::string& cwd) {
  const auto holder = detail::holder_of(fd);
  switch (holder.kind) {
    case detail::HolderKind::not_a_copy:
      return NotACopy{holder.pid};
    case detail::HolderKind::unwritten:
      return Pending::no_record;
    // Another machine that shares the folder: its socket is not here to reach.
    case detail::HolderKind::elsewhere:
      return ClaimOutcome::not_answering;
    case detail::HolderKind::copy:
      break;
  }
  if (holder.record->socket.empty())
    return Pending::starting;
  // Offered once: a copy that took the connection and gave no answer (stopped, say) may still
  // run the launch later, and must not find it queued twice.
  auto handed = hand_over_to_running_instance(holder.record->socket, args, cwd);
  if (!handed)
    return ClaimOutcome::not_answering;
  if (*handed)
    return ClaimOutcome::handed_over;
  return Pending::ending;
}

#ifdef CALDERMOSS_CLAIM_TEST_HOOKS
// Tests: CALDERMOSS_TEST_CLAIM_WAIT_MS (1 up to the real bound) shortens the wait for a copy still
// starting or ending, so a whole-application row meets its end without waiting three minutes.
std::chrono::milliseconds shortened_for_tests(std::chrono::milliseconds wait) {
  const char* given = std::getenv("CALDERMOSS_TEST_CLAIM_WAIT_MS");
  // Only a shorter wait is taken; anything else leaves the given one.
  if (const auto ms = given == nullptr ? std::nullopt : caldermoss::text::decimal_u64(given);
      ms && *ms >= 1 && *ms < static_cast<std::uint64_t>(wait.count()))
    return std::chrono::milliseconds(*ms);
  return wait;
}
#else
std::chrono::milliseconds shortened_for_tests(std::chrono::milliseconds wait) {
  return wait;
}
#endif

std::string seconds_of(std::chrono::milliseconds wait) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// The claim's file at its name, opened as a start opens it; an outcome where the folder is no
// place for it.
using OpenedClaim = std::variant<detail::UniqueFd, ClaimOutcome>;
std::expected<OpenedClaim, Error> open_claim(const std::filesystem::path& real) {
  auto opened = detail::open_instance_claim(real);
  if (opened)
    return OpenedClaim(std::move(*opened));
  switch (opened.error().fault) {
    case detail::ClaimFault::not_ours:
      return OpenedClaim(ClaimOutcome::deferred);
    case detail::ClaimFault::cannot_make:
      return OpenedClaim(ClaimOutcome::cannot_make);
    case detail::ClaimFault::unusable:
    case detail::ClaimFault::failed:
      break;
  }
  return std::unexpected(Error{std::move(opened).error().message});
}

// Files a start waited on that are no longer at the claim's name. A lock still held on one means
// its holder lives: a copy ending, whose claim the file at the name may not show yet.
class EarlierFiles {
 public:
  void keep(detail::UniqueFd fd) {
    if (fd)
      files_.push_back(std::move(fd));
  }
  // Files whose lock is free are let go; true while any is held.
  bool holder_lives() {
    std::erase_if(files_, [](const detail::UniqueFd& fd) {
      const auto taken = detail::take_instance_claim(fd.get());
      return !taken || *taken;
    });
    return !files_.empty();
  }

 private:
  std::vector<detail::UniqueFd> files_;
};

}  // namespace

namespace {

// One name per data folder (its real path), so copies on two folders can share a runtime folder;
// a socket there that nobody listens on is a dead copy's of this same folder.
std::expected<std::filesystem::path, Error> listener_of(std::string_view identifier,
                                                        const std::filesystem::path& real) {
  const auto tag = folder_tag(real);
  if (tag.empty())
    return std::unexpected(Error{"cannot name the data folder's socket"});
  const auto name = fmt::format("{}.{}.instance", identifier, tag);
  CALDERMOSS_TRY(folder, socket_folder(name));
  return folder / name;
}

}  // namespace

std::filesystem::path instance_listener(std::string_view identifier,
                                        const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(data_dir, ec);
  if (ec)
    return {};
  return listener_of(identifier, real).value_or(std::filesystem::path());
}

namespace {

// The launch said to the copy at the other end of `conn`, which `socket` names in a text.
// With `claim`, the start's claim file goes along for the copy to find at the path.
std::expected<bool, Error> hand_over_on(std::expected<detail::UniqueFd, int> conn,
                                        std::string_view socket,
                                        const std::vector<std::string>& args,
                                        const std::string& cwd, int claim = -1) {
  if (!conn) {
    // Refused: the socket is there but nobody listens on it (a copy whose loop has ended).
    if (conn.error() == ECONNREFUSED)
      return false;
    return std::unexpected(
        Error{fmt::format("cannot connect to {}: {}", socket, std::strerror(conn.error()))});
  }
  const int fd = conn->get();
  // Nothing is said to a listener of another user, whoever made the socket reachable.
  const auto peer = detail::peer_uid(fd);
  if (!peer || *peer != ::getuid()) {
    return std::unexpected(Error{fmt::format("{} is another user's listener", socket)});
  }
  const auto msg = record::write(kLaunch, Launch{args, cwd});
  std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (!(claim >= 0 ? detail::write_all_passing(fd, line, claim) : detail::write_all(fd, line))) {
    return std::unexpected(Error{"the running instance closed the connection"});
  }
  auto reply = read_line(fd);
  if (reply && *reply == "busy") {
    // Heard, and its main thread still busy: the answer comes once it has run the launch.
    detail::set_timeouts(fd, kBusyAnswer + kIoTimeout);
    reply = read_line(fd);
  }
  if (reply && *reply == "ending")
    return false;
  if (!reply || *reply != "ok") {
    return std::unexpected(Error{"the running instance did not take the launch"});
  }
  return true;
}

// The name a copy also listens under in the abstract namespace, after its socket's file name: a
// start from a session with another runtime folder (`su`, `sudo`, a service) finds it there while
// the folder's record cannot name it (the folder moved away a moment ago).
std::string abstract_listener(const std::filesystem::path& listener) {
  return fmt::format("caldermoss-{}/{}", ::getuid(), listener.filename().string());
}

}  // namespace

std::expected<bool, Error> hand_over_to_running_instance(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  return hand_over_on(detail::connect_unix_within(socket, kIoTimeout), socket.string(), args, cwd);
}

std::expected<ClaimOutcome, Error> claim_data_folder(const std::filesystem::path& data_dir,
                                                     const std::vector<std::string>& args,
                                                     const std::string& cwd,
                                                     std::chrono::milliseconds wait,
                                                     std::chrono::milliseconds no_record,
                                                     const std::filesystem::path& listener) {
  // A folder that is missing, a link, a file or another user's is no folder to claim: nothing is
  // made there, and the start's own checks of the folder make it or refuse it, saying why.
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return ClaimOutcome::deferred;
  // The folder's real path: a copy started through a linked home claims the same file.
  std::error_code ec;
  const auto real = std::filesystem::canonical(data_dir, ec);
  if (ec)
    return ClaimOutcome::deferred;
  {
    locking::Lock lock(held().mutex);
    if (held().claim && held().claim->data_dir == real)
      return ClaimOutcome::claimed;
  }
  auto opened = open_claim(real);
  if (!opened)
    return std::unexpected(std::move(opened).error());
  if (const auto* outcome = std::get_if<ClaimOutcome>(&*opened))
    return *outcome;
  auto claim = std::get<detail::UniqueFd>(std::move(*opened));
  const auto file = real / detail::kInstanceClaimName;
  wait = shortened_for_tests(wait);
  const auto from = std::chrono::steady_clock::now();
  const auto until = from + wait;
  std::optional<std::chrono::steady_clock::time_point> unwritten_since;
  std::optional<Pending> said;
  bool waited_for_an_end = false;
  // The copy whose end was waited for, as its record names it.
  std::optional<detail::ClaimRecord> ending_copy;
  EarlierFiles left_the_name;
  // Ends a wait at its bound or its stop; nothing while the start may look again.
  const auto pause = [&]() -> std::optional<std::expected<ClaimOutcome, Error>> {
    if (stop_waiting.load())
      return ClaimOutcome::interrupted;
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(Error{fmt::format(
          "A copy of Caldermoss has been starting or ending on this data folder for {} s; this "
          "start ends rather than run beside it. Open Caldermoss again once that copy has ended.",
          seconds_of(wait))});
    }
    std::this_thread::sleep_for(kWaitStep);
    return std::nullopt;
  };
  while (true) {
    if (!detail::claim_at_its_name(claim.get(), real)) {
      // Whoever held the file that left the name may still run, and makes the claim again
      // itself: this start takes the file at the name only once that holder is gone.
      left_the_name.keep(std::move(claim));
      struct stat there {};
      if (left_the_name.holder_lives() && ::lstat(file.c_str(), &there) != 0 && errno == ENOENT) {
        if (auto ended = pause())
          return *ended;
        continue;
      }
      auto again = open_claim(real);
      if (!again || std::holds_alternative<ClaimOutcome>(*again)) {
        // A copy that still ends puts a file of its own back where it finds none it can use.
        if (left_the_name.holder_lives()) {
          if (auto ended = pause())
            return *ended;
          continue;
        }
        if (!again)
          return std::unexpected(std::move(again).error());
        return std::get<ClaimOutcome>(*again);
      }
      claim = std::get<detail::UniqueFd>(std::move(*again));
      continue;
    }
    auto taken = detail::take_instance_claim(claim.get());
    if (!taken)
      return std::unexpected(Error{detail::locks_refused_text(real)});
    if (*taken) {
      // Checked once held: the file may have left the name while it was taken.
      if (!detail::claim_at_its_name(claim.get(), real))
        continue;
      if (!left_the_name.holder_lives())
        break;
      // A copy that held an earlier file still ends: let go, so that it claims this one again.
      claim.reset();
      if (auto ended = pause())
        return *ended;
      continue;
    }
    // A request for the copy that was quitting is that copy's alone: one that came up since (a
    // start that waited on the same quit) is the user's own, and left to the caller to name.
    if (hand_over_only.load() && ending_copy) {
      const auto holder = detail::holder_of(claim.get());
      if (holder.record && holder.record->pid != 0 &&
          (holder.record->pid != ending_copy->pid ||
           holder.record->started != ending_copy->started))
        return ClaimOutcome::not_taken;
    }
    const auto offered = offer_to_holder(claim.get(), args, cwd);
    if (const auto* outcome = std::get_if<ClaimOutcome>(&offered)) {
      // The copy waited for has ended, and another start's copy came up first.
      if (*outcome == ClaimOutcome::handed_over && waited_for_an_end)
        log::always(
            "Another copy of Caldermoss came up on this data folder first; this start handed its "
            "launch to it.");
      return *outcome;
    }
    if (const auto* foreign = std::get_if<NotACopy>(&offered))
      return std::unexpected(Error{detail::not_a_copy_text(file, foreign->pid)});
    const Pending pending = std::get<Pending>(offered);
    const auto now = std::chrono::steady_clock::now();
    if (pending == Pending::no_record) {
      if (!unwritten_since)
        unwritten_since = now;
      if (now - *unwritten_since >= no_record)
        return std::unexpected(
            Error{detail::not_a_copy_text(file, detail::claim_holder(claim.get()))});
    } else {
      unwritten_since.reset();
    }
    if (pending != Pending::no_record && said != pending && !stop_waiting.load() && now < until) {
      log::always("{}", pending == Pending::starting
                            ? "A copy of Caldermoss is still starting on this data folder; this "
                              "start waits for it."
                        : hand_over_only.load()
                            ? "A copy of Caldermoss is already quitting on this data folder; "
                              "this request waits for it to end."
                            : "A copy of Caldermoss is ending on this data folder; this start "
                              "waits for it to end.");
      said = pending;
      waited_for_an_end = waited_for_an_end || pending == Pending::ending;
      if (pending == Pending::ending && !ending_copy)
        ending_copy = detail::holder_of(claim.get()).record;
    }
    if (auto ended = pause())
      return *ended;
  }
  // A copy whose claim file was replaced under it an instant ago still listens where the earlier
  // record says, and takes the claim on the new file itself in a moment: the launch is its. One
  // whose folder moved away (and this one made or put at the path before it could look) leaves no
  // record here, and listens under the path's own name.
  std::vector<std::string> listening;
  if (const auto earlier = read_claim_record(claim.get()); earlier && !earlier->socket.empty() &&
                                                           of_this_boot(*earlier) &&
                                                           listens_for(earlier->socket, real))
    listening.push_back(earlier->socket);
  if (!listener.empty() && std::ranges::find(listening, listener.string()) == listening.end())
    listening.push_back(listener.string());
  const auto handed_to = [&](const std::string& socket) {
    const auto handed = hand_over_to_running_instance(socket, args, cwd);
    return handed && *handed;
  };
  const auto handed_to_abstract = [&] {
    if (listener.empty())
      return false;
    const auto name = abstract_listener(listener);
    // Any process of the network namespace reaches the name, a copy in a sandbox with another
    // folder at this path too: the claim's file goes along, and only a copy that finds it at the
    // path takes the launch.
    const auto handed = hand_over_on(detail::connect_abstract_within(name, kIoTimeout), name, args,
                                     cwd, claim.get());
    return handed && *handed;
  };
  // Stopped at the first that takes it: a copy listens under both names.
  if (std::ranges::any_of(listening, handed_to) || handed_to_abstract()) {
    log::always(
        "A copy of Caldermoss runs on this data folder without holding its claim file; this "
        "start handed its launch to that copy.");
    return ClaimOutcome::handed_over;
  }
  // A launch that only carries a request takes nothing: no copy is left to take it.
  if (hand_over_only.load())
    return ClaimOutcome::not_taken;
  // Held for the rest of the process, and let go by the kernel at its end, however that end
  // comes: no second copy starts while this one still ends. What an earlier holder wrote names a
  // socket that is no longer served; written at once, the record tells a later start that a copy
  // is starting here, not some other program.
  if (auto written = detail::write_instance_claim(claim.get(), claim_text("")); !written)
    return ClaimOutcome::cannot_make;
  // From here on the folder's files are written in the folder that holds the claim.
  data_folder::hold(real, folder_of_claim(claim.get(), real));
  {
    locking::Lock lock(held().mutex);
    held().claim = HeldClaim{claim.release(), real};
  }
  // Watched from the moment it is held, before the start does anything else in the folder.
  CALDERMOSS_CHECK(watch_claim(real));
  return ClaimOutcome::claimed;
}

void stop_waiting_for_claim() {
  stop_waiting.store(true);
}

void claim_only_to_hand_over() {
  hand_over_only.store(true);
}

std::vector<std::string> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0'))
    out.push_back(arg);
  return out;
}

Plugin single_instance_plugin(SingleInstanceCallback callback,
                              std::optional<std::vector<std::string>> args,
                              std::chrono::milliseconds wait) {
  return Plugin{
      "single-instance",
      [callback = std::move(callback), args = std::move(args),
       wait](App& app) -> std::expected<void, Error> {
        CALDERMOSS_TRY(data_dir, app.path().app_data_dir());
        const auto launch_args = args ? *args : current_process_args();
        // Where a copy for this path listens, whichever folder is at the path now.
        const auto& identifier = app.config().identifier;
        auto outcome = claim_data_folder(data_dir, launch_args, current_dir(), wait, kNoRecordGrace,
                                         instance_listener(identifier, data_dir));
        if (outcome && *outcome == ClaimOutcome::deferred) {
          // Without a start of the application's own before it, the plugin makes the folder,
          // owner-only from the first moment, as the application keeps it.
          std::error_code ec;
          std::filesystem::create_directories(data_dir.parent_path(), ec);
          if (!ec && (::mkdir(data_dir.c_str(), 0700) == 0 || errno == EEXIST))
            outcome = claim_data_folder(data_dir, launch_args, current_dir(), wait, kNoRecordGrace,
                                        instance_listener(identifier, data_dir));
        }
        if (!outcome)
          return std::unexpected(std::move(outcome).error());
        switch (*outcome) {
          case ClaimOutcome::claimed:
            break;
          case ClaimOutcome::handed_over:
            // The running instance has the launch; this process has nothing more to do, and its
            // exit handlers and static destructors would only run beside its other threads.
            std::fflush(nullptr);
            std::_Exit(0);
          case ClaimOutcome::not_answering:
            return std::unexpected(Error{std::string(kCopyDoesNotAnswer)});
          case ClaimOutcome::deferred:
            return std::unexpected(Error{
                fmt::format("the data folder {} is not a folder of this user", data_dir.string())});
          case ClaimOutcome::cannot_make:
            return std::unexpected(
                Error{fmt::format("the data folder {} cannot hold its claim", data_dir.string())});
          case ClaimOutcome::interrupted:
            return std::unexpected(Error{"the start was stopped while it waited for another copy"});
          case ClaimOutcome::not_taken:
            return std::unexpected(Error{"no running copy took the launch"});
        }
        std::filesystem::path real;
        {
          locking::Lock lock(held().mutex);
          real = held().claim->data_dir;
        }
        CALDERMOSS_TRY(path, listener_of(identifier, real));
        CALDERMOSS_TRY(made, detail::listen_private_leaving_directory(path));
        std::shared_ptr<Listener> listener;
        try {
          listener = std::make_shared<Listener>(std::move(made), real,
                                                std::weak_ptr<detail::AppInner>(app.inner()),
                                                app.inner()->loop, callback);
        } catch (const std::system_error& e) {
          return std::unexpected(no_thread_error(e));
        }
        // Also under the abstract name, where a start from another session finds it; taken
        // (another copy of this path, or a squatter) it is done without.
        std::shared_ptr<Listener> abstract;
        if (auto bound = detail::listen_abstract(abstract_listener(path))) {
          try {
            abstract = std::make_shared<Listener>(
                detail::PrivateListener{std::move(*bound), {}}, real,
                std::weak_ptr<detail::AppInner>(app.inner()), app.inner()->loop, callback,
                /*proven_by_claim=*/true);
          } catch (const std::system_error& e) {
            return std::unexpected(no_thread_error(e));
          }
        }
        CALDERMOSS_CHECK(say_in_claim(claim_text(path.string())));
        detail::add_loop_end_hook(app, [listener, abstract, watcher = claim_watcher()] {
          listener->stop();
          if (abstract)
            abstract->stop();
          if (watcher)
            watcher->end();
        });
        return {};
      }};
}

}  // namespace caldermoss::platform
