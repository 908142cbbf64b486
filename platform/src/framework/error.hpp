#pragma once

// The framework's error value: one display text, safe to show to the user.

#include <string>

namespace caldermoss::platform {

struct Error {
  std::string message;
};

}  // namespace caldermoss::platform
