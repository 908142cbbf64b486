#pragma once

// The table the router reads: each feature adds its line types (and, for the few that decide for
// themselves, a special deliverer) at set-up, so the router depends on no feature.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "named_enum/named_enum.hpp"
#include "sidecar/live_event_delivery/outcome.hpp"

namespace caldermoss::sidecar::live_event_delivery {

class EventSink;
class ConnectionGate;

// One line as the router hands it on, with the launch that wrote it.
struct EventLine {
  std::string_view text;
  std::uint64_t generation = 0;
  EventSink& sink;
  const ConnectionGate& connections;
};

using LineDeliverer = std::function<StdoutEventOutcome(const EventLine&)>;

// The deliverers that look at every line before the lookup by type, in the order they are tried.
// Each answers not_mine for a line it does not take.
enum class SpecialDeliverer : std::uint8_t {
  navigation,
  preview_actions,
  docker_previews,
  project_imports,
  personalization,
};
inline constexpr auto kSpecialDelivererNames =
    named_enum::name_table<SpecialDeliverer::personalization>(
        {"navigation", "preview_actions", "docker_previews", "project_imports", "personalization"});
constexpr const auto& enum_names(SpecialDeliverer) {
  return kSpecialDelivererNames;
}
inline constexpr std::size_t kSpecialDelivererCount = kSpecialDelivererNames.size();

class LineRegistry;
// A feature's registration of its lines.
using LineRegistration = std::expected<void, std::string> (*)(LineRegistry&);

class LineRegistry {
 public:
  // Refused when the slot is taken.
  std::expected<void, std::string> add_special(SpecialDeliverer slot, LineDeliverer deliver);
  // Refused when the type is taken. Types are matched whole and byte for byte.
  std::expected<void, std::string> add_type(std::string_view type, LineDeliverer deliver);
  // Each registration in turn; the first refusal ends the filling.
  std::expected<void, std::string> add_all(std::initializer_list<LineRegistration> registrations);

  // In the order they are tried; an empty deliverer is a slot nobody filled.
  std::span<const LineDeliverer, kSpecialDelivererCount> specials() const { return specials_; }
  // nullptr for a type nobody registered.
  const LineDeliverer* find(std::string_view type) const;

 private:
  std::array<LineDeliverer, kSpecialDelivererCount> specials_;
  std::map<std::string, LineDeliverer, std::less<>> types_;
};

}  // namespace caldermoss::sidecar::live_event_delivery
