#pragma once

// The one way our programs make a thread. The kernel starts a new thread with a copy of its
// creator's registers, and the creator may be in the middle of work on a secret (a value typed
// into a job, a command's arguments), so the vector registers are cleared right before the copy
// and once more as the thread starts. Only pointers move in between: the thread's function and
// its arguments are put in place before the clearing.
//
// Making a thread fails at the user's process limit (EAGAIN): that is an error value here, never
// an exception.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace caldermoss::threads {

namespace detail {

struct Body {
  virtual ~Body() = default;
  virtual void run(std::stop_token stop) = 0;
};

template <class F, class... Args>
struct BodyOf final : Body {
  template <class G, class... A>
  explicit BodyOf(G&& g, A&&... a) : f(std::forward<G>(g)), args(std::forward<A>(a)...) {}

  void run(std::stop_token stop) override {
    std::apply(
        [&](Args&... a) {
          if constexpr (std::is_invocable_v<F, std::stop_token, Args...>)
            std::invoke(std::move(f), std::move(stop), std::move(a)...);
          else
            std::invoke(std::move(f), std::move(a)...);
        },
        args);
  }

  F f;
  std::tuple<Args...> args;
};

std::expected<std::jthread, std::error_code> start(std::unique_ptr<Body> body) noexcept;

}  // namespace detail

// A thread that runs f(args...), or f(stop_token, args...) when f takes the thread's stop token,
// as std::jthread would. The function and arguments are copied or moved as std::jthread does.
template <class F, class... Args>
std::expected<std::jthread, std::error_code> make(F&& f, Args&&... args) {
  std::unique_ptr<detail::Body> body;
  try {
    body = std::make_unique<detail::BodyOf<std::decay_t<F>, std::decay_t<Args>...>>(
        std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  return detail::start(std::move(body));
}

// For a thread that needs what std::jthread cannot choose: its stack, or never being joined.
struct NativeOptions {
  std::size_t stack_size = 0;  // 0: the default
  std::size_t guard_size = 0;  // 0: the default
  bool detached = false;
};

// A thread that runs entry(arg), as pthread_create does; the caller joins it unless detached.
std::expected<pthread_t, std::error_code> make_native(const NativeOptions& options,
                                                      void* (*entry)(void*), void* arg) noexcept;

}  // namespace caldermoss::threads
