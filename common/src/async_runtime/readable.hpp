#pragma once

// A wait on a descriptor that a stop request ends: a thread that reads a pipe or a terminal can
// then be joined without waiting for the other side to write or close.

#include <expected>
#include <stop_token>

#include "async_runtime/clock.hpp"

namespace caldermoss::async_runtime {

// Returns once `fd` has bytes to read, has reached its end or failed (the read that follows
// tells which), or with `stopped` as soon as `stop` is requested. Never times out.
std::expected<void, WaitError> wait_readable(int fd, std::stop_token stop);

}  // namespace caldermoss::async_runtime
