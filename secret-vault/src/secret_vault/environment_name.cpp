/*
 * Compares bytes with fixed ASCII ranges, so the locale plays no part, and refuses empty or
 * over-long names first because name.front() on an empty view is undefined.
 */
#include "secret_vault/environment_name.hpp"

namespace caldermoss::secret_vault {
namespace {

constexpr std::size_t kMaxEnvironmentName = 1024;

bool is_letter_or_underscore(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

}  // namespace

bool is_environment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEnvironmentName)
    return false;
  if (!is_letter_or_underscore(name.front()))
    return false;
  for (char c : name.substr(1)) {
    if (!is_letter_or_underscore(c) && !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

}  // namespace caldermoss::secret_vault
