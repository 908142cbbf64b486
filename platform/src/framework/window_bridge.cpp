#include "framework/window_bridge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "json/secret_text.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "secret/secret_buffer.hpp"
#include "secret/stack_wipe.hpp"
#include "threads/threads.hpp"
#include "unix_socket/unix_socket.hpp"

namespace caldermoss::platform {

using json = nlohmann::ordered_json;

namespace {

// A client that reads nothing while events pile up is dropped past this much unsent output.
constexpr std::size_t kMaxPendingOutput = 64u * 1024u * 1024u;

std::string dump(const json& value) {
  return caldermoss::json::dump_wiping(value, -1, /*replace_invalid=*/true);
}

// A reply can carry a value the command was asked to show (a stored secret): the line is put
// together at its final size, never in a formatting buffer on the stack, and its parts are wiped.
std::string reply_line(const json& id, bool ok, const json& value) {
  const std::string id_text = dump(id);
  std::string body = dump(value);
  const std::string_view head = ok ? R"(,"ok":true,"result":)" : R"(,"ok":false,"error":)";
  std::string line;
  line.reserve(7 + id_text.size() + head.size() + body.size() + 2);
  line.append(R"({"id":)").append(id_text).append(head).append(body).append("}\n");
  secret::wipe(body);
  return line;
}

std::string base64(const std::vector<std::uint8_t>& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string error_line(const json& id, std::string_view text) {
  return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}\n", dump(id), dump(json(text)));
}

struct Client {
  detail::UniqueFd fd;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<std::string> out;
  std::size_t pending = 0;
  bool closed = false;
  std::atomic<bool> done{false};
  std::jthread reader;
  std::jthread writer;

  void send(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (closed)
        return;
      pending += line.size();
      if (pending > kMaxPendingOutput) {
        closed = true;
        ::shutdown(fd.get(), SHUT_RDWR);  // held under the lock: the reader closes it there
      } else {
        out.push_back(std::move(line));
      }
    }
    cv.notify_one();
  }

  // Ends both directions; the reader and the writer see it and stop.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (fd)
        ::shutdown(fd.get(), SHUT_RDWR);
    }
    cv.notify_all();
  }

  // Hands a connection to threads made before it came.
  void attach(detail::UniqueFd connection) {
    {
      std::lock_guard lock(mutex);
      fd = std::move(connection);
    }
    cv.notify_all();
  }

  // Whether a connection came before the client was closed.
  bool wait_attached() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return static_cast<bool>(fd) || closed; });
    return !closed;
  }

  // On the reader thread once the client has gone: the writer is done with the descriptor, so it
  // is closed now rather than when the bridge next looks at its clients.
  void release() {
    close();
    writer.request_stop();
    if (writer.joinable())
      writer.join();
    std::lock_guard lock(mutex);
    fd.reset();
  }

  void write_loop(std::stop_token stop) {
    while (true) {
      std::string line;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [&] { return !out.empty() || closed; });
        if (out.empty())
          return;  // closed or stopped, nothing left to send
        if (stop.stop_requested() && closed)
          return;
        line = std::move(out.front());
        out.pop_front();
        pending -= line.size();
      }
      // Written, the line is wiped: a reply may hold a value shown to the page.
      const bool written = detail::write_all(fd.get(), line);
      secret::wipe(line);
      if (!written) {
        close();
        return;
      }
    }
  }
};

// The clients and the listening socket, shared with the page listener so that a late event never
// reaches a dead bridge. Connections are taken off the socket only under `mutex`, by the
// accepting thread and by every fan-out, so a client that has connected before an event is sent
// is in `clients` when it goes out.
struct Hub {
  std::mutex mutex;
  std::list<std::shared_ptr<Client>> clients;
  detail::UniqueFd listen_fd;  // non-blocking; reset when the bridge stops
  bool stopped = false;
  // Starts a client's threads; why they could not be made, if so.
  std::function<std::error_code(const std::shared_ptr<Client>&)> serve;
  // A client's threads made ahead, for a connection that comes when no thread can be made: a
  // start that has them serves at least one page, whatever the user's process limit leaves.
  std::shared_ptr<Client> spare;

  // Given up at the descriptor limit to take a connection and refuse it.
  detail::DescriptorReserve reserve;

  // Makes the spare when there is none; `mutex` held. Why it could not be, if so.
  std::error_code make_spare() {
    if (spare || stopped)
      return {};
    auto client = std::make_shared<Client>();
    if (const auto error = serve(client))
      return error;
    spare = std::move(client);
    return {};
  }

  // Every connection waiting on the socket, as a client; `mutex` held. True when one is left
  // waiting for want of a descriptor, even the reserve's.
  bool take_waiting() {
    if (stopped || !listen_fd)
      return false;
    while (true) {
      auto taken = detail::accept_or_refuse(listen_fd.get(), reserve, refusal_line);
      if (taken.refused)
        continue;
      if (!taken.fd) {
        if (taken.error == EINTR || taken.error == ECONNABORTED)
          continue;
        return taken.starved;  // none left (EAGAIN), or no descriptor to take it with
      }
      detail::UniqueFd fd = std::move(taken.fd);
      if (detail::peer_uid(fd.get()) != ::getuid())
        continue;
      auto client = std::make_shared<Client>();
      client->fd = std::move(fd);
      const auto error = serve(client);
      if (!error) {
        clients.push_back(std::move(client));
      } else if (spare) {
        spare->attach(std::move(client->fd));
        clients.push_back(std::move(spare));
        spare.reset();
      } else {
        refuse(client->fd.get(), error);
      }
    }
  }

  static std::string refusal_line(std::string_view reason) { return error_line(nullptr, reason); }

  // A connection with no thread to serve it is told why before it is closed. A fresh socket's
  // buffer takes the one line; a write that would wait is dropped with the connection.
  static void refuse(int connection, std::error_code error) {
    const auto line = error_line(nullptr, no_thread_error(std::system_error(error)).message);
    (void)::send(connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void send_to_all(const std::string& line) {
    std::lock_guard lock(mutex);
    (void)take_waiting();
    for (auto& c : clients)
      c->send(line);
  }
};

// Held lines wait here until the run loop serves them or the bridge stops.
struct CallGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool stopped = false;

  // Whether lines may be served: false once the bridge stops first.
  bool wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open || stopped; });
    return !stopped;
  }
  void open_calls() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
};

}  // namespace

struct WindowBridge::Impl {
  App app;
  std::string window_label;
  std::filesystem::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;
  int listen_fd = -1;  // owned by the hub; polled only by the accepting thread
  detail::StopSignal stop_signal;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  CallGate gate;
  std::function<void()> before_take;
  std::size_t page_listener = 0;
  std::jthread acceptor;

  explicit Impl(App a) : app(std::move(a)) {}

  void accept_loop() {
    unsigned starved = 0;
    while (detail::wait_readable(listen_fd, stop_signal.fd())) {
      if (before_take)
        before_take();
      prune();
      bool left_waiting = false;
      {
        std::lock_guard lock(hub->mutex);
        // A spare taken at the limit is made again once there is room.
        (void)hub->make_spare();
        left_waiting = hub->take_waiting();
      }
      // The listener stays readable while that connection waits: looked at again only once a
      // descriptor may have freed up.
      if (!left_waiting)
        starved = 0;
      else if (!detail::wait_for_a_descriptor(stop_signal.fd(), starved++))
        return;
    }
  }

  // The client's threads; a client made before its connection waits for it.
  std::error_code serve(const std::shared_ptr<Client>& client) {
    auto writer = threads::make([client](std::stop_token st) { client->write_loop(st); });
    if (!writer)
      return writer.error();
    client->writer = std::move(*writer);
    auto reader = threads::make([this, client] {
      if (client->wait_attached() && gate.wait()) {
        read_loop(client);
        return;
      }
      client->release();
      client->done = true;
    });
    if (!reader) {
      // No thread for it (the user's process limit): the connection stays the caller's.
      client->writer.request_stop();
      client->writer.join();
      return reader.error();
    }
    client->reader = std::move(*reader);
    return {};
  }

  // Joins the threads of clients that have gone away.
  void prune() {
    std::list<std::shared_ptr<Client>> gone;
    {
      std::lock_guard lock(hub->mutex);
      for (auto it = hub->clients.begin(); it != hub->clients.end();) {
        if ((*it)->done) {
          gone.push_back(*it);
          it = hub->clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : gone) {
      if (c->reader.joinable())
        c->reader.join();
      c->writer.request_stop();
      if (c->writer.joinable())
        c->writer.join();
    }
  }

  void read_loop(const std::shared_ptr<Client>& client) {
    // A line can carry a secret the page typed (a command's arguments), so every byte this loop
    // read is zeroed before its storage is given up: the consumed lines, the storage left behind
    // when the buffer grows, the receive chunk and whatever remains at the end.
    std::string buffer;
    bool discarding = false;
    char chunk[65536];
    while (true) {
      ssize_t n = ::recv(client->fd.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      append_zeroing(buffer, std::string_view(chunk, static_cast<std::size_t>(n)));
      explicit_bzero(chunk, static_cast<std::size_t>(n));
      // Parsing a line copies its values through the registers and into frames below this one,
      // which stay there while the reader waits for the next line: wiped once the lines read
      // are handled, before it waits.
      const secret::StackReach reach;
      bool handled = false;
      std::size_t start = 0;
      while (true) {
        auto nl = buffer.find('\n', start);
        if (nl == std::string::npos)
          break;
        if (discarding) {
          discarding = false;
        } else {
          handle_line(client, std::string_view(buffer).substr(start, nl - start));
          handled = true;
        }
        start = nl + 1;
      }
      drop_front_zeroing(buffer, start);
      if (buffer.size() > kBridgeMaxLine) {
        if (!discarding) {
          client->send(
              error_line(nullptr, fmt::format("a line may hold at most {} bytes", kBridgeMaxLine)));
        }
        discarding = true;
        drop_front_zeroing(buffer, buffer.size());
      }
      if (handled)
        reach.wipe();
    }
    drop_front_zeroing(buffer, buffer.size());
    client->release();
    client->done = true;
  }

  // Appends without letting the string reallocate on its own, which would free the old storage
  // with its bytes still in it.
  static void append_zeroing(std::string& buffer, std::string_view bytes) {
    if (buffer.size() + bytes.size() > buffer.capacity()) {
      std::string grown;
      grown.reserve(std::max(buffer.capacity() * 2, buffer.size() + bytes.size()));
      grown.append(buffer);
      explicit_bzero(buffer.data(), buffer.capacity());
      buffer.swap(grown);
    }
    buffer.append(bytes);
  }

  // Removes the first `count` bytes and zeroes the bytes the string no longer holds.
  static void drop_front_zeroing(std::string& buffer, std::size_t count) {
    const std::size_t old_size = buffer.size();
    buffer.erase(0, count);
    explicit_bzero(buffer.data() + buffer.size(), old_size - buffer.size());
  }

  void handle_line(const std::shared_ptr<Client>& client, std::string_view line) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      return;
    // Duplicate members are refused: a line must mean one thing.
    caldermoss::json::ReadOptions options;
    options.max_bytes = kBridgeMaxLine;
    options.unknown_members = caldermoss::json::UnknownMembers::ignore;
    auto parsed = caldermoss::json::parse(line, options);
    if (!parsed || !parsed->is_object()) {
      client->send(error_line(nullptr, "malformed line: expected one JSON object"));
      return;
    }
    json msg(std::move(*parsed));
    auto id_it = msg.find("id");
    if (id_it == msg.end() || !(id_it->is_number_integer() || id_it->is_string())) {
      client->send(error_line(nullptr, "malformed line: \"id\" must be an integer or a string"));
      return;
    }
    json id = *id_it;
    auto cmd = msg.find("cmd");
    auto load = msg.find("load");
    auto navigate = msg.find("navigate");
    auto windows = msg.find("windows");
    const int kinds =
        (cmd != msg.end()) + (load != msg.end()) + (navigate != msg.end()) + (windows != msg.end());
    if (kinds != 1) {
      client->send(error_line(id,
                              "malformed line: expected exactly one of \"cmd\", \"load\", "
                              "\"navigate\" and \"windows\""));
      return;
    }
    if (cmd != msg.end()) {
      call(client, id, msg, *cmd);
    } else if (load != msg.end()) {
      load_url(client, id, msg, *load);
    } else if (navigate != msg.end()) {
      if (!navigate->is_string()) {
        client->send(error_line(id, "malformed line: \"navigate\" must be a string"));
        return;
      }
      auto window = app.get_webview_window(window_label);
      if (!window) {
        client->send(error_line(id, fmt::format("no window labelled \"{}\"", window_label)));
        return;
      }
      auto done = window->navigate(navigate->get<std::string>());
      client->send(done ? fmt::format("{{\"id\":{},\"ok\":true,\"result\":null}}\n", dump(id))
                        : error_line(id, done.error().message));
    } else {
      client->send(fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}\n", dump(id),
                               dump(describe_windows())));
    }
  }

  // A call of the served window's page, or of a frame inside it (`frame`: the framed document's
  // URL), which the call path refuses.
  void call(const std::shared_ptr<Client>& client, const json& id, json& msg, const json& cmd) {
    if (!cmd.is_string()) {
      client->send(error_line(id, "malformed line: \"cmd\" must be a string"));
      return;
    }
    // Moved, not copied: the arguments may carry a secret that the command wipes once read.
    json args = json::object();
    if (auto a = msg.find("args"); a != msg.end())
      args = std::move(*a);
    InvokeMessage m;
    m.window_label = window_label;
    m.webview_label = window_label;
    m.origin = Origin::app();
    if (auto frame = msg.find("frame"); frame != msg.end()) {
      if (!frame->is_string()) {
        client->send(error_line(id, "malformed line: \"frame\" must be a string"));
        return;
      }
      m.frame_url = frame->get<std::string>();
      m.origin = Origin::remote(*m.frame_url);
    }
    m.command = cmd.get<std::string>();
    m.payload = Payload::json(std::move(args));
    std::weak_ptr<Client> weak = client;
    app.invoke(std::move(m), [weak, id](bool ok, const json& value) {
      auto c = weak.lock();
      if (!c)
        return;
      // The raw reply form: a command's bytes travel as base64 text, never as JSON.
      if (ok && value.is_binary()) {
        c->send(fmt::format("{{\"id\":{},\"ok\":true,\"raw\":\"{}\"}}\n", dump(id),
                            base64(value.get_binary())));
        return;
      }
      c->send(reply_line(id, ok, value));
    });
  }

  // A load by the served window's web view, or by the web view of another window (`window`).
  void load_url(const std::shared_ptr<Client>& client, const json& id, const json& msg,
                const json& load) {
    if (!load.is_string()) {
      client->send(error_line(id, "malformed line: \"load\" must be a string"));
      return;
    }
    std::string label = window_label;
    if (auto w = msg.find("window"); w != msg.end()) {
      if (!w->is_string()) {
        client->send(error_line(id, "malformed line: \"window\" must be a string"));
        return;
      }
      label = w->get<std::string>();
    }
    std::weak_ptr<Client> weak = client;
    auto started = app.load(label, load.get<std::string>(), [weak, id](Response r) {
      auto c = weak.lock();
      if (!c)
        return;
      json headers = json::object();
      for (auto& [k, v] : r.headers)
        headers[k] = v;
      c->send(fmt::format("{{\"id\":{},\"status\":{},\"headers\":{},\"body\":\"{}\"}}\n", dump(id),
                          r.status, dump(headers), base64(r.body)));
    });
    if (!started)
      client->send(error_line(id, started.error().message));
  }

  // What an onlooker sees of every window: sizes in physical pixels.
  json describe_windows() const {
    json out = json::array();
    for (auto& w : app.webview_windows()) {
      auto config = w.config();
      auto size = w.inner_size();
      json entry = json::object();
      entry["label"] = w.label();
      entry["title"] = config.title;
      entry["url"] = w.url();
      entry["width"] = size ? size->width : 0;
      entry["height"] = size ? size->height : 0;
      entry["focused"] = w.focused();
      entry["incognito"] = config.incognito;
      entry["dragDropEnabled"] = config.drag_drop_enabled;
      out.push_back(std::move(entry));
    }
    return out;
  }

  void stop() {
    stop_signal.notify();
    if (acceptor.joinable())
      acceptor.join();
    if (auto w = app.get_webview_window(window_label))
      w->remove_page_listener(page_listener);
    std::list<std::shared_ptr<Client>> all;
    detail::UniqueFd listening;
    {
      std::lock_guard lock(hub->mutex);
      hub->stopped = true;
      all.swap(hub->clients);
      if (hub->spare)
        all.push_back(std::move(hub->spare));
      listening = std::move(hub->listen_fd);
    }
    gate.stop();
    for (auto& c : all) {
      c->close();
      if (c->reader.joinable())
        c->reader.join();
      c->writer.request_stop();
      if (c->writer.joinable())
        c->writer.join();
    }
    if (listening) {
      detail::unlink_if_same(path, identity);
      listening = detail::UniqueFd();
    }
  }
};

WindowBridge::WindowBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WindowBridge::~WindowBridge() {
  if (impl_)
    impl_->stop();
}

const std::filesystem::path& WindowBridge::path() const {
  return impl_->path;
}

std::size_t WindowBridge::client_count() const {
  std::lock_guard lock(impl_->hub->mutex);
  std::size_t n = 0;
  for (auto& c : impl_->hub->clients)
    n += c->done ? 0u : 1u;
  return n;
}

void WindowBridge::serve_calls() {
  impl_->gate.open_calls();
}

bool WindowBridge::wait_for_client(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (client_count() > 0)
      return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // Woken by a connection that waits; a short slice catches one the accepting thread took.
    pollfd p{impl_->listen_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20))) > 0 &&
        (p.revents & POLLIN) != 0)
      return true;
  }
}

std::expected<std::unique_ptr<WindowBridge>, Error> WindowBridge::start(
    App app, std::filesystem::path socket_path, std::string window_label, BridgeOptions options) {
  auto window = app.get_webview_window(window_label);
  if (!window) {
    return std::unexpected(Error{fmt::format("no window labelled \"{}\"", window_label)});
  }
  CALDERMOSS_TRY(fd, detail::listen_private(socket_path));
  // Taken from by the accepting thread and by each fan-out: whoever comes second finds nothing
  // and must not block.
  if (const int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    detail::unlink_if_same(socket_path, detail::file_identity(socket_path));
    return std::unexpected(Error{fmt::format("fcntl: {}", std::strerror(errno))});
  }
  auto impl = std::make_unique<Impl>(std::move(app));
  impl->window_label = std::move(window_label);
  impl->path = std::move(socket_path);
  impl->identity = detail::file_identity(impl->path);
  impl->listen_fd = fd.get();
  impl->hub->listen_fd = std::move(fd);
  impl->before_take = std::move(options.before_take);
  if (!options.hold_calls)
    impl->gate.open = true;
  Impl* raw = impl.get();
  impl->hub->serve = [raw](const std::shared_ptr<Client>& client) { return raw->serve(client); };
  std::weak_ptr<Hub> hub = impl->hub;
  impl->page_listener =
      window->add_page_listener([hub](std::string_view event, const json& payload) {
        auto h = hub.lock();
        if (!h)
          return;
        h->send_to_all(
            fmt::format("{{\"event\":{},\"payload\":{}}}\n", dump(json(event)), dump(payload)));
      });
  // A start that could not serve even one page ends here, with the reason.
  std::error_code no_spare;
  {
    std::lock_guard lock(impl->hub->mutex);
    no_spare = impl->hub->make_spare();
  }
  if (no_spare) {
    impl->stop();
    return std::unexpected(no_thread_error(std::system_error(no_spare)));
  }
  auto acceptor = threads::make([raw] { raw->accept_loop(); });
  if (!acceptor) {
    impl->stop();
    return std::unexpected(no_thread_error(std::system_error(acceptor.error())));
  }
  impl->acceptor = std::move(*acceptor);
  return std::unique_ptr<WindowBridge>(new WindowBridge(std::move(impl)));
}

}  // namespace caldermoss::platform
