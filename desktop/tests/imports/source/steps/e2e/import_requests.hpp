#pragma once

// What the development agent service was asked about imports, read back from its request log.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_harness/app_harness.hpp"

namespace caldermoss::import_requests {

inline constexpr const char* kWorkflow = "/project-imports/workflow/";

// The path of every import request, in the order received.
inline std::vector<std::string> paths(const app_harness::Sandbox& box) {
  std::vector<std::string> out;
  for (const auto& r : box.requests()) {
    if (r.contains("path") && r["path"].get<std::string>().starts_with("/project-imports/"))
      out.push_back(r["path"].get<std::string>());
  }
  return out;
}

// The bodies received on one workflow route, in order, as sent.
inline std::vector<std::string> raw_bodies(const app_harness::Sandbox& box,
                                           const std::string& route) {
  std::vector<std::string> out;
  for (const auto& r : box.requests()) {
    if (r.value("path", "") == kWorkflow + route)
      out.push_back(r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump());
  }
  return out;
}

// The same bodies, parsed.
inline std::vector<nlohmann::json> bodies(const app_harness::Sandbox& box,
                                          const std::string& route) {
  std::vector<nlohmann::json> out;
  for (const auto& body : raw_bodies(box, route))
    out.push_back(nlohmann::json::parse(body));
  return out;
}

}  // namespace caldermoss::import_requests
