/*
 * Wraps a command name and JSON arguments in a platform invoke and runs the first binding of that
 * name directly.
 */
#include "bound_commands/bound_commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::test_support {

command_binding::Reply call_bound(const platform::App& app,
                                  std::span<const command_binding::Binding> bindings,
                                  std::string_view command, const nlohmann::ordered_json& args) {
  platform::InvokeMessage message;
  message.window_label = "main";
  message.command = std::string(command);
  message.payload = platform::Payload::json(args);
  // The resolver's callback discards what it is given; the caller sees only what run_now returns.
  command_binding::Call call(
      app, platform::Invoke{std::move(message),
                            platform::Resolver(std::string(command), [](bool, const auto&) {}),
                            {}});
  for (const auto& binding : bindings) {
    if (binding.name.value == command)
      return command_binding::run_now(binding, call);
  }
  // ADD_FAILURE does not leave the function, so the test carries on with the failed reply below.
  ADD_FAILURE() << "no binding " << command;
  return command_binding::fail("no binding");
}

}  // namespace caldermoss::test_support
