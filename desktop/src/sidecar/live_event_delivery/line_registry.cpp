/*
 * Fills and reads two tables: an array of special deliverers indexed by slot, and a map from line
 * type to deliverer. A second registration is refused with a text naming the slot or type, and the
 * first stays in place.
 */
#include "sidecar/live_event_delivery/line_registry.hpp"

#include <fmt/format.h>

#include "result/try.hpp"

namespace caldermoss::sidecar::live_event_delivery {

std::expected<void, std::string> LineRegistry::add_special(SpecialDeliverer slot,
                                                           LineDeliverer deliver) {
  auto& entry = specials_[static_cast<std::size_t>(slot)];
  if (entry)
    return std::unexpected(
        fmt::format("special deliverer \"{}\" is registered twice", named_enum::to_string(slot)));
  entry = std::move(deliver);
  return {};
}

std::expected<void, std::string> LineRegistry::add_type(std::string_view type,
                                                        LineDeliverer deliver) {
  if (!types_.emplace(std::string(type), std::move(deliver)).second)
    return std::unexpected(fmt::format("line type \"{}\" is registered twice", type));
  return {};
}

std::expected<void, std::string> LineRegistry::add_all(
    std::initializer_list<LineRegistration> registrations) {
  // Nothing is rolled back: registrations made before a refusal stay in the tables.
  for (auto registration : registrations)
    CALDERMOSS_CHECK(registration(*this));
  return {};
}

const LineDeliverer* LineRegistry::find(std::string_view type) const {
  // The map's transparent comparison lets this search by string_view without building a string.
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

}  // namespace caldermoss::sidecar::live_event_delivery
