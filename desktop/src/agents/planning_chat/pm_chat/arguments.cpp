/*
 * Reads the optional review argument of a chat command: the raw JSON is fetched by name, then
 * parsed by read_try_once_review, and a parse error becomes the framework's message for that
 * command and argument.
 */
#include "agents/planning_chat/pm_chat/arguments.hpp"

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"
#include "result/try.hpp"

namespace caldermoss::planning_chat::pm_chat {

std::expected<std::optional<json::Value>, std::string> detail::optional_argument(
    const command_binding::Call& call, std::string_view name) {
  return platform::optional_arg_json(call.invoke(), name);
}

std::string detail::invalid_argument(const command_binding::Call& call, std::string_view name,
                                     const json::ReadError& error) {
  return platform::invalid_args_text(call.command(), name, error.message);
}

std::expected<OptionalTryOnceReview, std::string> OptionalTryOnceReview::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, detail::optional_argument(call, name));
  // A missing argument is a success with an empty value, so the caller has to check that member
  // before using the review.
  if (!value)
    return OptionalTryOnceReview{};
  auto review = read_try_once_review(*value);
  if (!review)
    return std::unexpected(detail::invalid_argument(call, name, review.error()));
  return OptionalTryOnceReview{std::move(*review)};
}

}  // namespace caldermoss::planning_chat::pm_chat
