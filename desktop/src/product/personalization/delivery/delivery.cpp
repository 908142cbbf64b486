#include "product/personalization/delivery/delivery.hpp"

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/log.hpp"
#include "product/personalization/contracts/contracts.hpp"

namespace caldermoss::personalization::delivery {
namespace {

namespace live = sidecar::live_event_delivery;

// Whether the line claims to be a change: JSON whose `type` is the change type. Anything else
// is left to the router's other readers.
bool claims_change(std::string_view line) {
  json::ReadOptions options;
  options.max_bytes = std::size_t{1} << 20;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto value = json::parse(line, options);
  if (!value || !value->is_object())
    return false;
  auto type = value->find("type");
  return type != value->end() && type->is_string() &&
         type->get_ref<const std::string&>() == contracts::kChangeType;
}

}  // namespace

Actions app_actions(std::function<std::optional<platform::App>()> find_app) {
  Actions actions;
  actions.write_stderr = [](std::string_view line) { log::always("{}", line); };
  actions.request_exit = [find_app] {
    auto app = find_app();
    if (!app)
      return false;
    app->exit(1);
    return true;
  };
  actions.end_now = [] { std::_Exit(1); };
  return actions;
}

Delivery ChangeDelivery::deliver(std::string_view line, live::EventSink& sink) {
  if (!claims_change(line))
    return Delivery::not_mine;
  if (auto event = contracts::parse_personalization_change(line)) {
    if (sink.emit(kEvent, to_json(*event)))
      return Delivery::delivered;
  }
  stop();
  return Delivery::rejected;
}

void ChangeDelivery::stop() {
  if (stopping_.exchange(true))
    return;
  actions_.write_stderr(kUndeliveredText);
  // The exit request goes first so that the vault, the stores and the jobs shut down in order;
  // only when it cannot be posted does the process end without them.
  if (!actions_.request_exit())
    actions_.end_now();
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry,
                                                std::shared_ptr<ChangeDelivery> delivery) {
  return registry.add_special(live::SpecialDeliverer::personalization,
                              [delivery = std::move(delivery)](const live::EventLine& line) {
                                switch (delivery->deliver(line.text, line.sink)) {
                                  case Delivery::delivered:
                                    return live::StdoutEventOutcome::delivered;
                                  case Delivery::rejected:
                                    return live::StdoutEventOutcome::personalization_undelivered;
                                  case Delivery::not_mine:
                                    break;
                                }
                                return live::StdoutEventOutcome::not_mine;
                              });
}

}  // namespace caldermoss::personalization::delivery
