#pragma once

// Reading a pipe whose other end may stay open and silent for as long as it likes. The reader
// waits on its descriptor and on a wake-up; ending the reader signals the wake-up before the
// join, so joining it never depends on the other end.

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>

#include "async_runtime/readable.hpp"

namespace caldermoss::guard_stream_wake {

class ReadWake {
 public:
  static std::expected<ReadWake, std::error_code> create();

  // Wakes every wait, the current one and all later ones.
  void signal() const;
  // Until `fd` has input or its end was reached (true) or the wake-up was signalled (false).
  bool wait_readable(int fd) const;

 private:
  explicit ReadWake(async_runtime::WakeEvent event) : event_(std::move(event)) {}
  async_runtime::WakeEvent event_;
};

// A thread that runs `body` with its wake-up and stop token. Destroying it requests the stop,
// signals the wake-up and joins; a body waits only through `wake` (or on the token).
class WakeableReader {
 public:
  using Body = std::function<void(const ReadWake& wake, std::stop_token stop)>;

  static std::expected<std::unique_ptr<WakeableReader>, std::error_code> start(Body body);

  explicit WakeableReader(ReadWake wake);
  WakeableReader(const WakeableReader&) = delete;
  WakeableReader& operator=(const WakeableReader&) = delete;
  ~WakeableReader();

 private:
  ReadWake wake_;
  std::jthread thread_;  // after the wake-up, which it uses
};

}  // namespace caldermoss::guard_stream_wake
