#pragma once

// Command dispatch: the one handler behind the access check. It finds a call's command by its
// exact name in the table of built commands and runs it, on the async runtime or, for the few
// short synchronous commands, before it returns.
//
// A subsystem adds a command with one line in commands.cpp:
//
//   {"get_cost_report", Shape::asynchronous, &cost_report::get_cost_report_command},
//
// where the runner takes its parameters from the call and returns the reply:
//
//   Reply get_cost_report_command(Call& call) {
//     auto project = call.arg<std::string>("projectId");
//     if (!project) return call.fail(project.error());
//     auto service = call.state<CostReports>("costReports");
//     if (!service) return call.fail(service.error());
//     return (*service)->report(*project);  // a JSON result, or a JSON error value
//   }

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/app_link/app_link.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "generated_context/command_list.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::async_runtime {
class Runtime;
}

namespace caldermoss::app_commands {

// A command's answer: the result, or the error value (nearly always a user-facing string).
using Reply = std::expected<json::Value, json::Value>;

// One call in the hands of its command: the application, the message, and the parameter helpers
// whose failures are the framework's texts.
class Call {
 public:
  // `stop` is requested when the runtime shuts down; synchronous commands get none.
  Call(platform::App app, platform::Invoke invoke, std::stop_token stop = {});

  platform::App& app() { return app_; }
  const platform::Invoke& invoke() const { return invoke_; }
  const std::string& command() const { return invoke_.message.command; }
  // For bodies that wait: a stop request means nobody will take the answer.
  const std::stop_token& stop_token() const { return stop_; }

  // The camelCase member `key` of the arguments as T: std::string, bool, std::int64_t,
  // std::uint64_t, double, or std::optional of std::string. Other types go through
  // "shell/app_commands/json_args.hpp". A failure reads "invalid args `key` for command `name`: ...".
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const;

  // The managed service of type T; a missing one is the state-not-registered text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view parameter) const {
    return platform::state_arg<T>(app_, invoke_, parameter);
  }

  // The calling window.
  std::expected<platform::Window, std::string> window(std::string_view parameter = "window") const;

  // A parameter failure as the reply.
  static Reply fail(std::string text);

  // Answers the call (the dispatcher does this with the runner's reply).
  void answer(Reply reply);

 private:
  platform::App app_;
  platform::Invoke invoke_;
  std::stop_token stop_;
};

template <>
std::expected<std::string, std::string> Call::arg<std::string>(std::string_view key) const;
template <>
std::expected<bool, std::string> Call::arg<bool>(std::string_view key) const;
template <>
std::expected<std::int64_t, std::string> Call::arg<std::int64_t>(std::string_view key) const;
template <>
std::expected<std::uint64_t, std::string> Call::arg<std::uint64_t>(std::string_view key) const;
template <>
std::expected<double, std::string> Call::arg<double>(std::string_view key) const;
template <>
std::expected<std::optional<std::string>, std::string> Call::arg<std::optional<std::string>>(
    std::string_view key) const;

using Runner = Reply (*)(Call&);

enum class Shape { asynchronous, synchronous };

// A command name checked against the one command list while compiling: a name that is not in it
// does not build.
struct CommandName {
  consteval CommandName(const char* name) : value(name) {
    if (!generated_context::is_command_name(value))
      throw "not a name of the command list";
  }
  std::string_view value;
};

struct Binding {
  CommandName name;
  Shape shape;
  Runner run;
};

// The commands built so far, sorted by name.
std::span<const Binding> commands();

// The command of `name` in `table` (exact, case-sensitive, whole name), or nothing.
const Binding* find(std::span<const Binding> table, std::string_view name);

// The handler to install on the builder. It reaches the application through `link` and runs
// asynchronous commands on `runtime`.
platform::CommandHandler handler(std::shared_ptr<async_runtime::Runtime> runtime,
                                 std::shared_ptr<app_link::AppLink> link,
                                 std::span<const Binding> table = commands());

}  // namespace caldermoss::app_commands
