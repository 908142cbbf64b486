/*
 * Looks up an error by its exact code text and formats one for debugging; the pointer found refers
 * into kAllCodes, and an unknown code gives null.
 */
#include "runtime/error/error.hpp"

#include <algorithm>

namespace caldermoss::runtime::error {

const RuntimeSetupError* from_code(std::string_view text) {
  const auto* found =
      std::ranges::find_if(kAllCodes, [&](const auto& e) { return e.code() == text; });
  return found == std::ranges::end(kAllCodes) ? nullptr : found;
}

std::string debug_text(const RuntimeSetupError& error) {
  return "RuntimeSetupError { code: \"" + std::string(error.code()) + "\" }";
}

}  // namespace caldermoss::runtime::error
