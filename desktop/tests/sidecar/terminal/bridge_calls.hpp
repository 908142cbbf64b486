#pragma once

// The bridge driven as the page drives it: through its command bindings, on an application that
// manages the bridge; and its session calls with plain ids.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "command_binding/binding.hpp"
#include "generated_context/context.hpp"
#include "sidecar/terminal/bindings.hpp"
#include "sidecar/terminal/terminal_bridge.hpp"

namespace caldermoss::sidecar::terminal::testing {

inline SessionId sid(const std::string& id) {
  auto session = SessionId::of(id);
  EXPECT_TRUE(session) << id;
  return session ? *session : *SessionId::of("unset");
}

inline std::expected<TerminalStatus, std::string> write(TerminalBridge& bridge,
                                                        const std::string& id, std::string data) {
  return bridge.write_terminal_input(bridge.queue_input(sid(id)), std::move(data));
}

class BoundCommands {
 public:
  explicit BoundCommands(std::shared_ptr<TerminalBridge> bridge) {
    auto context = generated_context::create_context();
    EXPECT_TRUE(context.has_value());
    platform::Builder builder;
    if (bridge)
      builder.manage(std::move(bridge));
    auto app = builder.build(std::move(*context));
    EXPECT_TRUE(app.has_value());
    app_.emplace(std::move(*app));
  }

  // The command's reply, its parameters taken and its body run at once.
  command_binding::Reply call(std::string_view command, const nlohmann::ordered_json& args) {
    platform::InvokeMessage message;
    message.window_label = "main";
    message.command = std::string(command);
    message.payload = platform::Payload::json(args);
    command_binding::Call call(
        *app_, platform::Invoke{std::move(message),
                                platform::Resolver(std::string(command), [](bool, const auto&) {}),
                                {}});
    for (const auto& binding : bindings()) {
      if (binding.name.value == command)
        return command_binding::run_now(binding, call);
    }
    ADD_FAILURE() << "no binding " << command;
    return command_binding::fail("no binding");
  }

 private:
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::sidecar::terminal::testing
