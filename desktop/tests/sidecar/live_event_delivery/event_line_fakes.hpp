#pragma once

// Stand-ins for the page and the supervisor that the event-line tests share, and a router over
// them for the tests that route lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/live_event_delivery/live_event_delivery.hpp"
#include "sidecar/stdout_events/stdout_events.hpp"

namespace caldermoss::sidecar::live_event_delivery::testing {

// Records every emit (name, compact payload) and refuses the events named in `refuse`.
class RecordingSink final : public EventSink {
 public:
  std::vector<std::string> refuse;
  bool main_window = true;
  std::vector<std::pair<std::string, std::string>> events;

  std::expected<void, std::string> emit(std::string_view event,
                                        const json::Value& payload) override {
    events.emplace_back(std::string(event), payload.dump());
    for (const auto& r : refuse) {
      if (r == event)
        return std::unexpected("the page is gone");
    }
    return {};
  }
  bool window_exists(std::string_view label) const override {
    return label == "main" && main_window;
  }
};

class Gate final : public ConnectionGate {
 public:
  std::uint64_t current = 1;
  bool stopping = false;  // the supervisor began to stop the agent service
  bool connection_is_current(std::uint64_t g) const override { return g == current && !stopping; }
  bool import_cleanup_connection_is_current(std::uint64_t g) const override { return g == current; }
};

// An empty router over a recording page and a gate whose live launch is 1.
struct RoutedLines {
  StdoutEventOutcome route(std::string_view line, std::uint64_t generation = 1) const {
    return router.route(line, generation);
  }
  RecordingSink sink;
  Gate gate;
  stdout_events::StdoutEventRouter router{sink, gate};
};

// A router with one feature registered over its own jobs.
template <class Jobs, auto register_lines>
class RoutedFeature : public ::testing::Test, protected RoutedLines {
 protected:
  void SetUp() override { ASSERT_TRUE(register_lines(router.lines(), jobs)); }
  Jobs jobs;
};

}  // namespace caldermoss::sidecar::live_event_delivery::testing
