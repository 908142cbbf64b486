#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "framework/app_inner.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kIoTimeout = std::chrono::milliseconds(3000);
constexpr auto kWaitStep = std::chrono::milliseconds(50);

std::expected<std::filesystem::path, Error> private_tmp_dir() {
  auto dir = std::filesystem::path(fmt::format("/tmp/caldermoss-{}", ::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        Error{fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno))});
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return std::unexpected(
        Error{fmt::format("{} is not a private directory of this user", dir.string())});
  }
  return dir;
}

// Reads one line (without the newline), bounded.
std::optional<std::string> read_line(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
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

class Listener {
 public:
  Listener(detail::PrivateListener made, std::weak_ptr<detail::AppInner> app,
           std::shared_ptr<detail::LoopQueue> loop, SingleInstanceCallback callback)
      : fd_(std::move(made.fd)),
        made_in_(std::move(made.empty_directory)),
        app_(std::move(app)),
        loop_(std::move(loop)),
        callback_(std::move(callback)) {
    thread_ = std::jthread([this] { serve(); });
  }
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // From the end of the loop on, a launch is refused at its connect, so it waits for this process
  // to be gone. The socket stays in place and open until then: the claim beside it says who owns
  // it, and nothing on the way out touches a file.
  void stop() {
    stop_.notify();
    if (thread_.joinable())
      thread_.join();
    if (fd_) {
      ::shutdown(fd_.get(), SHUT_RD);
      (void)fd_.release();
    }
  }

 private:
  void serve() {
    ::rmdir(made_in_.c_str());
    while (auto client = detail::accept_same_user(fd_.get(), stop_.fd()))
      handle(client->get());
  }

  void handle(int fd) {
    detail::set_timeouts(fd, kIoTimeout);
    auto line = read_line(fd);
    if (!line)
      return;
    auto launch = read_launch(*line);
    if (!launch) {
      // Not a launch of ours: the sender gets no "ok" and keeps its launch.
      log::warn("a handed-over launch was refused: {}", launch.error().message);
      return;
    }
    auto [args, cwd] = std::move(*launch);
    auto cb = callback_;
    std::weak_ptr<detail::AppInner> weak = app_;
    const bool taken =
        loop_->post([weak, cb, args = std::move(args), cwd = std::move(cwd)]() mutable {
          auto app_inner = weak.lock();
          if (!app_inner || !cb)
            return;
          App app(app_inner);
          cb(app, std::move(args), std::move(cwd));
        });
    // A loop that has ended takes nothing: without an "ok" the sender waits for this copy's end.
    if (taken)
      detail::write_all(fd, "ok\n");
  }

  detail::UniqueFd fd_;
  std::filesystem::path made_in_;
  detail::StopSignal stop_;
  // Never locked on the listener thread: only the posted task, on the main thread, does.
  std::weak_ptr<detail::AppInner> app_;
  std::shared_ptr<detail::LoopQueue> loop_;
  SingleInstanceCallback callback_;
  std::jthread thread_;
};

// The claim's file, opened (made when absent) but not locked yet. It must be ours: another user's
// file there holds nothing for us.
std::expected<detail::UniqueFd, Error> open_claim(const std::filesystem::path& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return std::unexpected(
        Error{fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return std::unexpected(
        Error{fmt::format("{} is not a private file of this user", path.string())});
  }
  return fd;
}

// Takes the claim without waiting; false while another process holds it.
std::expected<bool, Error> take_claim(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return false;
    if (errno != EINTR) {
      return std::unexpected(
          Error{fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno))});
    }
  }
  return true;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::expected<std::filesystem::path, Error> single_instance_socket_path(
    std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) {
    return std::unexpected(Error{"the bundle identifier cannot name a socket"});
  }
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = runtime;
  } else {
    CALDERMOSS_TRY_ASSIGN(dir, private_tmp_dir());
  }
  return dir / fmt::format("{}.instance", identifier);
}

std::expected<bool, Error> hand_over_to_running_instance(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  CALDERMOSS_TRY(conn, detail::connect_unix(socket));
  if (!conn)
    return false;
  int fd = conn->get();
  detail::set_timeouts(fd, kIoTimeout);
  const auto msg = record::write(kLaunch, Launch{args, cwd});
  std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (!detail::write_all(fd, line)) {
    return std::unexpected(Error{"the running instance closed the connection"});
  }
  auto reply = read_line(fd);
  if (!reply || *reply != "ok") {
    return std::unexpected(Error{"the running instance did not take the launch"});
  }
  return true;
}

std::filesystem::path single_instance_lock_path(const std::filesystem::path& socket) {
  return socket.string() + ".lock";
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
        CALDERMOSS_TRY(path, single_instance_socket_path(app.config().identifier));
        const auto lock_path = single_instance_lock_path(path);
        CALDERMOSS_TRY(claim, open_claim(lock_path));
        auto launch_args = args ? *args : current_process_args();
        const auto until = std::chrono::steady_clock::now() + wait;
        bool said = false;
        while (true) {
          // Whoever listens takes the launch, a copy of an earlier build without the claim too.
          auto handed = hand_over_to_running_instance(path, launch_args, current_dir());
          if (handed && *handed) {
            // The running instance has the launch; this process has nothing more to do, and its
            // exit handlers and static destructors would only run beside its other threads.
            std::fflush(nullptr);
            std::_Exit(0);
          }
          CALDERMOSS_TRY(taken, take_claim(claim.get(), lock_path));
          if (taken)
            break;
          // Another copy holds the claim and took no launch: it is still starting or ending.
          if (std::chrono::steady_clock::now() >= until) {
            return std::unexpected(Error{fmt::format(
                "another copy is still starting or ending after {} s; this start ends rather "
                "than run beside it",
                std::chrono::duration_cast<std::chrono::seconds>(wait).count())});
          }
          if (!said) {
            log::warn("another copy is still starting or ending; this start waits for it");
            said = true;
          }
          std::this_thread::sleep_for(kWaitStep);
        }
        // Held for the rest of the process, and let go by the kernel at its end, however that end
        // comes: no second copy starts while this one still ends.
        (void)claim.release();
        // Nobody else holds the claim: a socket left there that nobody listens on is a dead copy's.
        CALDERMOSS_TRY(made, detail::listen_private_leaving_directory(path));
        auto listener = std::make_shared<Listener>(std::move(made),
                                                   std::weak_ptr<detail::AppInner>(app.inner()),
                                                   app.inner()->loop, callback);
        detail::add_loop_end_hook(app, [listener] { listener->stop(); });
        return {};
      }};
}

}  // namespace caldermoss::platform
