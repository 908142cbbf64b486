#pragma once

// The operating system's own notification centre. This Linux build has none that answers
// permission questions, so the bridge reports itself unavailable: permission queries answer
// "unsupported" and showing goes through the desktop notification service instead.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::notifications::native_bridge {

enum class Permission : std::uint8_t {
  not_requested,
  allowed,
  allowed_without_sound,
  denied,
  unsupported,
};
inline constexpr auto kPermissionNames = named_enum::name_table<Permission::unsupported>(
    {"not_requested", "allowed", "allowed_without_sound", "denied", "unsupported"});
constexpr const auto& enum_names(Permission) {
  return kPermissionNames;
}
json::Value to_json(Permission permission);

struct Available {};
struct Unavailable {};
// What the first use of the bridge found; it never changes afterwards.
using Initialized = std::variant<Available, Unavailable, std::string>;
const Initialized& initialized();

}  // namespace caldermoss::notifications::native_bridge
