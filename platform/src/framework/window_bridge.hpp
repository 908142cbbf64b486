#pragma once

// The headless window bridge: serves the page side of window `main` on a Unix socket. Each line
// a client writes is one call from that window's page with the application's own origin, a
// load, a navigation of the page or a look at the windows.
//   {"id":N,"cmd":"name","args":{...}}  ->  {"id":N,"ok":true,"result":...}
//                                           {"id":N,"ok":false,"error":...}
//   {"id":N,"load":"URL"}               ->  {"id":N,"status":S,"headers":{...},"body":"<b64>"}
//   {"id":N,"navigate":"URL"}           ->  {"id":N,"ok":true,"result":null}  (the same URL
//                                           reloads the page)
//   {"id":N,"windows":...}              ->  {"id":N,"ok":true,"result":[{"label",...},...]}
// A call may name "frame" (the URL of a document framed by the page): it is made by that frame,
// which may call nothing. A load may name "window" (another window's label): it is made by that
// window's web view. Every event emitted to the page is a line
// {"event":"caldermoss://...","payload":...} to every client. The socket is owner-only (0600)
// and peers of another uid are refused.
//
// A client whose connect has returned gets every event sent after that: before each event goes
// out, the connections still waiting on the socket are taken, under the lock the sending takes.
// Nothing sent before is replayed; a late page asks for what it needs.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "framework/app.hpp"

namespace caldermoss::platform {

inline constexpr std::string_view kHeadlessBridgeEnv = "CALDERMOSS_HEADLESS_BRIDGE";
inline constexpr std::size_t kBridgeMaxLine = 16u * 1024u * 1024u;

struct BridgeOptions {
  // Lines wait until serve_calls(): the run loop listens before the set-up hook, whose services
  // the calls need, and serves them once it has returned. Events flow from the start.
  bool hold_calls = false;
  // Tests: runs on the accepting thread each time it is about to take waiting connections.
  std::function<void()> before_take;
};

class WindowBridge {
 public:
  // Listens at `socket_path` (a stale socket there is replaced; a live one or another kind of
  // file is an error). Serves window `window_label` of `app`.
  static std::expected<std::unique_ptr<WindowBridge>, Error> start(
      App app, std::filesystem::path socket_path, std::string window_label = "main",
      BridgeOptions options = {});
  // Stops listening, closes every client and removes the socket.
  ~WindowBridge();
  WindowBridge(const WindowBridge&) = delete;
  WindowBridge& operator=(const WindowBridge&) = delete;

  const std::filesystem::path& path() const;
  std::size_t client_count() const;
  // Lets held lines through; idempotent.
  void serve_calls();
  // Whether a connection waits on the socket or a client is served, within `limit`.
  bool wait_for_client(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit WindowBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace caldermoss::platform
