#pragma once

// Arguments of record types, for command sources that include nlohmann's full header anyway.
// T provides `static std::expected<T, std::string> from_json_arg(const json::Value&)`; its
// text becomes the detail of the framework's argument error.

#include <nlohmann/json.hpp>

#include "shell/app_commands/app_commands.hpp"

namespace caldermoss::app_commands {

template <class T>
std::expected<T, std::string> record_arg(const Call& call, std::string_view key) {
  auto value = platform::arg_json(call.invoke(), key);
  if (!value)
    return std::unexpected(value.error());
  auto record = T::from_json_arg(*value);
  if (!record)
    return std::unexpected(platform::invalid_args_text(call.command(), key, record.error()));
  return record;
}

}  // namespace caldermoss::app_commands
