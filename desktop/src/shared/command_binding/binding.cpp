/*
 * Runs a bound command in two stages: take_parameters turns the call's arguments into a Ready, and
 * run executes it. Refusals and exceptions derived from std::exception become error replies in
 * both stages, and Call::answer passes a reply to the page's resolver. run_now does both stages in
 * one go. The detail functions at the end read string lists and enumeration names for the
 * templates in bind.hpp.
 */
#include "shared/command_binding/binding.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"
#include "shared/command_binding/path_segment.hpp"
#include "text/text.hpp"

namespace caldermoss::command_binding {
namespace {

constexpr std::string_view kUnexpectedFailure = "The command stopped unexpectedly.";

// The text is fixed, so the exception's own message does not reach the page.
Reply unexpected_failure() {
  return std::unexpected(json::Value(std::string(kUnexpectedFailure)));
}

}  // namespace

Call::Call(platform::App app, platform::Invoke invoke)
    : app_(std::move(app)), invoke_(std::move(invoke)) {}

std::expected<platform::Window, std::string> Call::window(std::string_view parameter) const {
  if (auto window = app_.get_webview_window(invoke_.message.window_label))
    return *window;
  return std::unexpected(
      platform::invalid_args_text(command(), parameter, "the call did not come from a window"));
}

void Call::answer(Reply reply) {
  if (reply) {
    invoke_.resolver.resolve(*reply);
  } else {
    invoke_.resolver.reject(reply.error());
  }
}

Reply fail(std::string text) {
  return std::unexpected(json::Value(std::move(text)));
}

std::expected<void, std::string> check_segment(const Binding& binding, std::size_t slot,
                                               const Call& call) {
  // A slot past the arrays counts as unmarked, which keeps the index in bounds.
  const SegmentRule rule = slot < kMaxArguments ? binding.segments[slot] : SegmentRule::none;
  if (rule == SegmentRule::none)
    return {};
  const std::string_view name = binding.arguments[slot];
  auto given = platform::optional_arg_json(call.invoke(), name);
  // prepare calls this after the argument was read successfully, so a value without text here is
  // one the parameter type accepts, such as an absent optional id.
  if (!given || !*given || !(*given)->is_string())
    return {};
  std::string_view id = (*given)->get_ref<const std::string&>();
  if (rule == SegmentRule::trimmed) {
    // Trimming affects this check alone; the body still receives the argument as it was sent.
    id = text::trim(id);
    if (id.empty())
      return {};  // the body's own text for a blank id
  }
  if (!one_path_segment(id))
    return std::unexpected(path_segment_refusal(call.command(), name));
  return {};
}

// The error is a complete failed Reply, so run_now can return it unchanged.
std::expected<Ready, Reply> take_parameters(const Binding& binding, Call& call) {
  try {
    CALDERMOSS_TRY_MAP(ready, binding.prepare(binding, call), fail);
    return ready;
  } catch (const std::exception&) {
    return std::unexpected(unexpected_failure());
  }
}

// The closure built by prepare moves its held arguments into the body, so a Ready is good for one
// run.
Reply run(Ready& ready, Call& call) {
  try {
    return ready(call);
  } catch (const std::exception&) {
    return unexpected_failure();
  }
}

Reply run_now(const Binding& binding, Call& call) {
  auto ready = take_parameters(binding, call);
  if (!ready)
    return std::move(ready.error());
  return run(*ready, call);
}

}  // namespace caldermoss::command_binding

namespace caldermoss::command_binding::detail {

std::expected<std::vector<std::string>, std::string> read_strings(const Call& call,
                                                                  std::string_view name) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), name));
  std::vector<std::string> out;
  bool strings = value.is_array();
  if (strings) {
    out.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_string()) {
        // One wrong element refuses the whole list: ["a", 1] is an error, not ["a"]. An empty
        // array gives an empty vector.
        strings = false;
        break;
      }
      out.push_back(element.get<std::string>());
    }
  }
  if (!strings)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected an array of strings"));
  return out;
}

namespace {

// The name from a string or a one-member object mapped to null, or the detail of the refusal.
std::expected<std::string, std::string> spelled(const json::Value& value) {
  if (value.is_string())
    return value.get<std::string>();
  if (!value.is_object())
    return std::unexpected(std::string("invalid type, expected string or map"));
  // Exactly one member is required before begin() is read, so {} stops here. With that, "ready"
  // and {"ready": null} spell the same name, while {"ready": 1} is refused below.
  if (value.size() != 1)
    return std::unexpected(std::string("invalid value, expected map with a single key"));
  if (!value.begin().value().is_null())
    return std::unexpected(std::string("invalid type, expected unit variant"));
  return value.begin().key();
}

// For "x" against the names a and b, the list after "expected" reads: one of `a`, `b`.
std::string unknown_name(std::string_view met, std::span<const std::string_view> names) {
  std::string expected;
  for (const auto name : names)
    expected += fmt::format("{}`{}`", expected.empty() ? "one of " : ", ", name);
  return fmt::format("unknown variant `{}`, expected {}", met, expected);
}

}  // namespace

std::expected<std::size_t, std::string> read_name(const Call& call, std::string_view name,
                                                  std::span<const std::string_view> names) {
  CALDERMOSS_TRY(value, platform::arg_json(call.invoke(), name));
  auto met = spelled(value);
  if (!met)
    return std::unexpected(platform::invalid_args_text(call.command(), name, met.error()));
  // read_argument casts this index straight to the enumeration, so the names must stand in the
  // order of its values. The comparison is exact, case included.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *met)
      return i;
  }
  return std::unexpected(
      platform::invalid_args_text(call.command(), name, unknown_name(*met, names)));
}

}  // namespace caldermoss::command_binding::detail
