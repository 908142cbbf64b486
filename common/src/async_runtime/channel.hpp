#pragma once

// A bounded multi-producer, multi-consumer queue.
//
// send() blocks while the channel is full (bounded by its deadline and stop token); try_send()
// fails at once. A failed send hands the value back so nothing is lost. After close(), sends fail
// with `closed`, and receivers first drain what is queued, then get `closed`.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "async_runtime/clock.hpp"
#include "locking/locking.hpp"

namespace caldermoss::async_runtime {

enum class ChannelError {
  full,       // try_send on a full channel
  empty,      // try_receive on an empty open channel
  closed,     // send after close; receive after close once drained
  timed_out,  // the deadline passed while waiting
  stopped,    // the stop token was requested while waiting
};
std::string_view to_string(ChannelError error);

template <class T>
struct SendError {
  ChannelError kind;
  T value;  // the value that was not sent
};

template <class T>
class Channel {
 public:
  // A capacity of 0 is raised to 1: a channel always holds at least one value.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::expected<void, SendError<T>> send(T value, const Deadline& deadline,
                                         std::stop_token stop = {}) {
    locking::UniqueLock lock(mutex_);
    auto waited = wait_until(lock.native(), not_full_, deadline, stop, [&] {
      mutex_.assert_held();
      return closed_ || queue_.size() < capacity_;
    });
    if (closed_)
      return std::unexpected(SendError<T>{ChannelError::closed, std::move(value)});
    if (!waited)
      return std::unexpected(SendError<T>{from_wait(waited.error()), std::move(value)});
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  // Blocks until there is room, the channel closes or `stop` is requested.
  std::expected<void, SendError<T>> send(T value, std::stop_token stop) {
    return send(std::move(value), Deadline::never(), std::move(stop));
  }

  std::expected<void, SendError<T>> try_send(T value) {
    locking::UniqueLock lock(mutex_);
    if (closed_)
      return std::unexpected(SendError<T>{ChannelError::closed, std::move(value)});
    if (queue_.size() >= capacity_) {
      return std::unexpected(SendError<T>{ChannelError::full, std::move(value)});
    }
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  std::expected<T, ChannelError> receive(const Deadline& deadline, std::stop_token stop = {}) {
    locking::UniqueLock lock(mutex_);
    auto waited = wait_until(lock.native(), not_empty_, deadline, stop, [&] {
      mutex_.assert_held();
      return closed_ || !queue_.empty();
    });
    if (!queue_.empty())
      return pop(lock);
    if (closed_)
      return std::unexpected(ChannelError::closed);
    return std::unexpected(from_wait(waited.error()));
  }

  std::expected<T, ChannelError> receive(std::stop_token stop) {
    return receive(Deadline::never(), std::move(stop));
  }

  std::expected<T, ChannelError> try_receive() {
    locking::UniqueLock lock(mutex_);
    if (!queue_.empty())
      return pop(lock);
    return std::unexpected(closed_ ? ChannelError::closed : ChannelError::empty);
  }

  // Idempotent. Wakes every blocked sender and receiver.
  void close() {
    {
      locking::Lock lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    locking::Lock lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    locking::Lock lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  static ChannelError from_wait(WaitError e) {
    return e == WaitError::stopped ? ChannelError::stopped : ChannelError::timed_out;
  }

  // Takes the front value and lets `lock` (held on mutex_) go before waking a sender.
  T pop(locking::UniqueLock& lock) CALDERMOSS_NO_THREAD_SAFETY_ANALYSIS {
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable locking::Mutex mutex_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> queue_ CALDERMOSS_GUARDED_BY(mutex_);
  bool closed_ CALDERMOSS_GUARDED_BY(mutex_) = false;
};

}  // namespace caldermoss::async_runtime
