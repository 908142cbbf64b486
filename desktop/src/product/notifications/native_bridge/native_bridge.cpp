/*
 * Reports a fixed "unavailable" outcome for the native notification centre, created once and
 * shared by reference, and writes permissions as their names.
 */
#include "product/notifications/native_bridge/native_bridge.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::notifications::native_bridge {

json::Value to_json(Permission permission) {
  return json::Value(std::string(named_enum::to_string(permission)));
}

const Initialized& initialized() {
  static const Initialized outcome = Unavailable{};
  return outcome;
}

}  // namespace caldermoss::notifications::native_bridge
