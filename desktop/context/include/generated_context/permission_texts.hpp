#pragma once

// The application's own permissions as built-in text: an allow and a deny permission per command,
// generated from the command list.

#include <cstdint>
#include <span>
#include <string_view>

namespace caldermoss::generated_context {

enum class PermissionKind : std::uint8_t { allow, deny };

struct PermissionText {
  std::string_view identifier;  // "allow-" or "deny-" and the command in kebab case
  std::string_view command;     // the command name as the front end calls it
  PermissionKind kind;
};

// Every permission, ascending by identifier: all allow permissions, then all deny permissions.
std::span<const PermissionText> permission_texts();

}  // namespace caldermoss::generated_context
