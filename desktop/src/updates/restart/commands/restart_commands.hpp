#pragma once

// The main window's restart-preparation commands: begin, confirm and cancel a preparation, read
// it, and restart without installing once it is committed. Each answers the preparation snapshot
// or a text; the work between them is the preparation workflow's.

#include <expected>
#include <span>
#include <string>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "json/strict_json.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::updates::restart_commands {

inline constexpr std::string_view kUnavailableText = "Restart preparation is unavailable.";
inline constexpr std::string_view kUpdateSafetyUnavailable = "Update safety is unavailable.";

// {"operationId"} or ["<id>"].
struct BeginInput {
  std::string operation_id;
  static std::expected<BeginInput, std::string> from_json_arg(const json::Value& value);
};
// {"token"} or ["<token>"].
struct TokenInput {
  std::string token;
  static std::expected<TokenInput, std::string> from_json_arg(const json::Value& value);
};

std::expected<json::Value, std::string> get_app_update_preparation(platform::App app,
                                                                   platform::Window window);
std::expected<json::Value, std::string> begin_app_update_preparation(BeginInput input,
                                                                     platform::App app,
                                                                     platform::Window window);
std::expected<json::Value, std::string> confirm_app_update_preparation(TokenInput input,
                                                                       platform::App app,
                                                                       platform::Window window);
std::expected<json::Value, std::string> cancel_app_update_preparation(TokenInput input,
                                                                      platform::App app,
                                                                      platform::Window window);

std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::updates::restart_commands
