/*
 * Runs the window's View behind a Unix socket. The thread that calls Window::run is the interface
 * thread: it takes tasks from a queue and is the one thread that touches the view. A signal
 * watcher, an acceptor, a reader per client and a worker for the action hand it their work through
 * post(). A line goes from read_loop() to answer() and handle(); the reply goes back to that
 * client, and a change is then broadcast. At the end the threads are stopped and joined before the
 * socket file is removed and the signal mask restored.
 */
#include "window/window.hpp"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "checks/checks.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/plan/plan.hpp"
#include "maintenance/running/running.hpp"
#include "process_start/process_start.hpp"
#include "text/text.hpp"
#include "threads/threads.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::utility::window {

namespace {

namespace detail = platform::detail;
using unique_fd::UniqueFd;

constexpr std::size_t kMaxLine = 64u * 1024u;
// A client that stops reading is dropped rather than allowed to hold up the window.
constexpr std::chrono::milliseconds kSendTimeout{5000};

// Compact JSON keeps a value on one line, as line breaks inside strings are escaped. Invalid UTF-8
// is replaced, since the default handler would throw.
std::string dump(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
}

// Shared by the client list, the reader thread and queued tasks, so a task can still use it after
// the reader has ended. A connection is ended by shutdown() and not by closing the descriptor,
// which the reader may still be polling.
struct Client {
  UniqueFd fd;
  std::mutex mutex;
  bool closed = false;
  std::atomic<bool> done{false};
  std::jthread reader;

  void send(const std::string& line) {
    std::lock_guard lock(mutex);
    if (closed)
      return;
    // After a failed write part of the line may be out, so nothing may follow it. The shutdown
    // also wakes the reader, which then ends.
    if (!detail::write_all(fd.get(), line)) {
      closed = true;
      ::shutdown(fd.get(), SHUT_RDWR);
    }
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    ::shutdown(fd.get(), SHUT_RDWR);
  }
};

class Window {
 public:
  Window(Options options, UniqueFd listen_fd)
      : options_(std::move(options)),
        view_(options_.test_profile),
        listen_fd_(std::move(listen_fd)) {}

  // `signals` reads the termination signals, which the caller has blocked. Its error is the
  // start's line, when the threads it needs cannot be made.
  std::expected<int, std::string> run(int signals) {
    // A local jthread joins when it goes out of scope, so on the early return below stop_ must be
    // notified first, or the join would keep waiting.
    std::jthread watcher;
    std::error_code no_thread;
    if (auto made = threads::make([this, signals] { watch_signals(signals); }))
      watcher = std::move(*made);
    else
      no_thread = made.error();
    if (!no_thread) {
      if (auto made = threads::make([this] { accept_loop(); }))
        acceptor_ = std::move(*made);
      else
        no_thread = made.error();
    }
    if (no_thread) {
      // The watcher, if it was made, ends with the stop.
      stop_.notify();
      if (no_thread == std::errc::resource_unavailable_try_again)
        return std::unexpected(std::string(kProcessLimitLine));
      return std::unexpected("Caldermoss Utility couldn\u2019t start: " + no_thread.message());
    }
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty() || quit_; });
        // quit_ wins over waiting tasks: what is still queued is dropped. The answer to the quit
        // call itself still goes out, because its task finishes before this check.
        if (quit_)
          break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs unlocked, because a task may call post() or quit(), which take the same mutex.
      task();
    }
    stop_.notify();
    if (acceptor_.joinable())
      acceptor_.join();
    // With the acceptor gone no client can be added, so this list is complete. Closing a client
    // wakes its reader before the join.
    std::list<std::shared_ptr<Client>> clients;
    {
      std::lock_guard lock(clients_mutex_);
      clients.swap(clients_);
    }
    for (auto& client : clients) {
      client->close();
      if (client->reader.joinable())
        client->reader.join();
    }
    // The view refuses to quit while an action runs, so a worker here has already posted its
    // outcome and is about to end.
    if (worker_.joinable())
      worker_.join();
    watcher.join();
    return 0;
  }

 private:
  // Everything the view does happens here, on the interface thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void watch_signals(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    while (fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents != 0)
        return;
      signalfd_siginfo info{};
      // The descriptor does not block, so this reads until it is empty. The view is asked in a
      // posted task, on the interface thread; a signal during an action is dropped, not kept for
      // later.
      while (::read(fd, &info, sizeof info) > 0) {
        post([this] {
          if (view_.should_terminate() == TerminateReply::terminate_now)
            quit();
        });
      }
    }
  }

  void accept_loop() {
    const auto refusal = [](std::string_view reason) {
      return dump({{"id", nullptr}, {"ok", false}, {"error", reason}});
    };
    while (auto fd = detail::accept_same_user(listen_fd_.get(), stop_.fd(), reserve_, refusal)) {
      detail::set_timeouts(fd->get(), kSendTimeout);
      auto client = std::make_shared<Client>();
      client->fd = std::move(*fd);
      std::lock_guard lock(clients_mutex_);
      // Clients that have ended are cleared out when the next one connects. done is the last thing
      // a reader sets, so these joins hardly wait.
      std::erase_if(clients_, [](const auto& c) {
        if (!c->done)
          return false;
        c->reader.join();
        return true;
      });
      auto reader = threads::make([this, client] { read_loop(client); });
      if (!reader) {
        // No thread for it (the user's process limit): this connection alone is refused.
        continue;
      }
      client->reader = std::move(*reader);
      clients_.push_back(client);
    }
  }

  void read_loop(const std::shared_ptr<Client>& client) {
    std::string buffer;
    char chunk[4096];
    pollfd fds[2] = {{client->fd.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      if (fds[1].revents != 0)
        break;
      const ssize_t n = ::recv(client->fd.get(), chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0)
        break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One read may hold several lines or part of one. Two complete lines and a half post two
      // tasks, in order, and the half waits in the buffer for the next read.
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        post([this, client, line = std::move(line)] { answer(*client, line); });
      }
      // Complete lines are already taken out, so this measures an unfinished one: 65,536 bytes may
      // wait for their line break, one more ends the connection.
      if (buffer.size() > kMaxLine)
        break;
    }
    client->close();
    client->done = true;
  }

  // Renders once and sends the same line to each client. clients_mutex_ is taken before a client's
  // own mutex and held while sending, so a client that stops reading also delays the acceptor
  // until its send times out.
  void broadcast() {
    const std::string line = dump({{"event", kViewEvent}, {"payload", view_.render()}});
    std::lock_guard lock(clients_mutex_);
    for (const auto& client : clients_)
      client->send(line);
  }

  void answer(Client& client, std::string_view line) {
    json::Value id = nullptr;
    // handle() fills id as soon as it has read it, so a call refused after that is still answered
    // under its own id.
    auto reply = handle(line, id);
    json::Value out{{"id", id}, {"ok", reply.has_value()}};
    if (reply)
      out["result"] = std::move(*reply);
    else
      out["error"] = reply.error();
    client.send(dump(out));
    // The event follows the answer, so the caller gets its reply first.
    if (changed_) {
      changed_ = false;
      broadcast();
    }
  }

  // What one press did to the window: its new state, or why nothing happened.
  std::expected<json::Value, std::string> pressed(Effect effect) {
    switch (effect) {
      case Effect::disabled:
        return std::unexpected(std::string("disabled"));
      case Effect::absent:
        return std::unexpected(std::string("not shown"));
      case Effect::start:
        // confirm() has already set running_, so the render below shows the window at work. The
        // outcome arrives as a later task and cannot slip in before this answer.
        start_action(view_.running());
        break;
      case Effect::quit:
        quit();
        break;
      case Effect::none:
        break;
    }
    // Also set for a press that changed nothing, such as Return without a sheet; clients then get
    // the same window again.
    changed_ = true;
    return view_.render();
  }

  std::expected<json::Value, std::string> handle(std::string_view line, json::Value& id) {
    auto parsed = json::parse(line, {.max_bytes = kMaxLine});
    if (!parsed || !parsed->is_object())
      return std::unexpected(std::string("invalid call"));
    auto reader = json::ObjectReader::over(*parsed);
    if (!reader)
      return std::unexpected(std::string("invalid call"));
    if (auto given = reader->value("id"))
      id = **given;
    auto cmd = reader->string("cmd");
    auto args = reader->optional_object("args");
    if (!cmd || !args || !reader->finish())
      return std::unexpected(std::string("invalid call"));
    const auto arg = [&](std::string_view name) -> std::optional<std::string> {
      if (!*args)
        return std::nullopt;
      auto value = (*args)->string(name);
      return value ? std::optional(*value) : std::nullopt;
    };

    if (*cmd == "view")
      return view_.render();
    if (*cmd == "choose") {
      auto choice = arg("choice").and_then(choice_named);
      if (!choice)
        return std::unexpected(std::string("unknown choice"));
      return pressed(view_.choose(*choice));
    }
    if (*cmd == "confirm")
      return pressed(view_.confirm());
    if (*cmd == "cancel")
      return pressed(view_.cancel_sheet());
    if (*cmd == "footer")
      return pressed(view_.footer());
    if (*cmd == "close")
      return pressed(view_.close());
    if (*cmd == "key") {
      auto key = arg("key");
      // An empty optional equals no string, so a missing key falls through to the error. The
      // appearance values below are compared in the same way.
      if (key == "escape")
        return pressed(view_.escape());
      if (key == "return")
        return pressed(view_.enter());
      return std::unexpected(std::string("unknown key"));
    }
    if (*cmd == "quit") {
      // Refused while an action runs, like the close button.
      if (view_.should_terminate() == TerminateReply::cancel)
        return std::unexpected(std::string("disabled"));
      quit();
      return json::Value("terminate_now");
    }
    if (*cmd == "appearance") {
      auto scheme = arg("scheme");
      auto contrast = arg("contrast");
      if ((scheme != "light" && scheme != "dark") ||
          (contrast != "standard" && contrast != "increased")) {
        return std::unexpected(std::string("unknown appearance"));
      }
      view_.set_appearance(scheme == "dark" ? Scheme::dark : Scheme::light,
                           contrast == "increased" ? Contrast::increased : Contrast::standard);
      changed_ = true;
      return view_.render();
    }
    return std::unexpected(std::string("unknown command"));
  }

  void start_action(Choice choice) {
    // The worker before this one has already handed back its outcome.
    if (worker_.joinable())
      worker_.join();
    // Both calls may block, so they run here and not on the interface thread. Without app_running
    // the application counts as not running; if the question fails, its error becomes the outcome
    // and the action is not called.
    auto worker = threads::make([this, choice] {
      const auto running =
          options_.app_running ? options_.app_running() : std::expected<bool, std::string>(false);
      Outcome outcome = running ? options_.action(static_cast<std::int32_t>(choice), *running)
                                : Outcome{false, running.error()};
      post([this, outcome = std::move(outcome)]() mutable {
        view_.finish(std::move(outcome));
        broadcast();
      });
    });
    if (worker) {
      worker_ = std::move(*worker);
    } else {
      // Nothing of the action ran: the window says why and stays, for another try.
      post([this] {
        // Posted, not done at once: the answer to confirm still shows the window at work, and this
        // failure follows as an event.
        view_.finish(Outcome{false, std::string(kActionProcessLimit)});
        broadcast();
      });
    }
  }

  // Needs no notify, because it is called from tasks on the interface thread and the loop looks at
  // quit_ before it waits again. A call from another thread would have to wake the loop.
  void quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }

  // Comes before view_, whose constructor argument is read from it.
  Options options_;
  View view_;
  bool changed_ = false;
  UniqueFd listen_fd_;
  detail::StopSignal stop_;
  detail::DescriptorReserve reserve_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;

  std::mutex clients_mutex_;
  std::list<std::shared_ptr<Client>> clients_;
  std::jthread acceptor_;
  std::jthread worker_;
};

}  // namespace

std::expected<int, std::string> run(const std::filesystem::path& socket_path, Options options) {
  // A termination signal is the Quit command: taken when idle, refused while an action runs. It
  // is blocked before the window can be reached and before any thread starts, so that every
  // thread leaves it to the watcher.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  // A SIGINT ignored on entry (a shell's background job) stays ignored, as the shell meant.
  if (!process_start::interrupt_ignored_on_entry())
    sigaddset(&quit_signals, SIGINT);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &quit_signals, &old_mask);
  UniqueFd signals(::signalfd(-1, &quit_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  const auto restore = [&] {
    // What arrived during the shutdown is dropped rather than delivered once unblocked.
    for (signalfd_siginfo info{}; ::read(signals.get(), &info, sizeof info) > 0;) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  };

  auto listen_fd = detail::listen_private(socket_path);
  if (!listen_fd) {
    restore();
    return std::unexpected(listen_fd.error().message);
  }
  const auto identity = detail::file_identity(socket_path);
  // The Window is a temporary: it is destroyed, with its listening socket, before the socket file
  // is removed.
  auto status = Window(std::move(options), std::move(*listen_fd)).run(signals.get());
  detail::unlink_if_same(socket_path, identity);
  restore();
  return status;
}

int start(std::function<Outcome(std::int32_t action, bool app_running)> action) {
  const char* socket = std::getenv(kBridgeEnv.data());
  if (!socket || !*socket) {
    std::fprintf(stderr, "%s\n", kNoDisplay.data());
    return 1;
  }
  Options options;
  options.action = std::move(action);
  // Presence decides, not the value: even an empty variable turns the test profile on.
  options.test_profile = std::getenv(kTestProfileEnv.data()) != nullptr;
  options.app_running = []() -> std::expected<bool, std::string> {
    // A data folder that cannot be found has no claim to ask; the action itself says why.
    auto profile = maintenance::plan::Profile::current(checks::kBundleIdentifier);
    if (!profile)
      return false;
    // Root with another user's home asks nothing of that user's folder: the action refuses it.
    if (maintenance::lease::home_of_another_user(profile->data))
      return false;
    return maintenance::running::copy_runs_on(profile->data);
  };
  auto status = run(socket, std::move(options));
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

Outcome outcome_of(const char* message, std::uint64_t length, std::uint8_t success) {
  Outcome outcome;
  // Just 1 means success; 0 and 2 are both failures.
  outcome.success = success == 1;
  if (message)
    outcome.message = text::lossy_utf8(std::string_view(message, static_cast<std::size_t>(length)));
  return outcome;
}

}  // namespace caldermoss::utility::window
