#pragma once

// What a command is to the dispatcher: its name, whether it runs before the handler returns or
// on the async runtime, and how it takes its parameters from a call. Features declare theirs
// with `bind` ("shared/command_binding/bind.hpp") and export them as a span; the shell only
// concatenates those spans.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "generated_context/command_list.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::command_binding {

// A command's answer: the result, or the error value (nearly always a user-facing string).
using Reply = std::expected<json::Value, json::Value>;

// One call in the hands of its command: the application, the message, and the parameter helpers
// whose failures are the framework's texts.
class Call {
 public:
  Call(platform::App app, platform::Invoke invoke);

  platform::App& app() { return app_; }
  const platform::App& app() const { return app_; }
  const platform::Invoke& invoke() const { return invoke_; }
  const std::string& command() const { return invoke_.message.command; }
  // Requested when the runtime shuts down: nobody will take the answer then. Synchronous
  // commands get none.
  const std::stop_token& stop_token() const { return stop_; }
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

  // The managed service of type T; a missing one is the state-not-registered text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view parameter) const {
    return platform::state_arg<T>(app_, invoke_, parameter);
  }

  // The calling window.
  std::expected<platform::Window, std::string> window(std::string_view parameter) const;

  // Answers the call; later answers are ignored.
  void answer(Reply reply);

 private:
  platform::App app_;
  platform::Invoke invoke_;
  std::stop_token stop_;
};

// A call's text failure as its reply.
Reply fail(std::string text);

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

// The body with its parameters already taken, waiting to run.
using Ready = std::move_only_function<Reply(Call&)>;

struct Binding;
using Prepare = std::expected<Ready, std::string> (*)(const Binding&, Call&);

inline constexpr std::size_t kMaxArguments = 10;

// How a route-segment argument is checked before the body runs.
enum class SegmentRule : std::uint8_t {
  none,
  exact,    // the text as given: empty, "." or ".." is refused
  trimmed,  // a body that trims it and answers a blank one itself: "." or ".." once trimmed
};

// One argument's name in a declaration. Declared with `segment(name)`, the argument's text
// becomes one segment of a route and an empty text, "." or ".." is refused before the body runs;
// `trimmed_segment(name)` is for a body that trims the id first.
struct ArgumentName {
  consteval ArgumentName(const char* argument) : name(argument) {}
  consteval ArgumentName(std::string_view argument, SegmentRule segment_rule)
      : name(argument), rule(segment_rule) {}
  std::string_view name;
  SegmentRule rule = SegmentRule::none;
};
consteval ArgumentName segment(const char* name) {
  return ArgumentName(name, SegmentRule::exact);
}
consteval ArgumentName trimmed_segment(const char* name) {
  return ArgumentName(name, SegmentRule::trimmed);
}

struct Binding {
  CommandName name;
  Shape shape;
  // The argument names, in the order of the body's argument parameters.
  std::array<std::string_view, kMaxArguments> arguments{};
  // Which of them are route segments, and how they are checked.
  std::array<SegmentRule, kMaxArguments> segments{};
  // Takes the parameters from the call; runs where the call is dispatched, before any task.
  Prepare prepare = nullptr;
};

// For a route-segment argument given as a text: the refusal when it cannot be one segment.
std::expected<void, std::string> check_segment(const Binding& binding, std::size_t slot,
                                               const Call& call);

// Takes the parameters from the call: the body ready to run, or the reply to give instead.
std::expected<Ready, Reply> take_parameters(const Binding& binding, Call& call);
// Runs a ready body. A body that throws has a fault of its own; the page still gets its one
// answer.
Reply run(Ready& ready, Call& call);
// Both at once, for synchronous commands.
Reply run_now(const Binding& binding, Call& call);

// The name a body's managed-service parameter carries in the framework's texts. Each service's
// name is declared once, next to the bindings that use it:
//   template <> struct service_parameter<SidecarSupervisor> {
//     static constexpr std::string_view name = "supervisor";
//   };
template <class T>
struct service_parameter;

}  // namespace caldermoss::command_binding
