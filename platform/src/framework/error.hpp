#pragma once

// The framework's error value: one display text, safe to show to the user.

#include <string>
#include <string_view>
#include <system_error>

#include "process/process.hpp"

namespace caldermoss::platform {

struct Error {
  std::string message;
};

// Why a thread could not be made, as said for the user where it is the process limit.
inline constexpr std::string_view kProcessLimitReached = process::kProcessLimitReached;
// The one line of a start that ends for it, with status 1.
inline constexpr std::string_view kProcessLimitLine =
    "Caldermoss couldn\u2019t start: the user's process limit was reached. Close some programs, "
    "then try again.";
inline Error no_thread_error(const std::system_error& e) {
  if (e.code() == std::errc::resource_unavailable_try_again)
    return Error{std::string(kProcessLimitReached)};
  return Error{"no thread could be made: " + e.code().message()};
}

}  // namespace caldermoss::platform
