#pragma once

// The bridge driven as the page drives it: through its command bindings, on an application that
// manages the bridge; and its session calls with plain ids.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "shared/command_binding/binding.hpp"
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
    return test_support::call_bound(*app_, bindings(), command, args);
  }

 private:
  std::optional<platform::App> app_;
};

}  // namespace caldermoss::sidecar::terminal::testing
