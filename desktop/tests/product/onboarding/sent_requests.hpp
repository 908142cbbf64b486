#pragma once

// What the development agent service received, as "METHOD path body" lines, health checks left
// out: enough to see a request's route and its exact body at once.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scripted_agent_service.hpp"

namespace caldermoss::onboarding::testing {

inline std::vector<std::string> sent_requests(
    const sidecar::testing::ScriptedAgentService& service) {
  std::vector<std::string> out;
  for (const auto& r : test_support::application_requests(service.requests()))
    out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                  r["body"].get<std::string>());
  return out;
}

}  // namespace caldermoss::onboarding::testing
