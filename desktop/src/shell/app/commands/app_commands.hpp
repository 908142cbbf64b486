#pragma once

// Command dispatch: the one handler behind the access check. It finds a call's command by its
// exact name in the table of every feature's bindings, takes the command's parameters from the
// call, and runs its body on the async runtime or, for the few short synchronous commands,
// before it returns.
//
// A feature adds a command with its body and one binding line next to it:
//
//   std::expected<json::Value, std::string> get_cost_report(std::string project_id,
//                                                           const CostReports& reports);
//
//   constexpr std::array kBindings{
//       bind<&get_cost_report>("get_cost_report", {"projectId"}),
//   };
//
// The binding takes the arguments by the body's parameter types and the managed services by its
// reference parameters (see "shared/command_binding/bind.hpp"). A feature's first command also adds
// its module's bindings() to the list in commands.cpp.

#include <memory>
#include <span>
#include <string_view>

#include "framework/invoke.hpp"
#include "shared/command_binding/binding.hpp"
#include "shell/app/link/app_link.hpp"

namespace caldermoss::async_runtime {
class Runtime;
}

namespace caldermoss::app_commands {

using command_binding::Binding;

// Every bound command, sorted by name.
std::span<const Binding> commands();

// The command of `name` in `table` (exact, case-sensitive, whole name), or nothing.
const Binding* find(std::span<const Binding> table, std::string_view name);

// The handler to install on the builder. It reaches the application through `link` and runs
// asynchronous commands on `runtime`.
platform::CommandHandler handler(std::shared_ptr<async_runtime::Runtime> runtime,
                                 std::shared_ptr<app_link::AppLink> link,
                                 std::span<const Binding> table = commands());

}  // namespace caldermoss::app_commands
