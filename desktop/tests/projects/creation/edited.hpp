#pragma once

// A record fixture with one change applied, for tables of cases that each break one member.

#include <functional>
#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"

namespace caldermoss::project_creation::testing {

inline json::Value with(json::Value value, const std::function<void(json::Value&)>& change) {
  change(value);
  return value;
}

}  // namespace caldermoss::project_creation::testing
