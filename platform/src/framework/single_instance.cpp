#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "digest/digest.hpp"
#include "framework/app_inner.hpp"
#include "json/record.hpp"
#include "locking/locking.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "unix_socket/instance_claim.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kIoTimeout = std::chrono::milliseconds(3000);
constexpr auto kWaitStep = std::chrono::milliseconds(50);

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

// The session's runtime folder when it is a private folder of this user and a socket `name` in it
// has a path short enough to bind; otherwise one of our own in /tmp (a fixed one, or a new one
// when another user took that name first). The claim records the place, so any folder serves.
std::expected<std::filesystem::path, Error> socket_folder(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && private_folder(runtime) &&
      (std::filesystem::path(runtime) / name).native().size() < sizeof(sockaddr_un::sun_path))
    return std::filesystem::path(runtime);
  if (auto fixed = private_tmp_dir())
    return fixed;
  std::string made = fmt::format("/tmp/caldermoss-{}.XXXXXX", ::getuid());
  if (::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(
        Error{fmt::format("cannot make a private folder in /tmp: {}", std::strerror(errno))});
  }
  return std::filesystem::path(made);
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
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

// What the holder writes into its claim: the machine it runs on and where it listens.
struct ClaimRecord {
  std::string host;
  std::string socket;
};
constexpr auto kClaimRecord =
    record::fields<ClaimRecord>(record::Options{.array_form = false, .located = true},
                                record::required<record::Text>("host", &ClaimRecord::host),
                                record::required<record::Text>("socket", &ClaimRecord::socket));
constexpr std::size_t kMaxClaimRecord = 8192;

std::optional<ClaimRecord> read_claim_record(int fd) {
  auto text = detail::read_instance_claim(fd, kMaxClaimRecord);
  if (!text || text->empty())
    return std::nullopt;
  caldermoss::json::ReadOptions options;
  options.max_bytes = kMaxClaimRecord;
  auto value = caldermoss::json::parse(*text, options);
  if (!value)
    return std::nullopt;
  auto read = record::read(kClaimRecord, *value);
  if (!read || read->socket.empty() || read->socket.front() != '/')
    return std::nullopt;
  return std::move(*read);
}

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
std::atomic<bool> stop_waiting{false};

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

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Offers the launch to the holder whose claim is `fd`, once. nullopt: the holder takes no launch
// now (still starting, or its loop has ended) and may be waited for.
std::optional<ClaimOutcome> offer_to_holder(int fd, const std::vector<std::string>& args,
                                            const std::string& cwd) {
  const auto found = read_claim_record(fd);
  // Held but not written yet: a copy that has not started listening.
  if (!found)
    return std::nullopt;
  // Another machine that shares the folder: its socket is not here to reach.
  if (found->host != host_name())
    return ClaimOutcome::not_answering;
  // Offered once: a copy that took the connection and gave no answer (stopped, say) may still
  // run the launch later, and must not find it queued twice.
  auto handed = hand_over_to_running_instance(found->socket, args, cwd);
  if (!handed)
    return ClaimOutcome::not_answering;
  if (*handed)
    return ClaimOutcome::handed_over;
  return std::nullopt;
}

}  // namespace

std::expected<bool, Error> hand_over_to_running_instance(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  auto conn = detail::connect_unix_within(socket, kIoTimeout);
  if (!conn) {
    // Refused: the socket is there but nobody listens on it (a copy whose loop has ended).
    if (conn.error() == ECONNREFUSED)
      return false;
    return std::unexpected(Error{
        fmt::format("cannot connect to {}: {}", socket.string(), std::strerror(conn.error()))});
  }
  const int fd = conn->get();
  // Nothing is said to a listener of another user, whoever made the socket reachable.
  const auto peer = detail::peer_uid(fd);
  if (!peer || *peer != ::getuid()) {
    return std::unexpected(Error{fmt::format("{} is another user's listener", socket.string())});
  }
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

std::expected<ClaimOutcome, Error> claim_data_folder(const std::filesystem::path& data_dir,
                                                     const std::vector<std::string>& args,
                                                     const std::string& cwd,
                                                     std::chrono::milliseconds wait) {
  std::error_code ec;
  // Owner-only from the first moment, as the application keeps it.
  std::filesystem::create_directories(data_dir.parent_path(), ec);
  if (ec || (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)) {
    return std::unexpected(
        Error{fmt::format("cannot make the data folder {}: {}", data_dir.string(),
                          ec ? ec.message() : std::strerror(errno))});
  }
  // A link or a file in the folder's place is no folder to claim; the start's own checks of the
  // folder refuse it and say why.
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ClaimOutcome::not_a_folder;
  // The folder's real path: a copy started through a linked home claims the same file.
  const auto real = std::filesystem::canonical(data_dir, ec);
  if (ec) {
    return std::unexpected(Error{
        fmt::format("cannot resolve the data folder {}: {}", data_dir.string(), ec.message())});
  }
  {
    locking::Lock lock(held().mutex);
    if (held().claim && held().claim->data_dir == real)
      return ClaimOutcome::claimed;
  }
  CALDERMOSS_TRY(claim, detail::open_instance_claim(real));
  const auto until = std::chrono::steady_clock::now() + wait;
  bool said = false;
  while (true) {
    CALDERMOSS_TRY(taken, detail::take_instance_claim(claim.get()));
    if (taken)
      break;
    if (auto outcome = offer_to_holder(claim.get(), args, cwd))
      return *outcome;
    if (stop_waiting.load())
      return ClaimOutcome::interrupted;
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(Error{
          fmt::format("another copy is still starting or ending after {} s; this start ends rather "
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
  // comes: no second copy starts while this one still ends. What an earlier holder wrote names a
  // socket that is no longer served.
  CALDERMOSS_CHECK(detail::write_instance_claim(claim.get(), ""));
  locking::Lock lock(held().mutex);
  held().claim = HeldClaim{claim.release(), real};
  return ClaimOutcome::claimed;
}

void stop_waiting_for_claim() {
  stop_waiting.store(true);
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
        CALDERMOSS_TRY(outcome, claim_data_folder(data_dir, launch_args, current_dir(), wait));
        switch (outcome) {
          case ClaimOutcome::claimed:
            break;
          case ClaimOutcome::handed_over:
            // The running instance has the launch; this process has nothing more to do, and its
            // exit handlers and static destructors would only run beside its other threads.
            std::fflush(nullptr);
            std::_Exit(0);
          case ClaimOutcome::not_answering:
            return std::unexpected(Error{std::string(kCopyDoesNotAnswer)});
          case ClaimOutcome::not_a_folder:
            return std::unexpected(
                Error{fmt::format("the data folder {} is not a folder", data_dir.string())});
          case ClaimOutcome::interrupted:
            return std::unexpected(Error{"the start was stopped while it waited for another copy"});
        }
        // One name per data folder, so copies on two folders can share a runtime folder; a
        // socket there that nobody listens on is a dead copy's of this same folder.
        std::filesystem::path real;
        int claim_fd = -1;
        {
          locking::Lock lock(held().mutex);
          real = held().claim->data_dir;
          claim_fd = held().claim->fd;
        }
        auto tag = caldermoss::digest::sha256_hex(real.native());
        if (!tag)
          return std::unexpected(Error{tag.error().message});
        const auto name =
            fmt::format("{}.{}.instance", app.config().identifier, tag->substr(0, 16));
        CALDERMOSS_TRY(folder, socket_folder(name));
        const auto path = folder / name;
        CALDERMOSS_TRY(made, detail::listen_private_leaving_directory(path));
        std::shared_ptr<Listener> listener;
        try {
          listener = std::make_shared<Listener>(std::move(made),
                                                std::weak_ptr<detail::AppInner>(app.inner()),
                                                app.inner()->loop, callback);
        } catch (const std::system_error& e) {
          return std::unexpected(no_thread_error(e));
        }
        const auto written = record::write(kClaimRecord, ClaimRecord{host_name(), path.string()});
        CALDERMOSS_CHECK(detail::write_instance_claim(
            claim_fd, written.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"));
        detail::add_loop_end_hook(app, [listener] { listener->stop(); });
        return {};
      }};
}

}  // namespace caldermoss::platform
