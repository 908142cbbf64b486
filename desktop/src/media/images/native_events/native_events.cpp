/*
 * Maps one JSON line to an event by its type, with a single attempt id check shared by the two
 * events that carry one.
 */
#include "media/images/native_events/native_events.hpp"

#include <nlohmann/json.hpp>

#include "media/images/contracts/contracts.hpp"

namespace caldermoss::image_generation::native_events {

std::optional<ImageGenerationNativeEvent> parse_native_event(const json::Value& line) {
  if (!line.is_object())
    return std::nullopt;
  const auto type = line.find("type");
  if (type == line.end() || !type->is_string())
    return std::nullopt;
  const auto& name = type->get_ref<const std::string&>();
  // Answered before the id lookup, since this event has no attempt id and would otherwise be
  // dropped there.
  if (name == kReadinessRequestedType)
    return ReadinessRequested{};
  const auto id = line.find("attemptId");
  if (id == line.end() || !id->is_string() ||
      !contracts::valid_attempt_id(id->get_ref<const std::string&>()))
    return std::nullopt;
  if (name == kRequestedType)
    return Requested{id->get<std::string>()};
  if (name == kCancelRequestedType)
    return CancelRequested{id->get<std::string>()};
  return std::nullopt;
}

}  // namespace caldermoss::image_generation::native_events
